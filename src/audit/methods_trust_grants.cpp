// Engine methods that read the trust-grant projection: by id, the live lookup and the listing.
#include "audit/trust_grant_shapes.hpp"
#include "audit/trust_grants.hpp"
#include "engine/lifecycle.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"

namespace quarn::ffi {
namespace {

// Wraps a storage error as the audit case of the read error, so the three read methods report
// backend trouble through one mapper. It takes the error by value and moves it on, so callers hand
// theirs over.
PyErrRecord read_failure(errors::AuditError e) {
  return trust_grant_read_error_to_pyerr(errors::TrustGrantReadError::audit(std::move(e)));
}

}  // namespace

// Built once on first use and kept for the program's life, so the span stays valid. The reading
// methods work on the engine's backend and do not ask for a local signer, unlike the methods that
// emit grants.
std::span<const MethodDef> trust_grant_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "get_trust_grant",
          "get_trust_grant($self, grant_id)\n--\n\n"
          "Point lookup by the canonical federation_trust_grants.grant_id. Returns the JSON-serialized "
          "TrustGrantRow, or None when no projection row exists for the id.",
          params(str_arg("grant_id")),
          [](engine::Engine& e, std::string_view grant_id) -> Result<std::optional<std::string>, PyErrRecord> {
            // A text that is no UUID is the caller's mistake and raises ValueError before the
            // backend is used, whereas a well-formed id without a row yields None.
            auto id = audit::parse_uuid(grant_id);
            if (!id) return fail(PyErrRecord::make(PyExc::ValueError, "grant_id must be UUID: " + id.error()));
            // The answer has two layers: the result says whether the read worked, the optional
            // inside says whether a row was found. They are tested in that order, and only then is
            // the row reached with a double dereference.
            auto row = audit::get_trust_grant(e.backend(), *id);
            if (!row) return fail(read_failure(std::move(row.error())));
            if (!*row) return std::optional<std::string>{};
            return std::optional<std::string>(audit::serialize_trust_grant_row(**row));
          }),
      engine_method<kStorageCall>(
          "lookup_trust_grant",
          "lookup_trust_grant($self, grantee_key, purpose, scope)\n--\n\n"
          "Look up live (non-revoked, non-expired) trust grants for (grantee_key, purpose, scope) and return a "
          "JSON-array string of TrustGrantRow objects. Wildcard grants (scope \"*\") surface alongside exact "
          "matches.",
          params(str_arg("grantee_key"), str_arg("purpose"), str_arg("scope")),
          [](engine::Engine& e, std::string_view grantee_key, std::string_view purpose,
             std::string_view scope) -> Result<std::string, PyErrRecord> {
            // Accepts the same words as the granting methods and refuses others with the same
            // message.
            auto p = audit::trust_purpose_from_word(purpose);
            if (!p)
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            "unknown TrustPurpose (expected technical|deferral|contribution|service)"));
            // The two false arguments leave out revoked and expired grants, which is what makes
            // this the live lookup; the listing method lets the filter decide that instead.
            auto rows = audit::lookup_trust_grants(e.backend(), grantee_key, *p, scope, false, false);
            if (!rows) return fail(read_failure(std::move(rows.error())));
            return audit::serialize_trust_grant_rows(*rows);
          }),
      engine_method<kStorageCall>(
          "list_trust_grants",
          "list_trust_grants($self, filter_json)\n--\n\n"
          "List trust grants matching a TrustGrantFilter given as JSON text; the filter's non-null fields are "
          "intersected. Returns a JSON array of TrustGrantRow objects, newest grant first.",
          params(str_arg("filter_json")),
          [](engine::Engine& e, std::string_view filter_json) -> Result<std::string, PyErrRecord> {
            // Decoding comes first, so malformed filter text is reported as a ValueError with the
            // decoder's message and no query is run.
            auto filter = audit::trust_grant_filter_from_json(filter_json);
            if (!filter)
              return fail(
                  PyErrRecord::make(PyExc::ValueError, "TrustGrantFilter JSON decode: " + filter.error().message()));
            // This call already answers with JSON text, so there is no serializing step here as
            // there is in the two methods above.
            auto page = audit::list_trust_grants_json(e.backend(), *filter);
            if (!page) return fail(read_failure(std::move(page.error())));
            // Moves the text out of the local result; returning the dereferenced value plainly
            // would copy a possibly long listing.
            return std::move(*page);
          }),
      engine_method<kStorageCall>(
          "set_trust_threshold",
          "set_trust_threshold($self, threshold)\n--\n\n"
          "Set the trust-score admission threshold, a number from 0.0 to 1.0 (values outside are clamped; 0.0 "
          "admits every write). The threshold is set on the ReplicationConfig held by the EngineCell; the "
          "admission gate itself is installed separately and keeps its own threshold.",
          params(float_arg("threshold")),
          [](engine::Engine& e, double threshold) -> Result<std::monostate, PyErrRecord> {
            // The number is passed on as given, with no range check at this level. The engine is
            // handed over by address, and the result lives only inside the if, since success
            // carries nothing to keep.
            if (auto ok = engine::set_trust_threshold(threshold, &e); !ok) {
              return fail(engine_error_to_pyerr(std::move(ok.error())));
            }
            // Stands for success without a value.
            return std::monostate{};
          }),
  };
  return k;
}

// Puts these methods under the heading "trust grants", the same one the granting and revoking
// methods use.
const EngineMethodTables kRegistered{"audit.trust_grants", "trust grants", trust_grant_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method names, and the argument name "filter_json", must equal those in the table above,
// because the strings are the only link between a shape and its method. The listing is the one
// method here with a shape for its input as well as its output.
void audit_trust_grants_shapes(MethodShapes& s) {
  using audit::shapes::TrustGrantRow;
  s.returns<TrustGrantRow>("get_trust_grant")
      .returns<std::vector<TrustGrantRow>>("lookup_trust_grant")
      .takes<audit::TrustGrantFilter>("list_trust_grants", "filter_json")
      .returns<std::vector<TrustGrantRow>>("list_trust_grants");
}
}  // namespace
// Uses the group name of the method table above, so the shapes and the methods are filed under the
// same key.
const EngineShapeTables kShapes{"audit.trust_grants", audit_trust_grants_shapes};

}  // namespace quarn::ffi
