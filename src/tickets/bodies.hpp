// The members of Store<Dialect> (dialect.hpp), written once over the dialect's TicketSql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its TicketSql and then
// instantiates the Store. A TicketSql has:
//   Session, open(backend, op)     the store session of TableStoreError, mapped by the dialect's mapper
//   kSql...                        the statements; kOp... the step names that prefix their failures
//   decode(row), decode_assignee(row)   a stored row as a Ticket; the assign lookup's one column
//   time(t), json(text)            binders of a time and of a JSON text
//   Params, value(x), placeholder(n), kNoCondition   the pieces of the listing's run-time query
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/common/keyset_query.hpp"
#include "store/common/row_json.hpp"
#include "tickets/dialect.hpp"

namespace quarn::tickets {

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(Backend& b, const Ticket& t, const std::string& metadata) {
  using D = TicketSql<Dialect>;
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    auto n = s.exec(D::kOpUpsert, D::kSqlUpsert, std::string_view(t.ticket_id), std::string_view(t.sop),
                    std::string_view(t.ticket_type), as_sql_str(t.status), t.priority, std::string_view(t.email),
                    t.user_identifier, D::time(t.submitted_at), D::time(t.deadline), D::time(t.last_updated),
                    D::time(t.completed_at), D::json(metadata), t.notes, D::flag(t.automated), t.correlation_id,
                    std::string_view(t.agent_occurrence_id), D::time(t.created_at));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<Ticket>, TableStoreError> Store<Dialect>::get(Backend& b, std::string_view ticket_id) {
  using D = TicketSql<Dialect>;
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGet, D::kSqlGet, D::decode, ticket_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::assign(Backend& b, std::string_view ticket_id, std::string_view user,
                                                     TicketStatus status, json::Timestamp now) {
  using D = TicketSql<Dialect>;
  auto session = D::open(b, D::kOpAssignBegin);
  if (!session) return fail(std::move(session.error()));
  // The lookup locks the row (BEGIN IMMEDIATE on SQLite, FOR UPDATE on PostgreSQL), so a
  // concurrent assignment waits and then sees this one's assignee.
  return session->transaction(
      D::kOpAssignBegin, D::kOpAssignCommit, [&](typename D::Session& s) -> Result<bool, TableStoreError> {
        auto found = s.one(D::kOpAssignLookup, D::kSqlAssignLookup, D::decode_assignee, ticket_id);
        if (!found) return fail(std::move(found.error()));
        if (!*found) return false;
        if (**found && ***found == user) return true;
        auto n = s.exec(D::kOpAssignUpdate, D::kSqlAssignUpdate, user, as_sql_str(status), D::time(now), ticket_id);
        if (!n) return fail(std::move(n.error()));
        return *n > 0;
      });
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(Backend& b, std::string_view ticket_id,
                                                            TicketStatus status, json::Timestamp now,
                                                            std::optional<json::Timestamp> completed_at,
                                                            const std::optional<std::string>& notes) {
  using D = TicketSql<Dialect>;
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  const std::string_view word = as_sql_str(status);
  // One of four statements, so that each binds exactly the columns it sets.
  auto n = [&]() -> Result<std::int64_t, TableStoreError> {
    if (completed_at && notes) {
      return s->exec(D::kOpUpdateStatus, D::kSqlUpdateStatusCompletedNotes, ticket_id, word, D::time(now),
                     D::time(*completed_at), std::string_view(*notes));
    }
    if (completed_at) {
      return s->exec(D::kOpUpdateStatus, D::kSqlUpdateStatusCompleted, ticket_id, word, D::time(now),
                     D::time(*completed_at));
    }
    if (notes) {
      return s->exec(D::kOpUpdateStatus, D::kSqlUpdateStatusNotes, ticket_id, word, D::time(now),
                     std::string_view(*notes));
    }
    return s->exec(D::kOpUpdateStatus, D::kSqlUpdateStatus, ticket_id, word, D::time(now));
  }();
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<row_json::Listed, TableStoreError> Store<Dialect>::list_json(Backend& b, const TicketFilter& f,
                                                                       const std::optional<TicketCursor>& cursor,
                                                                       std::int64_t limit) {
  using D = TicketSql<Dialect>;
  store::KeysetQuery<D> q;
  if (f.sop) q.add("sop = ", std::string_view(*f.sop));
  if (f.ticket_type) q.add("ticket_type = ", std::string_view(*f.ticket_type));
  if (f.status) q.add("status = ", as_sql_str(*f.status));
  if (f.email) q.add("email = ", std::string_view(*f.email));
  if (f.agent_occurrence_id) q.add("agent_occurrence_id = ", std::string_view(*f.agent_occurrence_id));
  if (f.automated) q.add("automated = ", D::flag_value(*f.automated));
  if (f.deadline_before) q.add("deadline IS NOT NULL AND deadline <= ", f.deadline_before->truncated_to_micros());
  if (f.last_updated_after) q.add("last_updated >= ", f.last_updated_after->truncated_to_micros());
  if (f.last_updated_before) q.add("last_updated <= ", f.last_updated_before->truncated_to_micros());
  if (cursor) q.after("(last_updated, ticket_id)", cursor->last_ts.truncated_to_micros(), cursor->last_id);
  const std::string sql = q.sql(D::kListHead, "last_updated DESC, ticket_id DESC", limit);
  return row_json::page_rows_json<D>(b, D::kOpList, sql, static_cast<std::size_t>(limit), q.params);
}

}  // namespace quarn::tickets
