// Engine methods of the scheduled tasks.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "json/time.hpp"
#include "scheduled_tasks/scheduled_task.hpp"
#include "scheduled_tasks/store.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

// A strict RFC 3339 argument (an offset required, nothing after it); its failure is ValueError
// "<name> parse: <reason>". An instant outside the years 0000-9999 once in UTC is out of range: it
// could be stored but not read back.
Result<json::Timestamp, PyErrRecord> time_arg(std::string_view name, std::string_view text) {
  // The error text is joined after the argument's own name, so a caller that passes two times, as
  // the after-trigger method does, can tell which one failed.
  auto t = parse_rfc3339_exact(text);
  if (!t) return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat(name, " parse: ", t.error())));
  // Nothing is rounded here: the nanoseconds go on as parsed, and the store cuts them to
  // microseconds before it binds them, so 1234 ns becomes 1000 ns there.
  return json::Timestamp{t->seconds.time_since_epoch().count(), t->nanos};
}

}  // namespace

std::span<const MethodDef> scheduled_task_methods() {
  // Static because the returned span only points at this array; a plain local would leave the
  // caller with a dangling view. It is built once, on the first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "scheduled_task_upsert",
          "scheduled_task_upsert($self, task_json)\n--\n\n"
          "Store one scheduled task given as the JSON text of a ScheduledTask: a new id is inserted, a stored one "
          "has every column but id and created_at (the first write's) overwritten, absent fields included. Its "
          "origin_thought_id must name a stored thought (else Conflict, nothing written). Returns None. The engine "
          "never fires scheduled tasks: schedule_cron is kept as given and callers list the due ones themselves.",
          params(str_arg("task_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Decoding comes before the store is opened, so text that does not decode touches no
            // table. The rules on field values are checked later, by the store's upsert.
            auto task = decode_json_arg<scheduled_tasks::ScheduledTask>("ScheduledTask", text);
            if (!task) return fail(std::move(task.error()));
            // The lambda takes auto& because with_store may hand it the SQLite or the PostgreSQL
            // store, and the body must compile for both.
            return table_store_answer(
                engine::with_store<scheduled_tasks::Store>(e.backend(), [&](auto& s) { return s.upsert(*task); }));
          }),
      engine_method<kStorageCall>(
          "scheduled_task_list_due",
          "scheduled_task_list_due($self, agent_occurrence_id, now_iso, limit)\n--\n\n"
          "Return the JSON array of the occurrence's pending and active scheduled tasks whose next_trigger_at is at "
          "or before now_iso (an RFC 3339 time with an offset), earliest first (ties by id), at most limit "
          "(1..10000). Reads only: a returned task stays due until scheduled_task_update_after_trigger moves it on.",
          params(str_arg("agent_occurrence_id"), str_arg("now_iso"), int_arg("limit")),
          [](engine::Engine& e, std::string_view occurrence, std::string_view now_iso,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // The time is parsed first, so a bad now_iso is reported even when the limit or the
            // occurrence is bad too; those two are checked inside due. A limit of 0, for example,
            // passes through here and is refused there.
            auto now = time_arg("now_iso", now_iso);
            if (!now) return fail(std::move(now.error()));
            auto tasks = table_store_answer(engine::with_store<scheduled_tasks::Store>(
                e.backend(), [&](auto& s) { return s.due(occurrence, *now, limit); }));
            if (!tasks) return fail(std::move(tasks.error()));
            return scheduled_tasks::scheduled_task_list_to_json(*tasks);
          }),
      engine_method<kStorageCall>(
          "scheduled_task_update_after_trigger",
          "scheduled_task_update_after_trigger($self, task_id, last_triggered_at_iso, next_trigger_at_iso, "
          "deferral_count, deferral_history_json=None, new_status=None)\n--\n\n"
          "Record a firing of a scheduled task: last_triggered_at, next_trigger_at (None clears it, taking the task "
          "out of the due listing) and deferral_count (the new count, not an increment) are written; the deferral "
          "history (a JSON text) and the status (pending, active, complete or failed, any letter case) only when "
          "given. No transition rule is enforced. Returns True when the task exists, False otherwise.",
          params(str_arg("task_id"), str_arg("last_triggered_at_iso"), nullable_str_arg("next_trigger_at_iso"),
                 int_arg<std::int32_t>("deferral_count"), opt_str_arg("deferral_history_json"),
                 opt_str_arg("new_status")),
          [](engine::Engine& e, std::string_view task_id, std::string_view last_iso,
             std::optional<std::string_view> next_iso, std::int32_t deferral_count,
             std::optional<std::string_view> history_json,
             std::optional<std::string_view> new_status) -> Result<bool, PyErrRecord> {
            // The update is filled completely before the store is called, so a failure in any
            // argument returns with nothing written.
            scheduled_tasks::TriggerUpdate u;
            u.task_id = task_id;
            // Passed on unchecked: after_trigger refuses a negative count.
            u.deferral_count = deferral_count;
            auto last = time_arg("last_triggered_at_iso", last_iso);
            if (!last) return fail(std::move(last.error()));
            u.last_triggered_at = *last;
            // Left empty when None, yet still bound as one of the statement's four fixed
            // parameters, which is how the stored time gets cleared.
            if (next_iso) {
              auto next = time_arg("next_trigger_at_iso", *next_iso);
              if (!next) return fail(std::move(next.error()));
              u.next_trigger_at = *next;
            }
            // Unlike the next time, an absent history adds nothing to the SET list and the column
            // keeps its value. When given it is parameter 5, and a status then becomes 6; without
            // it the status is 5.
            if (history_json) {
              auto v = decode_json_arg<json::Value>("deferral_history_json", *history_json);
              if (!v) return fail(std::move(v.error()));
              u.deferral_history = std::move(*v);
            }
            if (new_status) {
              u.new_status = scheduled_tasks::parse_status_any_case(*new_status);
              // An empty new_status means "leave the status alone" to after_trigger, so an unknown
              // word must fail here; otherwise a misspelt status would be dropped silently while
              // the rest was written.
              if (!u.new_status) {
                return fail(PyErrRecord::make(PyExc::ValueError,
                                              fmt::concat("unknown ScheduledTaskStatus: ", *new_status)));
              }
            }
            // An id that matches no row is not an error: the statement changes 0 rows and the
            // answer is False.
            return table_store_answer(
                engine::with_store<scheduled_tasks::Store>(e.backend(), [&](auto& s) { return s.after_trigger(u); }));
          }),
  };
  return k;
}

// A const at namespace scope is local to its source file, so other files can define the same name
// without a clash.
const EngineMethodTables kRegistered{"scheduled_tasks", "occurrences, sequences, locks and scheduled tasks",
                                     scheduled_task_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method and argument names are plain strings that must match the table above, and the types
// those its lambdas decode and encode. Only JSON texts are listed: times, the status and the bool
// answer are not.
void scheduled_tasks_shapes(MethodShapes& s) {
  s.takes<scheduled_tasks::ScheduledTask>("scheduled_task_upsert", "task_json")
      .takes<json::Value>("scheduled_task_update_after_trigger", "deferral_history_json")
      .returns<std::vector<scheduled_tasks::ScheduledTask>>("scheduled_task_list_due");
}
}  // namespace
const EngineShapeTables kShapes{"scheduled_tasks", scheduled_tasks_shapes};

}  // namespace quarn::ffi
