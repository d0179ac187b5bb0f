// Engine methods of the incident store.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "incidents/incident.hpp"
#include "incidents/store.hpp"

namespace quarn::ffi {
namespace {

// Carries a store result over to the Python side, mapping an error to a PyErrRecord. Decode errors
// below skip this step because they are PyErrRecords already.
template <class T>
Result<T, PyErrRecord> incident_answer(Result<T, errors::IncidentError> r) {
  if (!r) return fail(incident_error_to_pyerr(std::move(r.error())));
  // A void result has no value to move out, so the other branch must not be compiled for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

std::span<const MethodDef> incident_methods() {
  // Static because the returned span points into this array after the call has ended; it is built
  // once, on the first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "incident_record",
          "incident_record($self, incident_json)\n--\n\n"
          "v0.8.3 \xE2\x80\x94 Record an incident (correlation-keyed dedup; bumps\noccurrences on existing open "
          "match). Returns the\n`incident_id` of the row that took the write.",
          params(str_arg("incident_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            auto incident = decode_json_arg<incidents::Incident>("Incident", text);
            if (!incident) return fail(std::move(incident.error()));
            // The id answered can differ from the one sent in, when the report folds into an
            // existing incident. Argument checks beyond decoding are left to Store::record.
            return incident_answer(
                engine::with_store<incidents::Store>(e.backend(), [&](auto& s) { return s.record(*incident); }));
          }),
      engine_method<kStorageCall>(
          "incident_transition",
          "incident_transition($self, transition_json)\n--\n\n"
          "v0.8.3 \xE2\x80\x94 Incident state-machine transition. Notes required for\nResolved/Closed targets.",
          params(str_arg("transition_json")),
          [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto t = decode_json_arg<incidents::IncidentTransition>("IncidentTransition", text);
            if (!t) return fail(std::move(t.error()));
            // A move to Resolved or Closed without resolution_notes still decodes, since the field
            // is optional; Store::transition refuses it.
            return incident_answer(
                engine::with_store<incidents::Store>(e.backend(), [&](auto& s) { return s.transition(*t); }));
          }),
      engine_method<kStorageCall>(
          "incident_list",
          "incident_list($self, filter_json, cursor_json, limit)\n--\n\n"
          "v0.8.3 \xE2\x80\x94 Cursor-paged tenant-scoped incident listing.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            auto filter = decode_json_arg<incidents::IncidentFilter>("IncidentFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // Stays empty when no cursor is passed, which starts the listing afresh; a cursor that
            // fails to decode ends the call instead.
            std::optional<incidents::IncidentCursor> cursor;
            if (cursor_json) {
              auto c = decode_json_arg<incidents::IncidentCursor>("IncidentCursor", *cursor_json);
              if (!c) return fail(std::move(c.error()));
              cursor = std::move(*c);
            }
            // The limit is passed on as given, because Store::list refuses values outside 1 to
            // 10000. With limit 50, a page of 50 rows carries next_cursor and one of 49 does not.
            auto page = incident_answer(engine::with_store<incidents::Store>(
                e.backend(), [&](auto& s) { return s.list(*filter, cursor, limit); }));
            if (!page) return fail(std::move(page.error()));
            return incidents::incident_list_page_to_json(*page);
          }),
      engine_method<kStorageCall>(
          "incident_correlate",
          "incident_correlate($self, tenant_id, key)\n--\n\n"
          "v0.8.3 \xE2\x80\x94 Reverse-lookup incidents naming a given correlation\nkey. Returns JSON array of "
          "`IncidentRef`.",
          params(str_arg("tenant_id"), str_arg("key")),
          [](engine::Engine& e, std::string_view tenant_id, std::string_view key) -> Result<std::string, PyErrRecord> {
            // Both arguments are plain text, so there is no decode step; Store::correlate refuses
            // either one when empty or holding U+0000.
            auto refs = incident_answer(engine::with_store<incidents::Store>(
                e.backend(), [&](auto& s) { return s.correlate(tenant_id, key); }));
            if (!refs) return fail(std::move(refs.error()));
            return incidents::incident_refs_to_json(*refs);
          }),
  };
  return k;
}

// Hands over the function itself, not its result, so the method table is not built at this point.
const EngineMethodTables kRegistered{"incidents", "incidents", incident_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Method and parameter names must match the table above, and the types those its lambdas decode.
// incident_record has no returns entry because it answers a bare id, and incident_transition
// answers no value.
void incidents_shapes(MethodShapes& s) {
  s.takes<incidents::Incident>("incident_record", "incident_json")
      .takes<incidents::IncidentTransition>("incident_transition", "transition_json")
      .takes<incidents::IncidentFilter>("incident_list", "filter_json")
      .takes<incidents::IncidentCursor>("incident_list", "cursor_json")
      .returns<incidents::IncidentListPage>("incident_list")
      .returns<std::vector<incidents::IncidentRef>>("incident_correlate");
}
}  // namespace
const EngineShapeTables kShapes{"incidents", incidents_shapes};

}  // namespace quarn::ffi
