// Engine methods of the thought store.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "json/reader.hpp"
#include "thoughts/store.hpp"
#include "thoughts/thought.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

// The table is a function-local static, so it is built once, on the first call, and the returned
// span stays valid after the function ends. An entry joins a Python name, its docstring, a
// parameter list and the lambda that does the work. The lambda's arguments after the engine must
// follow the params(...) list in number, order and kind, for example nullable_str_arg with an
// optional string_view.
std::span<const MethodDef> thought_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "thought_upsert",
          "thought_upsert($self, thought_json)\n--\n\n"
          "Store one thought given as the JSON text of a Thought, keyed on thought_id: a new id is inserted, a "
          "stored one has every other column overwritten (created_at included). Its source task, and its parent "
          "thought when it names one, must already be stored (Conflict otherwise). Returns None.",
          params(str_arg("thought_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Decoding comes before the store is opened, so malformed JSON is answered as a Python
            // error with no storage work done.
            auto thought = decode_json_arg<thoughts::Thought>("Thought", text);
            if (!thought) return fail(std::move(thought.error()));
            // The inner lambda takes auto& because the type of s depends on the engine's dialect.
            // table_store_answer then turns the store's error into the PyErrRecord the binding
            // returns.
            return table_store_answer(engine::with_store<thoughts::Store>(e.backend(), [&](auto& s) { return s.upsert(*thought); }));
          }),
      engine_method<kStorageCall>(
          "thought_get",
          "thought_get($self, thought_id)\n--\n\n"
          "Read one thought by id and return the JSON-encoded thought, or None when no row matches.",
          params(str_arg("thought_id")),
          [](engine::Engine& e, std::string_view id) -> Result<std::optional<std::string>, PyErrRecord> {
            // The answer has two layers: the outer Result says whether the read worked, the inner
            // optional whether a row was found. They must be tested in that order, since looking
            // into a failed Result for the row is not valid.
            auto thought = table_store_answer(engine::with_store<thoughts::Store>(e.backend(), [&](auto& s) { return s.get(id); }));
            if (!thought) return fail(std::move(thought.error()));
            // No row is a success with an empty optional, which Python sees as None, not an
            // exception.
            if (!*thought) return std::optional<std::string>{};
            return std::optional<std::string>(thoughts::serialize_thought(**thought));
          }),
      engine_method<kStorageCall>(
          "thought_delete",
          "thought_delete($self, thought_id)\n--\n\n"
          "Delete one thought by id. Returns True when a row was deleted, False when none had that id. While the "
          "thought has children (or another table names it) the delete is refused with Conflict and nothing is "
          "removed: delete leaves first, or enumerate the subtree with thought_get_descendants. Deleting a task "
          "deletes its thoughts.",
          params(str_arg("thought_id")), [](engine::Engine& e, std::string_view id) -> Result<bool, PyErrRecord> {
            // The store's bool is passed through, so an id that matches no row gives False, while
            // a refused delete travels the error path.
            return table_store_answer(engine::with_store<thoughts::Store>(e.backend(), [&](auto& s) { return s.remove(id); }));
          }),
      engine_method<kStorageCall>(
          "thought_list",
          "thought_list($self, filter_json, cursor_json, limit)\n--\n\n"
          "Cursor-paged listing of thoughts, most recently updated first (ties by thought_id, descending). "
          "filter_json is a ThoughtFilter ({} lists all), cursor_json None for the first page or the next_cursor "
          "of the previous one, limit 1..10000. Returns the JSON-encoded ThoughtListPage; next_cursor is present "
          "only on a full page.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // The filter is decoded first, so when both the filter and the cursor are malformed
            // the caller hears about the filter.
            auto filter = decode_json_arg<thoughts::ThoughtFilter>("ThoughtFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // Stays empty when Python passes None, which asks for the first page; otherwise it
            // holds the decoded position after which the listing resumes.
            std::optional<thoughts::ThoughtCursor> cursor;
            if (cursor_json) {
              auto c = decode_json_arg<thoughts::ThoughtCursor>("ThoughtCursor", *cursor_json);
              if (!c) return fail(std::move(c.error()));
              cursor = std::move(*c);
            }
            // The limit is handed on as given, because its range is the store's rule. The result
            // is already the JSON text of the page, so no ThoughtListPage is built here.
            return table_store_answer(engine::with_store<thoughts::Store>(
                e.backend(), [&](auto& s) { return s.list_json(*filter, cursor, limit); }));
          }),
      engine_method<kStorageCall>(
          "thought_update_status",
          "thought_update_status($self, thought_id, new_status, final_action_json)\n--\n\n"
          "Set a thought's status (pending, processing, completed, failed or deferred), stamp its updated_at with "
          "the current time and, when final_action_json is a JSON text, replace its final action with that value "
          "(None keeps the stored one). Returns True when the thought exists, False otherwise.",
          params(str_arg("thought_id"), str_arg("new_status"), nullable_str_arg("final_action_json")),
          [](engine::Engine& e, std::string_view id, std::string_view new_status,
             std::optional<std::string_view> final_action_json) -> Result<bool, PyErrRecord> {
            // The match is exact, so "Pending" or " pending" gives a ValueError. This is settled
            // before any lookup, and so a bad status raises even when the thought does not exist.
            auto status = thoughts::parse_thought_status(new_status);
            if (!status) {
              return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat("unknown ThoughtStatus: ", new_status)));
            }
            // None decodes to an empty optional and a JSON text to a value; malformed text ends
            // the call before the status is changed.
            auto final_action = decode_optional_json_arg<json::Value>("final_action_json", final_action_json);
            if (!final_action) return fail(std::move(final_action.error()));
            // An empty final action reaches the UPDATE as a null parameter, where COALESCE keeps
            // the stored column.
            return table_store_answer(engine::with_store<thoughts::Store>(
                e.backend(), [&](auto& s) { return s.update_status(id, *status, *final_action); }));
          }),
      engine_method<kStorageCall>(
          "thought_get_descendants",
          "thought_get_descendants($self, thought_id)\n--\n\n"
          "Return the thought and every thought below it through parent links, each once, as a JSON array ordered "
          "by the stored thought_depth then thought_id; \"[]\" when no thought has the id. A loop of parent links "
          "ends the walk at the first thought already reached.",
          params(str_arg("thought_id")), [](engine::Engine& e, std::string_view id) -> Result<std::string, PyErrRecord> {
            // An unknown id is not an error here and gives no None, unlike thought_get: the caller
            // gets an empty array.
            return table_store_answer(engine::with_store<thoughts::Store>(
                e.backend(), [&](auto& s) { return s.descendants_json(id); }));
          }),
  };
  return k;
}

// Nothing else in the file refers to this object; constructing it during static initialization is
// what hands the table over. It receives the function, not a finished table.
const EngineMethodTables kRegistered{"thoughts", "thoughts", thought_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Methods and parameters are matched by their text, so a rename in the table above must be
// repeated here; the compiler will not notice a mismatch. thought_delete has no entry because it
// neither takes nor returns JSON.
void thoughts_shapes(MethodShapes& s) {
  s.takes<thoughts::Thought>("thought_upsert", "thought_json")
      .returns<thoughts::Thought>("thought_get")
      .takes<json::Value>("thought_update_status", "final_action_json")
      .takes<thoughts::ThoughtFilter>("thought_list", "filter_json")
      .takes<thoughts::ThoughtCursor>("thought_list", "cursor_json")
      .returns<thoughts::ThoughtListPage>("thought_list")
      .returns<std::vector<thoughts::Thought>>("thought_get_descendants");
}
}  // namespace
const EngineShapeTables kShapes{"thoughts", thoughts_shapes};

}  // namespace quarn::ffi
