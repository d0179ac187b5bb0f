// The backend-independent half of the scheduled tasks: argument rules, the encoding of the
// deferral history, and one Store<Dialect> member run through engine::with_dialect.
#include "scheduled_tasks/store.hpp"

#include "scheduled_tasks/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::scheduled_tasks {
namespace {

namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kScheduledTasks, std::move(message));
}

// The result has two layers: an error when encoding fails, and an empty optional when there is no
// history to encode.
Result<std::optional<std::string>, TableStoreError> encode_history(const std::optional<json::Value>& history) {
  return encode_json_column(domain::kScheduledTasks, history);
}

std::optional<json::Timestamp> cut(const std::optional<json::Timestamp>& t) {
  if (!t) return std::nullopt;
  return t->truncated_to_micros();
}

}  // namespace

// Validation, cutting and encoding all finish before a dialect is chosen, so refused input never
// reaches a backend.
Result<void, TableStoreError> upsert_scheduled_task(const engine::BackendDispatch& b, const ScheduledTask& task) {
  if (auto ok = validate_scheduled_task(task); !ok) return fail(std::move(ok.error()));
  // Cut on a copy, since the caller's task is const: a time ending in .1234567 s is stored as
  // .123456.
  const ScheduledTask t = truncated_to_micros(task);
  auto history = encode_history(t.deferral_history);
  if (!history) return fail(std::move(history.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::upsert(backend, t, *history); });
}

Result<std::vector<ScheduledTask>, TableStoreError> list_due_scheduled_tasks(const engine::BackendDispatch& b,
                                                                             std::string_view agent_occurrence_id,
                                                                             json::Timestamp now, std::int64_t limit) {
  if (agent_occurrence_id.empty()) return fail(invalid("agent_occurrence_id required"));
  // Both ends are inclusive: 1 and 10000 pass, 0 and 10001 are refused. The message spells the
  // bound out, so it has to change together with kMaxListLimit.
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  if (text_contains_nul(agent_occurrence_id)) return fail(invalid("agent_occurrence_id contains U+0000"));
  // Stored times are whole microseconds, so now is cut the same way: a task set for .1234569 is
  // stored as .123456 and is already due at .1234567.
  const json::Timestamp at = now.truncated_to_micros();
  return engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::due(backend, agent_occurrence_id, at, limit); });
}

Result<bool, TableStoreError> update_after_trigger(const engine::BackendDispatch& b, const TriggerUpdate& update) {
  if (update.task_id.empty()) return fail(invalid("task_id required"));
  if (update.deferral_count < 0) return fail(invalid("deferral_count must be >= 0"));
  if (text_contains_nul(update.task_id)) return fail(invalid("task_id contains U+0000"));
  if (update.deferral_history && json_contains_nul(*update.deferral_history)) {
    return fail(invalid("deferral_history contains U+0000"));
  }
  // The copy lets the times be cut without touching the caller's update. Its task_id is still a
  // view of the caller's bytes, which must stay alive until the call returns.
  TriggerUpdate u = update;
  u.last_triggered_at = u.last_triggered_at.truncated_to_micros();
  // No next time passes through as none, which clears the column.
  u.next_trigger_at = cut(u.next_trigger_at);
  // No history also stays none, but there it means that the stored history is kept.
  auto history = encode_history(u.deferral_history);
  if (!history) return fail(std::move(history.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::after_trigger(backend, u, *history); });
}

}  // namespace quarn::scheduled_tasks
