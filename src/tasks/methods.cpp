// Engine methods of the task store.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "json/reader.hpp"
#include "tasks/shapes.hpp"
#include "tasks/store.hpp"
#include "tasks/task.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

// Connects Python callers to the task store through a table that pairs each method's name,
// docstring and parameters with a lambda. A lambda first turns its text arguments into typed
// values where it needs them, and a failure there returns before the backend is used. It then runs
// one store member through engine::with_store, and table_store_answer gives the result the
// PyErrRecord error form that the lambdas return. Answers leave as JSON text, a bool or an empty
// optional. tasks_shapes describes the same methods by name, so a change to a method's name, JSON
// parameters or JSON answer has to be made in both places.
std::span<const MethodDef> task_methods() {
  // Static because the returned span only points at the array: it is built on the first call and
  // lives until the program ends, so the span stays valid.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "task_upsert",
          "task_upsert($self, task_json)\n--\n\n"
          "Store one agent task given as the JSON text of a Task: a new task_id is inserted, a stored one has every "
          "other column overwritten (created_at included). When another task of the same agent_occurrence_id "
          "already carries the task's context correlation_id, nothing is written and that task is answered. Returns "
          "the JSON text of a TaskUpsertOutcome: {\"outcome\": \"stored\" | \"already_exists\", \"task\": the row "
          "as stored}. signed_by, signature and signed_at are stored as given and are not verified.",
          params(str_arg("task_json")), [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            auto task = decode_json_arg<tasks::Task>("Task", text);
            if (!task) return fail(std::move(task.error()));
            // The lambda is generic because with_store supplies the store object; this code names
            // only the member to run and never the backend's type.
            auto outcome = table_store_answer(engine::with_store<tasks::Store>(e.backend(), [&](auto& s) { return s.upsert(*task); }));
            if (!outcome) return fail(std::move(outcome.error()));
            // A correlation match is a successful answer, not an error, so the returned task can
            // have another id than the one sent. If "a" already holds the correlation id and "b"
            // arrives with it in the same agent_occurrence_id, the answer is already_exists with
            // the row of "a".
            return tasks::task_upsert_outcome_to_json(*outcome);
          }),
      engine_method<kStorageCall>(
          "task_try_claim_shared",
          "task_try_claim_shared($self, task_json)\n--\n\n"
          "Write-once creation of a task keyed on task_id. The first caller whose row reaches the table gets "
          "outcome \"stored\"; every later caller gets \"already_claimed\" with the stored row, which a claim never "
          "changes. Returns the JSON text of a TaskClaimResult {\"outcome\", \"task\"}, members in bytewise order.",
          params(str_arg("task_json")), [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            auto task = decode_json_arg<tasks::Task>("Task", text);
            if (!task) return fail(std::move(task.error()));
            // Losing the claim also comes back as a value, with the stored row in it; the error
            // branch below is left for calls that could not be carried out.
            auto claim = table_store_answer(engine::with_store<tasks::Store>(e.backend(), [&](auto& s) { return s.claim(*task); }));
            if (!claim) return fail(std::move(claim.error()));
            return tasks::task_claim_result_json(*claim);
          }),
      engine_method<kStorageCall>(
          "task_update_status",
          "task_update_status($self, task_id, new_status, outcome_json)\n--\n\n"
          "Set a task's status (one of pending, active, completed, failed, cancelled, deferred), stamp its "
          "updated_at with the current time and, when outcome_json is a JSON text, replace its outcome with that "
          "value (None keeps the stored outcome). Returns True when the task exists, False otherwise.",
          params(str_arg("task_id"), str_arg("new_status"), nullable_str_arg("outcome_json")),
          [](engine::Engine& e, std::string_view task_id, std::string_view new_status,
             std::optional<std::string_view> outcome_json) -> Result<bool, PyErrRecord> {
            // The status is parsed before outcome_json, so when both are bad the caller sees the
            // ValueError for the status. The store takes a TaskStatus, which leaves this as the
            // place where unknown text is turned away.
            auto status = tasks::parse_status(new_status);
            if (!status) {
              return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat("unknown TaskStatus: ", new_status)));
            }
            // Two layers are in play: the Result fails when the text cannot be decoded, while the
            // optional inside it is empty for None. An empty one is bound as NULL, and COALESCE in
            // the update statement then keeps the stored outcome, so None cannot be used to clear
            // it.
            auto outcome = decode_optional_json_arg<json::Value>("outcome_json", outcome_json);
            if (!outcome) return fail(std::move(outcome.error()));
            return table_store_answer(engine::with_store<tasks::Store>(
                e.backend(), [&](auto& s) { return s.update_status(task_id, *status, *outcome); }));
          }),
      engine_method<kStorageCall>(
          "task_list",
          "task_list($self, filter_json, cursor_json, limit)\n--\n\n"
          "Cursor-paged listing of tasks, most recently updated first (ties by task_id, descending). filter_json "
          "is a TaskFilter ({} lists all), cursor_json None for the first page or the next_cursor of the previous "
          "one, limit 1..10000. Returns the JSON-encoded TaskListPage {\"items\", \"next_cursor\"}; next_cursor is "
          "present only on a full page. Added in 1.5.9.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            auto filter = decode_json_arg<tasks::TaskFilter>("TaskFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // Stays empty for the first page. Decoding settles only the JSON form of the cursor;
            // the rules for its version and for the range of limit are in check_list_arguments in
            // store.cpp.
            std::optional<tasks::TaskCursor> cursor;
            if (cursor_json) {
              auto c = decode_json_arg<tasks::TaskCursor>("TaskCursor", *cursor_json);
              if (!c) return fail(std::move(c.error()));
              cursor = std::move(*c);
            }
            // list_json already answers the finished page text, so unlike the other methods that
            // return a task there is no conversion step after the store call.
            return table_store_answer(engine::with_store<tasks::Store>(
                e.backend(), [&](auto& s) { return s.list_json(*filter, cursor, limit); }));
          }),
      engine_method<kStorageCall>(
          "task_get",
          "task_get($self, task_id)\n--\n\n"
          "Fetch one task by its id and return its JSON text, or None when no task has that id.",
          params(str_arg("task_id")),
          [](engine::Engine& e, std::string_view task_id) -> Result<std::optional<std::string>, PyErrRecord> {
            auto task = table_store_answer(engine::with_store<tasks::Store>(e.backend(), [&](auto& s) { return s.get(task_id); }));
            if (!task) return fail(std::move(task.error()));
            // The order of the tests matters: the Result is checked for an error first, then the
            // optional inside it, and only then is the task dereferenced. A missing row is a
            // normal answer and becomes None.
            if (!*task) return std::optional<std::string>{};
            return std::optional<std::string>(tasks::task_to_json(**task));
          }),
      engine_method<kStorageCall>(
          "task_delete",
          "task_delete($self, task_id)\n--\n\n"
          "Delete one task by its id, with its thoughts. Returns True when a row was deleted, False when none had "
          "that id; raises Conflict, deleting nothing, while another row still refers to the task or its thoughts.",
          params(str_arg("task_id")), [](engine::Engine& e, std::string_view task_id) -> Result<bool, PyErrRecord> {
            return table_store_answer(engine::with_store<tasks::Store>(e.backend(), [&](auto& s) { return s.remove(task_id); }));
          }),
  };
  return k;
}

// Receives the function and not the array, so the table itself comes into being only when
// task_methods is called.
const EngineMethodTables kRegistered{"tasks", "tasks", task_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Method and parameter names here are plain strings that must match those in task_methods; nothing
// in this code ties the two together at compile time. Only JSON texts are described:
// task_update_status has no returns entry because it answers a bool, and task_delete is absent
// because it takes a plain id and answers a bool.
void tasks_shapes(MethodShapes& s) {
  s.takes<tasks::Task>("task_upsert", "task_json")
      .returns<tasks::TaskUpsertOutcome>("task_upsert")
      .takes<tasks::Task>("task_try_claim_shared", "task_json")
      .returns<tasks::shapes::TaskClaimResult>("task_try_claim_shared")
      .takes<json::Value>("task_update_status", "outcome_json")
      .takes<tasks::TaskFilter>("task_list", "filter_json")
      .takes<tasks::TaskCursor>("task_list", "cursor_json")
      .returns<tasks::TaskListPage>("task_list")
      .returns<tasks::Task>("task_get");
}
}  // namespace
const EngineShapeTables kShapes{"tasks", tasks_shapes};

}  // namespace quarn::ffi
