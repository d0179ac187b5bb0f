// Engine methods of the correlation store.
#include "correlations/correlation.hpp"
#include "correlations/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "json/reader.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

// The table is a function-local static, built on the first call and alive until the program ends,
// so the returned span stays valid. Each entry joins a name, a help text, the parameter list and a
// lambda whose arguments follow that list in order. The lambdas decode their text arguments first,
// so malformed input is refused before the store is reached, and table_store_answer then turns the
// store's result into one with a Python error record.
std::span<const MethodDef> correlation_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "correlation_record",
          "correlation_record($self, correlation_json)\n--\n\n"
          "v1.5.11 \xE2\x80\x94 Record a correlation. INSERT-OR-IGNORE keyed on\n`correlation_id`. First writer "
          "wins; re-record with the same\nid is a silent no-op (idempotent retry). State advancement\nis the "
          "caller's responsibility \xE2\x80\x94 use\n`correlation_update_status` to advance an in-flight row.",
          params(str_arg("correlation_json")),
          [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto c = decode_json_arg<correlations::Correlation>("Correlation", text);
            if (!c) return fail(std::move(c.error()));
            // The result carries no value, so a caller cannot tell a fresh insert from an id that
            // was already there: the insert statements do nothing on a conflicting correlation_id,
            // and the stored row keeps its first content.
            return table_store_answer(
                engine::with_store<correlations::Store>(e.backend(), [&](auto& s) { return s.record(*c); }));
          }),
      engine_method<kStorageCall>(
          "correlation_get",
          "correlation_get($self, correlation_id)\n--\n\n"
          "v1.5.11 \xE2\x80\x94 Read one correlation by id. Returns the JSON-encoded\nCorrelation or None when no "
          "matching row.",
          params(str_arg("correlation_id")),
          [](engine::Engine& e, std::string_view id) -> Result<std::optional<std::string>, PyErrRecord> {
            // Two layers are unwrapped here: the outer result says whether the read succeeded, the
            // inner optional whether a row was found.
            auto c = table_store_answer(
                engine::with_store<correlations::Store>(e.backend(), [&](auto& s) { return s.get(id); }));
            if (!c) return fail(std::move(c.error()));
            // A missing row is a successful empty answer, not an error. This test must come before
            // the double dereference below, which needs a row.
            if (!*c) return std::optional<std::string>{};
            return std::optional<std::string>(correlations::correlation_to_json(**c));
          }),
      engine_method<kStorageCall>(
          "correlation_update_status",
          "correlation_update_status($self, correlation_id, new_status, response_data_json)\n--\n\n"
          "Focused status update with an optional replacement of the response data. new_status is one of "
          "pending, active, completed, failed, cancelled. A response_data_json other than None is decoded and "
          "stored into response_data (the text null stores a JSON null); None preserves the existing value. "
          "Returns True when a row was updated, False on a missing correlation, which is no error (the caller "
          "treats it as a stale id).",
          params(str_arg("correlation_id"), str_arg("new_status"), nullable_str_arg("response_data_json")),
          [](engine::Engine& e, std::string_view id, std::string_view new_status,
             std::optional<std::string_view> response_json) -> Result<bool, PyErrRecord> {
            // Matching is exact: "active" is accepted, while "Active" or "active " ends in the
            // ValueError below. The status is tested before the response text, so when both are
            // bad the status is the one reported.
            auto status = correlations::parse_correlation_status(new_status);
            if (!status) {
              return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat("unknown CorrelationStatus: ", new_status)));
            }
            // The result holds an optional, which keeps None apart from the JSON text null. None
            // leaves the optional empty, and the COALESCE in the update statement then keeps the
            // stored response_data; the text null decodes to a value that is present and replaces
            // it. For example, "completed" with None changes the status and updated_at and leaves
            // the response as it was.
            auto response = decode_optional_json_arg<json::Value>("response_data_json", response_json);
            if (!response) return fail(std::move(response.error()));
            return table_store_answer(engine::with_store<correlations::Store>(
                e.backend(), [&](auto& s) { return s.update_status(id, *status, *response); }));
          }),
      engine_method<kStorageCall>(
          "correlation_query",
          "correlation_query($self, filter_json, cursor_json, limit)\n--\n\n"
          "Cursor-paged query of the correlations, most recently updated first (ties by correlation_id, "
          "descending); returns the JSON-encoded CorrelationListPage {\"items\", \"next_cursor\"}, next_cursor "
          "only on a full page. filter_json is a CorrelationFilter ({} for none): service_type, "
          "correlation_type, trace_id, metric_name, retention_policy, agent_occurrence_id, the timestamp window "
          "(timestamp_after, timestamp_before) and the updated window (updated_after, updated_before), bounds "
          "inclusive. cursor_json is None or the previous page's next_cursor; limit 1..10000.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // Each filter member is optional, so {} decodes to a filter with no conditions set.
            auto filter = decode_json_arg<correlations::CorrelationFilter>("CorrelationFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // Stays empty when cursor_json is None, which asks for the first page. A cursor that
            // fails to decode is an error and never falls back to the first page, since a paging
            // caller would otherwise start over unnoticed.
            std::optional<correlations::CorrelationCursor> cursor;
            if (cursor_json) {
              auto c = decode_json_arg<correlations::CorrelationCursor>("CorrelationCursor", *cursor_json);
              if (!c) return fail(std::move(c.error()));
              cursor = std::move(*c);
            }
            // The store answers with the page already encoded as JSON, so no Correlation objects
            // are built in this lambda. The limit is handed on as received.
            return table_store_answer(engine::with_store<correlations::Store>(
                e.backend(), [&](auto& s) { return s.query_json(*filter, cursor, limit); }));
          }),
  };
  return k;
}

// Hands over the function itself rather than its span, so the table above is built when that
// function is first called.
const EngineMethodTables kRegistered{"correlations", "correlations", correlation_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Ties method and argument names to the record types that the lambdas above decode or encode. The
// names are plain strings repeated from the method table, so a renamed method or argument, or a
// changed type, has to be altered in both places. Plain arguments such as correlation_id,
// new_status and limit have no entry, as they are not JSON.
void correlations_shapes(MethodShapes& s) {
  s.takes<correlations::Correlation>("correlation_record", "correlation_json")
      .returns<correlations::Correlation>("correlation_get")
      .takes<json::Value>("correlation_update_status", "response_data_json")
      .takes<correlations::CorrelationFilter>("correlation_query", "filter_json")
      .takes<correlations::CorrelationCursor>("correlation_query", "cursor_json")
      .returns<correlations::CorrelationListPage>("correlation_query");
}
}  // namespace
const EngineShapeTables kShapes{"correlations", correlations_shapes};

}  // namespace quarn::ffi
