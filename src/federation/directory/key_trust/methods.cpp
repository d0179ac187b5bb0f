// Engine methods of key trust: grant, revoke, look up and list through the engine's directory.
#include "federation/directory/backends.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "federation/records/trust.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"

namespace quarn::ffi {
namespace {

namespace fed = quarn::federation;

// Exposes key trust to Python as engine methods that pass through the engine's directory. Each
// method fetches the directory, calls one member of it and converts a FederationError with
// federation_error_to_pyerr. JSON arguments are decoded before the directory is fetched, so
// malformed text ends as a ValueError without reaching storage. The method table and the table of
// JSON shapes are separate objects under the same name, and the shapes refer to methods and
// arguments by the strings used in the method table.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }

}  // namespace

std::span<const MethodDef> key_trust_methods() {
  // A function-local static is built on the first call and lives until the program ends, so the
  // returned span stays valid after the function returns.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "federation_grant_trust",
          "federation_grant_trust($self, trust_grant_json)\n--\n\n"
          "Federation directory: grant trust to a key.\n\n"
          "`trust_grant_json` is a JSON string of `TrustGrant`:\n"
          "    {\"key\": str, \"trust_type\": \"temporary\"|\"partnered\"|\"anonymous\",\n"
          "     \"trust_relationship\": \"direct\"|\"registry\",\n"
          "     \"trust_domains\": [str, ...] | null, \"trusted_by\": str,\n"
          "     \"expires_at\": RFC 3339 str | null}\n"
          "Raises `ValueError` on self-trust (trusted_by == key),\n"
          "missing-domains-on-Registry, or unknown key_id.",
          params(str_arg("trust_grant_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::monostate, PyErrRecord> {
            // A reader failure is a json::Error, not a FederationError, so it is turned into a
            // ValueError by hand with a prefix naming the type. Failures after this point take the
            // common conversion.
            auto grant = fed::trust_grant_from_json(text);
            if (!grant) return fail(value_error("TrustGrant JSON decode: " + grant.error().message()));
            auto dir = fed::engine_directory(e);
            if (auto ok = dir->grant_trust(std::move(*grant)); !ok)
              return fail(federation_error_to_pyerr(std::move(ok.error())));
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "federation_revoke_trust",
          "federation_revoke_trust($self, key, revoked_by)\n--\n\n"
          "Federation directory: revoke trust for a key. Idempotent \xE2\x80\x94\n"
          "revoking an already-expired key is a no-op.",
          params(str_arg("key"), str_arg("revoked_by")),
          [](engine::Engine& e, std::string_view key, std::string_view revoked_by) -> Result<std::monostate, PyErrRecord> {
            auto dir = fed::engine_directory(e);
            // Only failure is examined. Whatever a success carries is dropped, so ending a grant
            // and finding nothing to end look the same to the Python caller.
            if (auto ok = dir->revoke_trust(key, revoked_by); !ok)
              return fail(federation_error_to_pyerr(std::move(ok.error())));
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "federation_lookup_trust",
          "federation_lookup_trust($self, key)\n--\n\n"
          "Look up the trust row for a key. Returns a JSON-encoded `TrustRow` string, or None if no trust grant "
          "exists.",
          params(str_arg("key")),
          [](engine::Engine& e, std::string_view key) -> Result<std::optional<std::string>, PyErrRecord> {
            auto dir = fed::engine_directory(e);
            auto row = dir->lookup_trust(key);
            if (!row) return fail(federation_error_to_pyerr(std::move(row.error())));
            // The result has two layers: the outer one is a failed lookup, handled above, and the
            // inner optional is a key without a trust row. The latter is a normal answer and
            // becomes an empty optional, not an error.
            if (!*row) return std::optional<std::string>{};
            std::string out;
            fed::serialize_trust_row(out, **row);
            return std::optional<std::string>(std::move(out));
          }),
      engine_method<kStorageCall>(
          "federation_list_trusted_keys",
          "federation_list_trusted_keys($self, trust_filter_json)\n--\n\n"
          "List keys that carry key trust, filtered by a `TrustFilter` JSON object (trust_type, "
          "trust_relationship, domain, include_expired). Returns a JSON array of `TrustRow`, most recently trusted "
          "first.",
          params(str_arg("trust_filter_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            auto filter = fed::trust_filter_from_json(text);
            if (!filter) {
              const auto& err = filter.error();
              // Both kinds of failure are ValueErrors, but only the reader's message needs the
              // prefix. A filter with trust_type "foo" already carries its full text, "unknown
              // trust_type: foo".
              return fail(value_error(err.decode ? "TrustFilter JSON decode: " + err.message : err.message));
            }
            auto dir = fed::engine_directory(e);
            auto rows = dir->list_trusted_keys(std::move(*filter));
            if (!rows) return fail(federation_error_to_pyerr(std::move(rows.error())));
            return fed::serialize_trust_rows(*rows);
          }),
  };
  return k;
}

// Takes the function itself, not its result, so the table is built when key_trust_methods is
// called.
const EngineMethodTables kRegistered{"federation.directory.key_trust", "trust grants", key_trust_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
void federation_directory_key_trust_shapes(MethodShapes& s) {
  // The filter is described by its wire struct because that is the type the argument is decoded
  // into. federation_revoke_trust has no entry, as it takes plain strings and returns no JSON.
  s.takes<federation::TrustGrant>("federation_grant_trust", "trust_grant_json")
      .returns<federation::TrustRow>("federation_lookup_trust")
      .takes<federation::TrustFilterWire>("federation_list_trusted_keys", "trust_filter_json")
      .returns<std::vector<federation::TrustRow>>("federation_list_trusted_keys");
}
}  // namespace
const EngineShapeTables kShapes{"federation.directory.key_trust", federation_directory_key_trust_shapes};

}  // namespace quarn::ffi
