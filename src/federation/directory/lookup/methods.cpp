// Engine methods of the federation key reads: the keys an identity holds, the key listing, provenance
// and root binding, the trust topology, identity occurrences, and the static verification-
// coordination methods.
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "errors/read.hpp"
#include "federation/coordination/coordination.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/key_listing/key_listing.hpp"
#include "federation/directory/key_listing/shapes.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/records/key_record.hpp"
#include "federation/records/occurrence.hpp"
#include "federation/rooting/rooting.hpp"
#include "federation/rooting/shapes.hpp"
#include "federation/rules/live_identity.hpp"
#include "federation/topology/shapes.hpp"
#include "federation/topology/topology.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/time.hpp"

namespace quarn::ffi {

namespace fed = ::quarn::federation;
using errors::FederationError;

namespace {

// The keys as one compact JSON array, each member as key_record_to_json writes it.
std::string key_records_json_array(const std::vector<fed::KeyRecord>& keys) {
  std::string out;
  // A rough guess of 128 bytes a key to save regrowth; the extra one covers the brackets and the
  // empty list. Longer records still fit, as the string grows by itself.
  out.reserve(128 * (keys.size() + 1));
  out.push_back('[');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The comma goes before each member but the first, so no trailing comma has to be removed and
    // an empty list comes out as "[]".
    if (i) out.push_back(',');
    out += fed::key_record_to_json(keys[i]);
  }
  out.push_back(']');
  return out;
}

// A parameter that must be given but may be None.
Param<OptConv<StrConv>> required_opt_str_arg(const char* name) { return {name, false, std::nullopt}; }

// The body of list_federation_keys. Both JSON texts are decoded before storage is touched, then
// the caller is admitted, then the page is read, so a malformed filter is reported even when the
// caller would be refused too. Decode and admission failures are ValueError; a failed read has its
// own mapping.
Result<std::string, PyErrRecord> list_keys(engine::Engine& e, std::string_view filter_json,
                                           std::optional<std::string_view> cursor_json, std::int64_t limit,
                                           std::optional<std::string_view> caller) {
  auto filter = fed::federation_key_filter_from_json(filter_json);
  if (!filter) return fail(PyErrRecord::make(PyExc::ValueError, "FederationKeyFilter JSON decode: " + filter.error()));
  // Stays empty when Python passed None, and goes to the listing that way. A cursor that is given
  // but does not decode is an error; it is not treated as a missing one, which would silently
  // restart the paging.
  std::optional<fed::FederationKeyCursor> cursor;
  if (cursor_json) {
    auto c = fed::federation_key_cursor_from_json(*cursor_json);
    if (!c) return fail(PyErrRecord::make(PyExc::ValueError, "FederationKeyCursor JSON decode: " + c.error()));
    cursor = std::move(*c);
  }
  // The caller's occurrence must resolve through a live binding; the scope it yields narrows
  // nothing here.
  if (caller) {
    auto dir = fed::engine_directory(e);
    auto resolved = fed::rules::live_identity_for_occurrence(*dir, *caller, json::now_utc());
    // Two layers are tested: the outer one fails when the lookup itself went wrong, the inner one
    // is empty when the lookup worked but found no live binding. Both refuse the caller through
    // the same admission text, and the reason inside it tells them apart. The order matters, as
    // the inner value may be read only after the outer one is known to be good.
    if (!resolved || !*resolved) {
      FederationError why = resolved ? FederationError::invalid_argument("occurrence " + std::string(*caller) +
                                                                         " is not bound to an identity")
                                     : std::move(resolved.error());
      return fail(PyErrRecord::make(
          PyExc::ValueError, errors::caller_admission_failure_text(errors::CallerAdmissionError(std::move(why)))));
    }
  }
  // The caller is not passed on: once admitted, it has no effect on which keys the page holds.
  auto page = fed::list_federation_keys(e.backend(), *filter, cursor, limit);
  if (!page) return fail(read_error_to_pyerr(std::move(page.error())));
  return fed::federation_key_list_page_to_json(*page);
}

// The static methods need no engine: they run on the calling thread with the interpreter lock held,
// without the usability guard, so they work before construction, after close() and in a forked
// child. The body receives a placeholder for the absent engine.
struct StaticEngineTraits {
  using Self = NoSelf::Self;
  static constexpr const char* class_name = "Engine";
  // CPython passes a null self to a static method, so the argument is ignored and the placeholder
  // is returned in its place.
  static Self& get(PyObject*) { return NoSelf::get(nullptr); }
  // An empty result means "no objection", so the call goes ahead whatever state an engine
  // elsewhere is in.
  static std::optional<PyErrRecord> ensure_usable(Self&) { return std::nullopt; }
};

// Builds the definition as for an ordinary method, with the traits above standing in for the
// engine's, then adds METH_STATIC to the flags. The flag is or-ed in so that the calling
// convention make_method chose is kept. A body registered this way must not rely on its first
// parameter, which stands for no engine.
template <class F, class... C>
MethodDef static_method(const char* name, const char* doc, Params<C...> ps, F f) {
  MethodDef d = make_method<StaticEngineTraits, kPanicGuard>(name, doc, std::move(ps), f);
  d.flags |= METH_STATIC;
  return d;
}

// Decodes one ballot argument. `which` is the Python parameter's name and leads the message, so a
// caller who passes two ballots can see which one failed: "a_json decode: ..." or "b_json decode:
// ...".
Result<fed::coordination::WireBallot, PyErrRecord> read_ballot(std::string_view which, std::string_view text) {
  auto ballot = fed::coordination::read_wire_ballot(text);
  if (!ballot) return fail(PyErrRecord::make(PyExc::ValueError, std::string(which) + " decode: " + ballot.error()));
  return std::move(*ballot);
}

}  // namespace

