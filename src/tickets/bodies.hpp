// The members of Store<Dialect> (store.hpp), written once over the dialect's TicketSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its TicketSql and then instantiates the Store. A TicketSql has:
//   Session, open(backend, op)     the store session of TableStoreError, mapped by the dialect's mapper
//   kSql...                        the statements; kOp... the step names that prefix their failures
//   decode(row), decode_assignee(row)   a stored row as a Ticket; the assign lookup's one column
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
//   time(t), json(text)            binders of a time and of a JSON text
//   Params, value(x), placeholder(n), kNoCondition   the pieces of the listing's run-time query
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.hpp"
#include "store/common/columns.hpp"
#include "store/common/cursor.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/row_json.hpp"
#include "store/common/session.hpp"
#include "tickets/store.hpp"
#include "util/fmt.hpp"

namespace quarn::tickets {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct TicketSql;

namespace bodies {

namespace domain = errors::domain;

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kTickets, std::move(message));
}

inline Result<void, TableStoreError> require_id(std::string_view ticket_id) {
  return require_text(domain::kTickets, "ticket_id", ticket_id);
}

}  // namespace bodies

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(const Ticket& ticket) {
  using D = TicketSql<Dialect>;
  if (auto ok = validate_ticket(ticket); !ok) return fail(std::move(ok.error()));
  const Ticket t = truncated_to_micros(ticket);
  auto encoded = encode_json_column(bodies::domain::kTickets, std::optional<json::Value>(t.metadata));
  if (!encoded) return fail(std::move(encoded.error()));
  const std::string& metadata = **encoded;
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    auto n = s.exec(store::same_steps(D::kOpUpsert), D::kSqlUpsert, std::string_view(t.ticket_id),
                    std::string_view(t.sop), std::string_view(t.ticket_type), as_sql_str(t.status), t.priority,
                    std::string_view(t.email), t.user_identifier, D::time(t.submitted_at), D::time(t.deadline),
                    D::time(t.last_updated), D::time(t.completed_at), D::json(metadata), t.notes, D::flag(t.automated),
                    t.correlation_id, std::string_view(t.agent_occurrence_id), D::time(t.created_at));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<Ticket>, TableStoreError> Store<Dialect>::get(std::string_view ticket_id) {
  using D = TicketSql<Dialect>;
  if (auto ok = bodies::require_id(ticket_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpGet), D::kSqlGet, D::decode, ticket_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::assign(std::string_view ticket_id, std::string_view user,
                                                     std::optional<TicketStatus> status) {
  using D = TicketSql<Dialect>;
  if (auto ok = bodies::require_id(ticket_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = require_text(bodies::domain::kTickets, "user_identifier", user); !ok) return fail(std::move(ok.error()));
  const TicketStatus word = status.value_or(TicketStatus::Assigned);
  const json::Timestamp now = store::now_utc();
  auto session = D::open(b, D::kOpAssignBegin);
  if (!session) return fail(std::move(session.error()));
  // The lookup locks the row (BEGIN IMMEDIATE on SQLite, FOR UPDATE on PostgreSQL), so a
  // concurrent assignment waits and then sees this one's assignee.
  return session->transaction(
      D::kOpAssignBegin, D::kOpAssignCommit, [&](typename D::Session& s) -> Result<bool, TableStoreError> {
        auto found = s.one(store::same_steps(D::kOpAssignLookup), D::kSqlAssignLookup, D::decode_assignee, ticket_id);
        if (!found) return fail(std::move(found.error()));
        if (!*found) return false;
        if (**found && ***found == user) return true;
        auto n = s.exec(store::same_steps(D::kOpAssignUpdate), D::kSqlAssignUpdate, user, as_sql_str(word),
                        D::time(now), ticket_id);
        if (!n) return fail(std::move(n.error()));
        return *n > 0;
      });
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(std::string_view ticket_id, TicketStatus status,
                                                            std::optional<json::Timestamp> completed_at,
                                                            const std::optional<std::string>& notes) {
  using D = TicketSql<Dialect>;
  if (auto ok = bodies::require_id(ticket_id); !ok) return fail(std::move(ok.error()));
  if (notes && text_contains_nul(*notes)) return fail(bodies::invalid("notes contains U+0000"));
  if (completed_at) completed_at = completed_at->truncated_to_micros();
  const json::Timestamp now = store::now_utc();
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  const std::string_view word = as_sql_str(status);
  // One of four statements, so that each binds exactly the columns it sets.
  auto n = [&]() -> Result<std::int64_t, TableStoreError> {
    if (completed_at && notes) {
      return s->exec(store::same_steps(D::kOpUpdateStatus), D::kSqlUpdateStatusCompletedNotes, ticket_id, word,
                     D::time(now), D::time(*completed_at), std::string_view(*notes));
    }
    if (completed_at) {
      return s->exec(store::same_steps(D::kOpUpdateStatus), D::kSqlUpdateStatusCompleted, ticket_id, word, D::time(now),
                     D::time(*completed_at));
    }
    if (notes) {
      return s->exec(store::same_steps(D::kOpUpdateStatus), D::kSqlUpdateStatusNotes, ticket_id, word, D::time(now),
                     std::string_view(*notes));
    }
    return s->exec(store::same_steps(D::kOpUpdateStatus), D::kSqlUpdateStatus, ticket_id, word, D::time(now));
  }();
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

// The listing's rows are written as JSON as they are read (D::append_row_json, the page writer of
// the row description), then closed as the page.
template <class Dialect>
Result<std::string, TableStoreError> Store<Dialect>::list_json(const TicketFilter& f,
                                                               const std::optional<TicketCursor>& cursor,
                                                               std::int64_t limit) {
  using D = TicketSql<Dialect>;
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(bodies::invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  if (cursor && cursor->version != "v1") {
    return fail(bodies::invalid(fmt::fill("TicketCursor version {} unsupported", cursor->version)));
  }
  // Bound texts cannot carry U+0000 on PostgreSQL; refused alike on both backends.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(f.sop) || has_nul(f.ticket_type) || has_nul(f.email) || has_nul(f.agent_occurrence_id) ||
      (cursor && text_contains_nul(cursor->last_id))) {
    return fail(bodies::invalid("ticket listing argument contains U+0000"));
  }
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
  auto listed = row_json::page_rows_json<D>(b, D::kOpList, sql, static_cast<std::size_t>(limit), q.params);
  if (!listed) return fail(std::move(listed.error()));
  return row_json::page_text<TicketCursor>(std::move(*listed), limit);
}

}  // namespace quarn::tickets
