// Engine methods of the federation key reads: the keys an identity holds.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "federation/directory/backends.hpp"
#include "errors/read.hpp"
#include "federation/directory/key_listing.hpp"
#include "federation/directory/key_registration.hpp"
#include "federation/records/key_record.hpp"
#include "federation/records/occurrence.hpp"
#include "json/record.hpp"

namespace quarn::ffi {

namespace fed = ::quarn::federation;
using errors::FederationError;

namespace {

// The keys as one compact JSON array, each member as key_record_to_json writes it.
std::string key_records_json_array(const std::vector<fed::KeyRecord>& keys) {
  std::string out;
  // The reservation is only a starting guess of 128 bytes a key plus one spare share, so three
  // keys reserve 512 bytes. Longer records make the string grow, and the result is the same.
  out.reserve(128 * (keys.size() + 1));
  out.push_back('[');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The comma goes before each element but the first, so two keys give "[a,b]", one gives "[a]"
    // and an empty vector leaves just "[]".
    if (i) out.push_back(',');
    out += fed::key_record_to_json(keys[i]);
  }
  out.push_back(']');
  return out;
}

// A parameter that must be given but may be None.
Param<OptConv<StrConv>> required_opt_str_arg(const char* name) { return {name, false, std::nullopt}; }

// Works in stages that each end the call on failure: decode the filter, decode the cursor if one
// was given, resolve the caller if one was named, then read the page. A malformed filter or cursor
// is therefore reported before the backend is touched. Decode and caller failures become
// ValueError here, while a failed read is mapped by read_error_to_pyerr.
Result<std::string, PyErrRecord> list_keys(engine::Engine& e, std::string_view filter_json,
                                           std::optional<std::string_view> cursor_json, std::int64_t limit,
                                           std::optional<std::string_view> caller) {
  auto filter = fed::federation_key_filter_from_json(filter_json);
  if (!filter) return fail(PyErrRecord::make(PyExc::ValueError, "FederationKeyFilter JSON decode: " + filter.error()));
  // Stays empty when Python passed None, and list_federation_keys then receives an empty optional.
  // A cursor text that was given but does not decode is an error and is not treated as an absent
  // cursor.
  std::optional<fed::FederationKeyCursor> cursor;
  if (cursor_json) {
    auto c = fed::federation_key_cursor_from_json(*cursor_json);
    if (!c) return fail(PyErrRecord::make(PyExc::ValueError, "FederationKeyCursor JSON decode: " + c.error()));
    cursor = std::move(*c);
  }
  // The caller's occurrence must resolve; the scope it yields narrows nothing here.
  if (caller) {
    auto resolved = fed::directory_for(e.backend())->lookup_identity_for_occurrence(*caller);
    // The lookup has two layers: the outer result says whether the read worked, the inner optional
    // whether a binding exists. The outer one must be tested first, since dereferencing a failed
    // result has no value to give.
    if (!resolved || !*resolved) {
      // Both ways to fail are folded into one FederationError: an unbound key gets a new
      // invalid_argument naming it, a failed read keeps its own error. Either then leaves as
      // ValueError with the caller admission text, so a backend error at this step does not pass
      // through read_error_to_pyerr.
      FederationError why = resolved ? FederationError::invalid_argument("occurrence " + std::string(*caller) +
                                                                         " is not bound to an identity")
                                     : std::move(resolved.error());
      return fail(PyErrRecord::make(
          PyExc::ValueError, errors::caller_admission_failure_text(errors::CallerAdmissionError(std::move(why)))));
    }
  }
  // Reached only once the filter, cursor and caller have been accepted. The limit is handed over
  // exactly as Python gave it, and the caller is not passed on.
  auto page = fed::list_federation_keys(e.backend(), *filter, cursor, limit);
  if (!page) return fail(read_error_to_pyerr(std::move(page.error())));
  return fed::federation_key_list_page_to_json(*page);
}

}  // namespace

std::span<const MethodDef> lookup_methods() {
  // A function-local static is built once, on the first call, and lives until the program ends.
  // The returned span points into it, so a table with automatic storage would leave the span
  // dangling.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "lookup_keys_for_identity",
          "lookup_keys_for_identity($self, identity_ref)\n--\n\nFederation directory: every key whose "
          "`identity_ref` equals the argument.\nReturns a JSON array of `KeyRecord` objects (\"[]\" when none).",
          params(str_arg("identity_ref")),
          [](engine::Engine& e, std::string_view identity_ref) -> Result<std::string, FederationError> {
            auto keys = fed::directory_for(e.backend())->lookup_keys_for_identity(identity_ref);
            // A failed read is returned as an error, while an identity without keys is a success
            // and yields "[]". Callers can therefore tell the two apart.
            if (!keys) return fail(std::move(keys.error()));
            return key_records_json_array(*keys);
          }),
      engine_method<kStorageCall>(
          "list_federation_keys",
          "list_federation_keys($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
          "Federation directory: one page of keys, newest first, under a `FederationKeyFilter` and a keyset "
          "cursor.\nReturns the `FederationKeyListPage` JSON text.",
          params(str_arg("filter_json"), required_opt_str_arg("cursor_json"), int_arg("limit"),
                 required_opt_str_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit, std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The error type is PyErrRecord here, where the neighbouring lookups use
            // FederationError, because list_keys has already chosen the Python exception for each
            // of its stages.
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
            // The payload is decoded before the directory is asked for anything, so text that does
            // not decode stores nothing and raises ValueError.
            auto occurrence = json::decode<fed::IdentityOccurrence>(payload);
            if (!occurrence) {
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            "identity_occurrence decode: " + occurrence.error().message()));
            }
            // The decoded record is moved into the directory call, so it must not be read after
            // this line; the error path below uses only the result.
            auto ok = fed::directory_for(e.backend())->put_identity_occurrence(std::move(*occurrence));
            if (!ok) return fail(federation_error_to_pyerr(std::move(ok.error())));
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "list_identity_occurrences_for_json",
          "list_identity_occurrences_for_json($self, identity_key_id)\n--\n\nFederation directory: every stored "
          "occurrence of the identity, as a JSON array of `IdentityOccurrence` objects (the records that "
          "`put_identity_occurrence_json` stores), in ascending `occurrence_key_id`.",
          params(str_arg("identity_key_id")),
          [](engine::Engine& e, std::string_view identity_key_id) -> Result<std::string, FederationError> {
            auto list = fed::directory_for(e.backend())->list_identity_occurrences_for(identity_key_id);
            if (!list) return fail(std::move(list.error()));
            // Elements are written in the order the directory returned them, as nothing is sorted
            // here. An identity with no occurrences gives "[]".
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
          params(str_arg("occurrence_key_id")),
          [](engine::Engine& e,
             std::string_view occurrence_key_id) -> Result<std::optional<std::string>, FederationError> {
            auto found = fed::directory_for(e.backend())->lookup_identity_for_occurrence(occurrence_key_id);
            if (!found) return fail(std::move(found.error()));
            // An unbound key is a success with an empty optional, kept apart from the failed read
            // returned just above.
            if (!*found) return std::optional<std::string>();
            // The first dereference opens the result and the second the optional; the two checks
            // above make both valid.
            return std::optional<std::string>(fed::identity_occurrence_to_json(**found));
          }),
  };
  return k;
}

}  // namespace quarn::ffi