// The table of Python methods. A body whose error type is FederationError returns the directory's
// error as it is; one with PyErrRecord picks the exception itself, which it needs when a decode
// failure must be a ValueError next to storage errors of another kind. The signature line that
// opens each doc text repeats the parameter names, so the two must be changed together.
std::span<const MethodDef> lookup_methods() {
  // Static because the returned span only points at the array: a plain local would be gone when
  // the function returns. It is built on the first call and shared by later ones.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "lookup_keys_for_identity",
          "lookup_keys_for_identity($self, identity_ref)\n--\n\nFederation directory: every key whose "
          "`identity_ref` equals the argument.\nReturns a JSON array of `KeyRecord` objects (\"[]\" when none).",
          params(str_arg("identity_ref")),
          [](engine::Engine& e, std::string_view identity_ref) -> Result<std::string, FederationError> {
            auto keys = fed::engine_directory(e)->lookup_keys_for_identity(identity_ref);
            if (!keys) return fail(std::move(keys.error()));
            return key_records_json_array(*keys);
          }),
      engine_method<kStorageCall>(
          "list_federation_keys",
          "list_federation_keys($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
          "Federation directory: one page of keys, newest first, under a `FederationKeyFilter` and a keyset "
          "cursor.\nReturns the `FederationKeyListPage` JSON text.",
          params(str_arg("filter_json"), required_opt_str_arg("cursor_json"), int_arg("limit"),
                 nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit, std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            return list_keys(e, filter_json, cursor_json, limit, caller);
          }),
      engine_method<kStorageCall>(
          "put_identity_occurrence_json",
          "put_identity_occurrence_json($self, payload_json)\n--\n\nFederation directory: admit one identity "
          "occurrence, an `IdentityOccurrence` JSON object binding `occurrence_key_id` to `identity_key_id` with "
          "its `device_class`, `asserted_at`, optional `hardware_attestation`, `valid_until` and "
          "`encryption_pubkeys`. The row hash is computed here; both keys must be stored federation keys.",
          params(str_arg("payload_json")),
          [](engine::Engine& e, std::string_view payload) -> Result<std::monostate, PyErrRecord> {
            // Decoded before the directory is opened, so malformed JSON raises ValueError without
            // reaching storage.
            auto occurrence = fed::read_identity_occurrence(payload);
            if (!occurrence) {
              return fail(PyErrRecord::make(PyExc::ValueError, "identity_occurrence decode: " + occurrence.error()));
            }
            auto ok = fed::engine_directory(e)->put_identity_occurrence(std::move(*occurrence));
            // This body's error type is PyErrRecord, for the decode failure above, so the
            // directory's error has to be mapped by hand here.
            if (!ok) return fail(federation_error_to_pyerr(std::move(ok.error())));
            // Success with no value to give back; monostate fills the place of a result, since the
            // put has nothing to report.
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "list_identity_occurrences_for_json",
          "list_identity_occurrences_for_json($self, identity_key_id)\n--\n\nFederation directory: every stored "
          "occurrence of the identity, as a JSON array of `IdentityOccurrence` objects (the records that "
          "`put_identity_occurrence_json` stores), in ascending `occurrence_key_id`.",
          params(key_id_arg("identity_key_id")),
          [](engine::Engine& e, std::string_view identity_key_id) -> Result<std::string, FederationError> {
            auto list = fed::engine_directory(e)->list_identity_occurrences_for(identity_key_id);
            if (!list) return fail(std::move(list.error()));
            // The same comma rule as in key_records_json_array, with the occurrence writer
            // instead. The members keep the order in which the directory returned them, so the
            // ascending order the doc text promises has to come from there.
            std::string out = "[";
            for (std::size_t i = 0; i < list->size(); ++i) {
              if (i) out.push_back(',');
              out += fed::identity_occurrence_to_json((*list)[i]);
            }
            out.push_back(']');
            return out;
          }),
      engine_method<kStorageCall>(
          "lookup_identity_for_occurrence_json",
          "lookup_identity_for_occurrence_json($self, occurrence_key_id)\n--\n\nFederation directory: the reverse "
          "lookup, which identity an occurrence key speaks for.\nReturns the `IdentityOccurrence` JSON object, or "
          "`None` when the key is not bound.",
          params(key_id_arg("occurrence_key_id")),
          [](engine::Engine& e,
             std::string_view occurrence_key_id) -> Result<std::optional<std::string>, FederationError> {
            auto found = fed::engine_directory(e)->lookup_identity_for_occurrence(occurrence_key_id);
            if (!found) return fail(std::move(found.error()));
            // An unbound key is an answer and not a failure: the empty optional is kept apart from
            // the error returned above, and the doc text promises None for it.
            if (!*found) return std::optional<std::string>();
            // The first star opens the result and the second the optional; both were tested above.
            return std::optional<std::string>(fed::identity_occurrence_to_json(**found));
          }),
      engine_method<kStorageCall>(
          "provenance_chain",
          "provenance_chain($self, key_id)\n--\n\nFederation directory: walk the key's provenance along "
          "`scrub_key_id` to its self-signed root (at most 64 links).\nReturns the `ProvenanceChain` JSON text; "
          "an unknown key, a broken link, a loop or an over-deep chain raises VornQueryError "
          "\"provenance_chain: <kind>\". No signature or validity window is checked.",
          params(key_id_arg("key_id")),
          [](engine::Engine& e, std::string_view key_id) -> Result<std::string, PyErrRecord> {
            // Held in a variable because the walk borrows the directory by reference and needs it
            // for the whole chain.
            auto directory = fed::engine_directory(e);
            auto chain = fed::rooting::walk_provenance_chain(*directory, key_id);
            if (!chain) {
              // The exception carries the kind of failure alone, after the fixed
              // "provenance_chain: " prefix. Python code can match on that text, so a change to it
              // is a change to the interface.
              return fail(PyErrRecord::make(PyExc::VornQueryError,
                                            "provenance_chain: " + std::string(chain.error().kind())));
            }
            return fed::rooting::write_provenance_chain(*chain);
          }),
      engine_method<kStorageCall>(
          "root_binding",
          "root_binding($self, key_id, claimed_pubkey_ed25519_base64)\n--\n\nFederation directory: is the "
          "claimed (key id, Ed25519 key) pair the one the directory holds, rooted link by verified link at a "
          "steward bootstrap, every link in force now?\nReturns the `RootingVerdict` JSON text: "
          "{\"verdict\":\"confirmed\",\"chain\":...} or {\"verdict\":\"rejected\",\"reason\":...}; a "
          "rejection is never raised.",
          params(key_id_arg("key_id"), str_arg("claimed_pubkey_ed25519_base64")),
          [](engine::Engine& e, std::string_view key_id, std::string_view claimed) -> std::string {
            // The body returns a plain string, with no error type, because a rejection is a
            // verdict written as JSON. The clock is read once for the call, so the links of a
            // chain are judged at one instant and none can expire halfway through the check.
            auto directory = fed::engine_directory(e);
            // The directory reads a whole chain's revocations in one statement.
            return fed::rooting::write_rooting_verdict(
                fed::rooting::root_binding(*directory, key_id, claimed, json::now_utc()));
          }),
      engine_method<kStorageCall>(
          "federation_directory_query",
          "federation_directory_query($self, filter_json)\n--\n\nFederation directory: the one-hop trust "
          "topology around a key, from its federation-tier attestations. `filter_json` is a "
          "`FederationDirectoryFilter` (`granter_key`, `grantee_key`, `purpose`, `include_revoked`; at least one "
          "key set).\nReturns the `TrustTopology` JSON text: `nodes` by key id, `edges` (from the attested to the "
          "attesting key) typed direct, delegated or adversarial.",
          params(str_arg("filter_json")),
          [](engine::Engine& e, std::string_view filter_json) -> Result<std::string, PyErrRecord> {
            auto filter = fed::topology::federation_directory_filter_from_json(filter_json);
            // A filter that cannot be decoded is the caller's mistake and raises ValueError. An
            // error from building the topology goes through the federation mapping instead, so the
            // two can be told apart in Python.
            if (!filter) {
              return fail(PyErrRecord::make(PyExc::ValueError, "FederationDirectoryFilter decode: " + filter.error()));
            }
            auto directory = fed::engine_directory(e);
            auto topology = fed::topology::build_trust_topology(*directory, *filter);
            if (!topology) return fail(federation_error_to_pyerr(std::move(topology.error())));
            return fed::topology::write_trust_topology(*topology);
          }),
      static_method(
          "verify_coord_constants_json",
          "verify_coord_constants_json()\n--\n\nThe verification-coordination constants as a JSON object: "
          "`bounded_staleness_secs`, `n_regions`, `quorum_write_threshold`, `regions` (\"us\", \"eu\", "
          "\"apac\"), `revocation_cache_ttl_secs`, `tau_normal_secs`, `tau_partial_secs`. Static: needs no engine.",
          params(), [](NoSelf::Self&) -> std::string { return fed::coordination::constants_json(); }),
      static_method(
          "verify_coord_check_observed_region",
          "verify_coord_check_observed_region(observed_region)\n--\n\nValidate a producer-side observed region "
          "against the closed set {us, eu, apac} without writing a row. Returns None when admitted; raises "
          "ValueError \"federation_region_rejected\" otherwise. Static: needs no engine.",
          params(str_arg("observed_region")),
          [](NoSelf::Self&, std::string_view region) -> Result<std::monostate, FederationError> {
            auto ok = fed::coordination::check_observed_region(region);
            // The refusal is passed on unchanged. On success the method gives no value, so a
            // caller learns of admission by the absence of an exception.
            if (!ok) return fail(std::move(ok.error()));
            return std::monostate{};
          }),
      static_method(
          "verify_coord_compare_for_merge",
          "verify_coord_compare_for_merge(a_json, b_json)\n--\n\nRank two competing revocation ballots, each a "
          "`WireBallot` ({\"quorum_weight\": 0-255, \"signed_timestamp\": RFC 3339, \"canonical_bytes_hash\": "
          "text}, or the array of the three). Returns -1 when a sorts first in winning order, 1 when b does, 0 "
          "when equal: the greater weight wins, then the later instant, then the bytewise smaller hash. Static: "
          "needs no engine.",
          params(str_arg("a_json"), str_arg("b_json")),
          [](NoSelf::Self&, std::string_view a_json, std::string_view b_json) -> Result<std::int64_t, PyErrRecord> {
            // Read in order, a first: when both texts are malformed, the error names a_json.
            auto a = read_ballot("a_json", a_json);
            if (!a) return fail(std::move(a.error()));
            auto b = read_ballot("b_json", b_json);
            if (!b) return fail(std::move(b.error()));
            // The sign gives the winning order, not the numeric one. With weights 3 for a and 2
            // for b the result is -1, because a sorts first, whatever the two times and hashes
            // are. Swapping the arguments swaps the sign.
            return static_cast<std::int64_t>(fed::coordination::compare_for_merge(*a, *b));
          }),
  };
  return k;
}

