// The members of Store<Dialect> (store.hpp), written once over the dialect's ScheduledTaskSql
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its ScheduledTaskSql and then instantiates the Store. A
// ScheduledTaskSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   upsert_scope(s, fn)          the upsert's transaction (SQLite BEGIN IMMEDIATE) or none
//   time(t), json(text)          binders of an instant and of an optional JSON text
//   Params, value(x), placeholder(n)   the pieces of the trigger update's run-time statement
//   decode(row)                  one stored row as a ScheduledTask
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "scheduled_tasks/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::scheduled_tasks {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct ScheduledTaskSql;

namespace bodies {

namespace domain = errors::domain;

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kScheduledTasks, std::move(message));
}

// The deferral history's compact text, none for SQL NULL. Like every JSON text of these stores it
// writes an exponent as "e" with its sign, so both backends hold and answer the same text.
inline Result<std::optional<std::string>, TableStoreError> encode_history(const std::optional<json::Value>& history) {
  return encode_json_column(domain::kScheduledTasks, history, json::NumberText::SignedExponent);
}

inline std::optional<json::Timestamp> cut(const std::optional<json::Timestamp>& t) {
  if (!t) return std::nullopt;
  return t->truncated_to_micros();
}

}  // namespace bodies

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(const ScheduledTask& task) {
  using D = ScheduledTaskSql<Dialect>;
  if (auto ok = validate_scheduled_task(task); !ok) return fail(std::move(ok.error()));
  const ScheduledTask t = truncated_to_micros(task);
  auto history = bodies::encode_history(t.deferral_history);
  if (!history) return fail(std::move(history.error()));
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    auto n = s.exec(store::same_steps(D::kOpUpsert), D::kSqlUpsert, std::string_view(t.id), std::string_view(t.name),
                    std::string_view(t.goal_description), table_word(t.status), D::time(t.defer_until), t.schedule_cron,
                    std::string_view(t.trigger_prompt), std::string_view(t.origin_thought_id), D::time(t.created_at),
                    D::time(t.last_triggered_at), D::time(t.next_trigger_at), t.deferral_count, D::json(*history),
                    t.created_by_agent, std::string_view(t.agent_occurrence_id));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::vector<ScheduledTask>, TableStoreError> Store<Dialect>::due(std::string_view agent_occurrence_id,
                                                                        json::Timestamp now, std::int64_t limit) {
  using D = ScheduledTaskSql<Dialect>;
  if (agent_occurrence_id.empty()) return fail(bodies::invalid("agent_occurrence_id required"));
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(bodies::invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  if (text_contains_nul(agent_occurrence_id)) return fail(bodies::invalid("agent_occurrence_id contains U+0000"));
  const json::Timestamp at = now.truncated_to_micros();
  auto s = D::open(b, store::first_step(D::kOpDue));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpDue, D::kSqlDue, D::decode, agent_occurrence_id, D::time(at), limit);
}

// The SET list holds the fixed pieces, then the history and the status when given, each numbered
// after the parameters before it: the four statements differ in constant text only.
template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::after_trigger(const TriggerUpdate& update) {
  using D = ScheduledTaskSql<Dialect>;
  if (update.task_id.empty()) return fail(bodies::invalid("task_id required"));
  if (update.deferral_count < 0) return fail(bodies::invalid("deferral_count must be >= 0"));
  if (text_contains_nul(update.task_id)) return fail(bodies::invalid("task_id contains U+0000"));
  if (update.deferral_history && json_contains_nul(*update.deferral_history)) {
    return fail(bodies::invalid("deferral_history contains U+0000"));
  }
  const json::Timestamp last = update.last_triggered_at.truncated_to_micros();
  const std::optional<json::Timestamp> next = bodies::cut(update.next_trigger_at);
  auto history = bodies::encode_history(update.deferral_history);
  if (!history) return fail(std::move(history.error()));
  typename D::Params params{D::value(update.task_id), D::value(last), D::value(next), D::value(update.deferral_count)};
  std::string sql(D::kTriggerHead);
  if (*history) {
    params.push_back(D::json_value(**history));
    sql.append(", deferral_history = ").append(D::placeholder(params.size()));
  }
  if (update.new_status) {
    params.push_back(D::value(table_word(*update.new_status)));
    sql.append(", status = ").append(D::placeholder(params.size()));
  }
  sql.append(D::kTriggerTail);
  auto s = D::open(b, D::kOpTrigger);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpTrigger), sql, params);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace quarn::scheduled_tasks
