// The members of Store<Dialect> (dialect.hpp), written once over the dialect's ScheduledTaskSql
// (`D` below). Included by the dialect files alone. A ScheduledTaskSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   upsert_scope(s, fn)          the upsert's transaction (SQLite BEGIN IMMEDIATE) or none
//   time(t), json(text)          binders of an instant and of an optional JSON text
//   Params, value(x), placeholder(n)   the pieces of the trigger update's run-time statement
//   decode(row)                  one stored row as a ScheduledTask
#pragma once

#include <string>

#include "scheduled_tasks/dialect.hpp"

namespace quarn::scheduled_tasks {

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(Backend& b, const ScheduledTask& t,
                                                     const std::optional<std::string>& history) {
  using D = ScheduledTaskSql<Dialect>;
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    auto n = s.exec(D::kOpUpsert, D::kSqlUpsert, std::string_view(t.id), std::string_view(t.name),
                    std::string_view(t.goal_description), table_word(t.status), D::time(t.defer_until),
                    t.schedule_cron, std::string_view(t.trigger_prompt), std::string_view(t.origin_thought_id),
                    D::time(t.created_at), D::time(t.last_triggered_at), D::time(t.next_trigger_at), t.deferral_count,
                    D::json(history), t.created_by_agent, std::string_view(t.agent_occurrence_id));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::vector<ScheduledTask>, TableStoreError> Store<Dialect>::due(Backend& b,
                                                                        std::string_view agent_occurrence_id,
                                                                        json::Timestamp now, std::int64_t limit) {
  using D = ScheduledTaskSql<Dialect>;
  auto s = D::open(b, D::kOpDue);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpDue, D::kSqlDue, D::decode, agent_occurrence_id, D::time(now), limit);
}

// The SET list holds the fixed pieces, then the history and the status when given, each numbered
// after the parameters before it: the four statements differ in constant text only.
template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::after_trigger(Backend& b, const TriggerUpdate& u,
                                                            const std::optional<std::string>& history) {
  using D = ScheduledTaskSql<Dialect>;
  typename D::Params params{D::value(u.task_id), D::value(u.last_triggered_at), D::value(u.next_trigger_at),
                            D::value(u.deferral_count)};
  std::string sql(D::kTriggerHead);
  if (history) {
    params.push_back(D::json_value(*history));
    sql.append(", deferral_history = ").append(D::placeholder(params.size()));
  }
  if (u.new_status) {
    params.push_back(D::value(table_word(*u.new_status)));
    sql.append(", status = ").append(D::placeholder(params.size()));
  }
  sql.append(D::kTriggerTail);
  auto s = D::open(b, D::kOpTrigger);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpTrigger, sql, params);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace quarn::scheduled_tasks