// Hands over the function and not its table, which lookup_methods builds when it is first called.
// The name in the first argument is repeated by kShapes at the end, so rename both together.
const EngineMethodTables kRegistered{"federation.directory.lookup", "federation key lookup and identity occurrences",
                                     lookup_methods};

}  // namespace quarn::ffi

// The constants as constants_json writes them, members in byte order of their names; declared
// only to describe them (WrittenOnly).
namespace quarn::federation::coordination::shapes {
// Empty on purpose: it marks the element type of `regions`, and its wording comes from the
// TypeWording specialization below.
struct Region {};
// The zeros are placeholders and not the real constants, which constants_json writes without using
// this type. A constant added there needs a field here and an entry in the descriptor below, or
// the method reference will lack it.
struct Constants {
  std::int64_t bounded_staleness_secs = 0;
  std::int64_t n_regions = 0;
  std::int64_t quorum_write_threshold = 0;
  std::vector<Region> regions;
  std::int64_t revocation_cache_ttl_secs = 0;
  std::int64_t tau_normal_secs = 0;
  std::int64_t tau_partial_secs = 0;
};
}  // namespace quarn::federation::coordination::shapes

// The specializations from here on stand above the shapes function that uses these types. C++
// requires an explicit specialization to be declared before the first use that would instantiate
// the general template.
template <>
struct quarn::json::TypeWording<quarn::federation::coordination::shapes::Region> {
  static std::string text(ShapeSet&) {
    std::string out = "string, one of ";
    // The wording is built from kRegions itself, so a region added to that array shows up in the
    // reference without an edit here.
    const auto& regions = quarn::federation::coordination::kRegions;
    for (std::size_t i = 0; i < std::size(regions); ++i) {
      // Picks the separator by position: none before the first name, " or " before the last, a
      // comma between the others. Three regions give: string, one of "us", "eu" or "apac".
      if (i) out += i + 1 == std::size(regions) ? " or " : ", ";
      out += "\"" + std::string(regions[i]) + "\"";
    }
    return out;
  }
};
template <>
struct quarn::json::Describe<quarn::federation::coordination::shapes::Constants> {
  using T = quarn::federation::coordination::shapes::Constants;
  // Ties each JSON name to a field. The compiler checks the member pointers but not the quoted
  // names, so a misspelled name would still build and describe a member that the JSON lacks.
  static constexpr auto def = json::record<T>(
      "CoordinationConstants", json::field("bounded_staleness_secs", &T::bounded_staleness_secs),
      json::field("n_regions", &T::n_regions), json::field("quorum_write_threshold", &T::quorum_write_threshold),
      json::field("regions", &T::regions), json::field("revocation_cache_ttl_secs", &T::revocation_cache_ttl_secs),
      json::field("tau_normal_secs", &T::tau_normal_secs), json::field("tau_partial_secs", &T::tau_partial_secs));
};
template <>
struct quarn::json::WrittenOnly<quarn::federation::coordination::shapes::Constants> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Links methods to the types of their JSON. Methods and parameters are named by string, and these
// must match the names in lookup_methods exactly. verify_coord_check_observed_region has no entry
// because it takes a plain region name and returns nothing; for root_binding only the result is
// described, as its arguments are plain strings.
void federation_directory_lookup_shapes(MethodShapes& s) {
  s.returns<federation::coordination::shapes::Constants>("verify_coord_constants_json")
      .note<federation::coordination::shapes::Constants>(
          "The times in seconds: `tau_normal_secs` and `tau_partial_secs`, `bounded_staleness_secs` and the "
          "lifetime of a revocation cache, `revocation_cache_ttl_secs`; `regions` the observed regions in this "
          "order, `n_regions` their number, `quorum_write_threshold` the write quorum's threshold.")
      .takes<federation::coordination::WireBallot>("verify_coord_compare_for_merge", "a_json")
      .takes<federation::coordination::WireBallot>("verify_coord_compare_for_merge", "b_json")
      .returns<std::vector<federation::KeyRecord>>("lookup_keys_for_identity")
      .takes<federation::FederationKeyFilter>("list_federation_keys", "filter_json")
      .takes<federation::FederationKeyCursor>("list_federation_keys", "cursor_json")
      .returns<federation::FederationKeyListPage>("list_federation_keys")
      .takes<federation::IdentityOccurrence>("put_identity_occurrence_json", "payload_json")
      .returns<std::vector<federation::IdentityOccurrence>>("list_identity_occurrences_for_json")
      .returns<federation::IdentityOccurrence>("lookup_identity_for_occurrence_json")
      .returns<federation::rooting::ProvenanceChain>("provenance_chain")
      .returns<federation::rooting::shapes::RootingVerdict>("root_binding")
      .takes<federation::topology::FederationDirectoryFilter>("federation_directory_query", "filter_json")
      .returns<federation::topology::shapes::TrustTopology>("federation_directory_query");
}
}  // namespace
// Carries the same name as kRegistered, under which the methods these shapes describe are listed.
const EngineShapeTables kShapes{"federation.directory.lookup", federation_directory_lookup_shapes};

}  // namespace quarn::ffi
