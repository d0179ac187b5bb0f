// Engine methods of the occurrence registry.
#include <vector>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "json/reader.hpp"
#include "occurrence_registry/occurrence.hpp"
#include "occurrence_registry/store.hpp"

namespace quarn::ffi {

// The table is a function-local static, so the returned span stays valid for the life of the
// program. In each entry the `params` list must match the lambda's parameters after the engine in
// order and type, and the first line of the doc text repeats the same signature by hand. Changing
// an argument therefore means editing all three together.
std::span<const MethodDef> occurrence_registry_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "register_occurrence",
          "register_occurrence($self, occurrence_id, identity, ttl_seconds, metadata_json=None)\n--\n\n"
          "Record that the occurrence occurrence_id of identity is alive for the next ttl_seconds (at least 1), "
          "creating its row or overwriting every column of it: identity, registered_at and last_heartbeat (now, by "
          "the engine host's clock), expires_at and metadata (metadata_json is one JSON text of any kind; None "
          "clears it). Returns None. Expired rows are never deleted by the registry: an occurrence that stops "
          "without deregister_occurrence ages out of list_live_occurrences. An expiry after year 9999 is refused "
          "(Permanent).",
          params(str_arg("occurrence_id"), str_arg("identity"), int_arg("ttl_seconds"), opt_str_arg("metadata_json")),
          [](engine::Engine& e, std::string_view occurrence_id, std::string_view identity, std::int64_t ttl_seconds,
             std::optional<std::string_view> metadata_json) -> Result<void, PyErrRecord> {
            // Stays empty when the caller passes None, which clears the stored metadata. The JSON
            // text "null" takes the other path: it parses to a value, so the optional is set and
            // the store is given a JSON null rather than no metadata.
            std::optional<json::Value> metadata;
            if (metadata_json) {
              auto v = json::decode<json::Value>(*metadata_json);
              if (!v) {
                // Text that does not parse is answered here, before a store is opened, under the
                // error kind for invalid arguments. The prefix tells the caller which argument was
                // at fault.
                return fail(pyerr_from_kind("occurrence_invalid_argument",
                                            fmt::concat("metadata_json: ", v.error().message())));
              }
              metadata = std::move(*v);
            }
            // The lambda takes `auto&` because the Store type depends on the engine's backend, so
            // its body must compile for both dialects. Id, identity and ttl pass through unchecked
            // here: `upsert` judges them, and `table_store_answer` turns its TableStoreError into
            // the Python error record.
            return table_store_answer(engine::with_store<occurrence_registry::Store>(
                e.backend(), [&](auto& s) { return s.upsert(occurrence_id, identity, ttl_seconds, metadata); }));
          }),
      engine_method<kStorageCall>(
          "heartbeat_occurrence",
          "heartbeat_occurrence($self, occurrence_id, ttl_seconds)\n--\n\n"
          "Keep a registered occurrence alive: last_heartbeat becomes now and expires_at now + ttl_seconds (which "
          "may shorten its life). Returns True when the occurrence has a row (an expired one is made live again) "
          "and False when it is not registered; nothing is created then.",
          params(str_arg("occurrence_id"), int_arg("ttl_seconds")),
          [](engine::Engine& e, std::string_view occurrence_id, std::int64_t ttl_seconds) -> Result<bool, PyErrRecord> {
            // The new expiry replaces the old one and is not added to it: with 600 seconds left, a
            // heartbeat with a ttl of 60 leaves 60. A ttl below 1 is an error and not False, since
            // `heartbeat` refuses it before running its statement.
            return table_store_answer(engine::with_store<occurrence_registry::Store>(
                e.backend(), [&](auto& s) { return s.heartbeat(occurrence_id, ttl_seconds); }));
          }),
      engine_method<kStorageCall>(
          "list_live_occurrences",
          "list_live_occurrences($self, identity)\n--\n\n"
          "Return the JSON array of the identity's live occurrences (expires_at strictly after now), ordered by "
          "occurrence_id: objects {occurrence_id, identity, registered_at, last_heartbeat, expires_at, metadata}, "
          "metadata left out when the row has none. Reads only; \"[]\" when none is live.",
          params(str_arg("identity")),
          [](engine::Engine& e, std::string_view identity) -> Result<std::string, PyErrRecord> {
            // The store answers typed records, so its error has to be mapped and returned before
            // anything is serialised. An identity without live rows is a success with an empty
            // vector, not an error.
            auto records = table_store_answer(
                engine::with_store<occurrence_registry::Store>(e.backend(), [&](auto& s) { return s.live(identity); }));
            if (!records) return fail(std::move(records.error()));
            return occurrence_registry::occurrence_records_to_json(*records);
          }),
      engine_method<kStorageCall>(
          "deregister_occurrence",
          "deregister_occurrence($self, occurrence_id)\n--\n\n"
          "Remove the occurrence's row at once, live or expired. Returns True when a row was removed and False "
          "when no row had that id.",
          params(str_arg("occurrence_id")),
          [](engine::Engine& e, std::string_view occurrence_id) -> Result<bool, PyErrRecord> {
            // A missing row is an ordinary False, so calling this twice for one id is harmless:
            // the first call answers True and the second False.
            return table_store_answer(engine::with_store<occurrence_registry::Store>(
                e.backend(), [&](auto& s) { return s.remove(occurrence_id); }));
          }),
  };
  return k;
}

// Receives the function and not its result, so the method table is built on the first call to it.
// Being const at namespace scope, the object has internal linkage, and the same name can be used
// in other source files.
const EngineMethodTables kRegistered{"occurrence_registry", "occurrences, sequences, locks and scheduled tasks",
                                     occurrence_registry_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Method and argument names are matched as strings, so a rename in the method table must be
// repeated here. The listing's shape has to be stated because its lambda returns a plain
// std::string, which says nothing about the records inside.
void occurrence_registry_shapes(MethodShapes& s) {
  s.takes<json::Value>("register_occurrence", "metadata_json")
      .returns<std::vector<occurrence_registry::OccurrenceRecord>>("list_live_occurrences");
}
}  // namespace
const EngineShapeTables kShapes{"occurrence_registry", occurrence_registry_shapes};

}  // namespace quarn::ffi
