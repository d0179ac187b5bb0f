// The members of Store<Dialect> (store.hpp), written once over the dialect's ThoughtSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its ThoughtSql and then instantiates the Store. A ThoughtSql has its
// session (open), statements (kSql...), step names (kOp...), row decoder (decode) and row writer
// (append_row_json) (both given by store::rows::SqliteRowsOf / PgRowsOf from the row's description
// and read order), binders (time, json), the upsert's transaction scope (upsert_scope) and the
// listing's pieces (Params, value, placeholder, kNoCondition).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/common/columns.hpp"
#include "store/common/cursor.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/row_json.hpp"
#include "store/common/session.hpp"
#include "thoughts/store.hpp"
#include "util/fmt.hpp"

namespace quarn::thoughts {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct ThoughtSql;

namespace bodies {

namespace domain = errors::domain;

// The JSON columns of a thought as compact text (absent stays NULL).
struct EncodedJson {
  // upsert fills this struct by position as context, ponder_notes, final_action. All three members
  // have the same type, so changing their order here without changing it there still compiles and
  // puts each text in the wrong column.
  std::optional<std::string> context;
  std::optional<std::string> ponder_notes;
  std::optional<std::string> final_action;
};

// Shared by the members that take an id, which call it before they open a session, so a refused id
// costs no database work. The emptiness test comes first and has its own message; the view carries
// its length, so an id with U+0000 in the middle is seen whole and refused by the second test.
inline Result<void, TableStoreError> require_id(std::string_view id) {
  if (id.empty()) return fail(TableStoreError::invalid_argument(domain::kThoughts, "thought_id required"));
  if (text_contains_nul(id)) {
    return fail(TableStoreError::invalid_argument(domain::kThoughts, "thought_id contains U+0000"));
  }
  return {};
}

// list and list_json both start here, so they refuse the same input with the same text. The first
// failure wins, in the order limit, cursor version, U+0000.
inline Result<void, TableStoreError> check_list_arguments(const ThoughtFilter& filter,
                                                          const std::optional<ThoughtCursor>& cursor,
                                                          std::int64_t limit) {
  // Both ends are allowed: 1 and 10000 pass, 0 and 10001 are refused. Later steps lean on the
  // lower bound: list_json casts the limit to an unsigned size, and list reads the last row of a
  // full page.
  if (limit < 1 || limit > 10000) {
    return fail(TableStoreError::invalid_argument(domain::kThoughts,
                                                  fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  // No cursor means the first page. The accepted version is the one list writes into next_cursor,
  // so a change to the cursor's form has to change both places together.
  if (cursor && cursor->version != "v1") {
    return fail(TableStoreError::invalid_argument(
        domain::kThoughts, fmt::fill("ThoughtCursor version {} unsupported", cursor->version)));
  }
  // Bound texts cannot carry U+0000 on PostgreSQL; refused alike on both backends.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  // Only the free texts are tested; status and the time bounds cannot carry a U+0000. The cursor's
  // version needs no test either, since it has already been compared equal to "v1".
  if (has_nul(filter.source_task_id) || has_nul(filter.agent_occurrence_id) || has_nul(filter.parent_thought_id) ||
      (cursor && text_contains_nul(cursor->last_id))) {
    return fail(TableStoreError::invalid_argument(domain::kThoughts, "thought listing argument contains U+0000"));
  }
  return {};
}

// The listing's statement and its arguments.
template <class D>
struct ListQuery {
  // The text and its arguments belong together: the placeholders in sql are filled from params, so
  // neither may be changed or reordered alone.
  std::string sql;
  typename D::Params params;
};

// Builds the one statement behind both list and list_json, which keeps their rows and order the
// same. A filter field that is absent adds no condition. The filter and cursor texts are passed as
// views, and both callers keep their owners alive until the query has run.
template <class D>
ListQuery<D> list_query(const ThoughtFilter& f, const std::optional<ThoughtCursor>& cursor, std::int64_t limit) {
  store::KeysetQuery<D> q;
  if (f.source_task_id) q.add("source_task_id = ", std::string_view(*f.source_task_id));
  if (f.status) q.add("status = ", thought_status_text(*f.status));
  if (f.agent_occurrence_id) q.add("agent_occurrence_id = ", std::string_view(*f.agent_occurrence_id));
  if (f.parent_thought_id) q.add("parent_thought_id = ", std::string_view(*f.parent_thought_id));
  // The updated_at range includes both ends, so equal bounds still match rows of exactly that
  // time. The created_at range below is half-open: created_after 10:00 with created_before 11:00
  // takes a row created at 10:00 and leaves out one created at 11:00, so adjoining ranges share no
  // row.
  if (f.updated_after) q.add("updated_at >= ", *f.updated_after);
  if (f.updated_before) q.add("updated_at <= ", *f.updated_before);
  if (f.created_before) q.add("created_at < ", *f.created_before);
  if (f.created_after) q.add("created_at >= ", *f.created_after);
  // The pair compared here has to name the same columns, in the same order, as the ORDER BY below.
  // thought_id settles ties: if "b" and "a" were both updated at 12:00 and a page ended at "b",
  // the time alone could not tell that "a" is still to come.
  if (cursor) q.after("(updated_at, thought_id)", cursor->last_ts, std::string_view(cursor->last_id));
  // The text is built while q is still whole; its params are moved out only afterwards.
  std::string sql = q.sql(D::kListHead, "updated_at DESC, thought_id DESC", limit);
  return ListQuery<D>{std::move(sql), std::move(q.params)};
}

}  // namespace bodies

// Validates, normalises and encodes the thought first and opens the session last, so a thought
// that is refused or cannot be encoded never starts a transaction.
template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(const Thought& thought) {
  using D = ThoughtSql<Dialect>;
  if (auto ok = validate_thought(thought); !ok) return fail(std::move(ok.error()));
  // The argument is const, so the times are cut on a copy. The caller's object keeps its finer
  // times and can therefore differ from the stored row.
  Thought t = thought;
  // PostgreSQL timestamps hold microseconds; cutting here gives both backends the same value. A
  // time ending in .123456789 s is bound as .123456 s.
  t.created_at = t.created_at.truncated_to_micros();
  t.updated_at = t.updated_at.truncated_to_micros();
  auto context = encode_json_column(bodies::domain::kThoughts, t.context);
  if (!context) return fail(std::move(context.error()));
  auto ponder = encode_json_column(bodies::domain::kThoughts, t.ponder_notes);
  if (!ponder) return fail(std::move(ponder.error()));
  auto final_action = encode_json_column(bodies::domain::kThoughts, t.final_action);
  if (!final_action) return fail(std::move(final_action.error()));
  // The order follows the members of EncodedJson. j and t are captured by reference in the lambda
  // below, so upsert_scope has to run it before this function returns.
  const bodies::EncodedJson j{std::move(*context), std::move(*ponder), std::move(*final_action)};
  // Opening is named by the begin step and the statement by the insert step, which keeps the two
  // apart in an error.
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    // The fifteen values follow the order of THOUGHT_COLUMNS, with thought_depth between the
    // context and ponder_notes texts. A new column needs its value at the matching place here.
    // Times and JSON go through the dialect's binders because the backends take them differently.
    auto n = s.exec(store::same_steps(D::kOpUpsertInsert), D::kSqlUpsert, std::string_view(t.thought_id),
                    std::string_view(t.source_task_id), t.channel_id, std::string_view(t.thought_type),
                    thought_status_text(t.status), D::time(t.created_at), D::time(t.updated_at), t.round_number,
                    std::string_view(t.content), D::json(j.context), t.thought_depth, D::json(j.ponder_notes),
                    t.parent_thought_id, D::json(j.final_action), std::string_view(t.agent_occurrence_id));
    // The error is returned to upsert_scope, which holds the transaction, and not straight to the
    // caller. The row count is dropped, so the answer does not tell an insert from an update.
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

// The id is checked before the session opens. Opening and reading both use the kOpGet step name,
// and D::decode turns the row into a Thought.
template <class Dialect>
Result<std::optional<Thought>, TableStoreError> Store<Dialect>::get(std::string_view id) {
  using D = ThoughtSql<Dialect>;
  if (auto ok = bodies::require_id(id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpGet), D::kSqlGet, D::decode, id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::remove(std::string_view id) {
  using D = ThoughtSql<Dialect>;
  if (auto ok = bodies::require_id(id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpDelete);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpDelete), D::kSqlDelete, id);
  if (!n) return fail(std::move(n.error()));
  // An id that matches no row is not an error: the answer is false, so a second remove of the same
  // id succeeds with false.
  return *n > 0;
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(std::string_view id, ThoughtStatus status,
                                                            const std::optional<json::Value>& final_action) {
  using D = ThoughtSql<Dialect>;
  if (auto ok = bodies::require_id(id); !ok) return fail(std::move(ok.error()));
  // Tested on the value and not on the encoded text: JSON writes U+0000 inside a string as an
  // escape, so a search for a zero byte after encoding would miss it.
  if (final_action && json_contains_nul(*final_action)) {
    return fail(TableStoreError::invalid_argument(bodies::domain::kThoughts, "final_action contains U+0000"));
  }
  auto encoded = encode_json_column(bodies::domain::kThoughts, final_action);
  if (!encoded) return fail(std::move(encoded.error()));
  // The time comes from this process, not from the database, and is taken before the session
  // opens, so it marks the call and not the moment the row is written.
  const json::Timestamp now = store::now_utc();
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  // Arguments are bound as status, time, final_action, id, and kSqlUpdateStatus of each dialect
  // has to expect that order. An absent final_action is bound as NULL.
  auto n = s->exec(store::same_steps(D::kOpUpdateStatus), D::kSqlUpdateStatus, thought_status_text(status),
                   D::time(now), D::json(*encoded), id);
  if (!n) return fail(std::move(n.error()));
  // False means that no row was changed, as when the id is unknown; database failures have already
  // returned as errors.
  return *n > 0;
}

template <class Dialect>
Result<ThoughtListPage, TableStoreError> Store<Dialect>::list(const ThoughtFilter& f,
                                                              const std::optional<ThoughtCursor>& cursor,
                                                              std::int64_t limit) {
  using D = ThoughtSql<Dialect>;
  if (auto ok = bodies::check_list_arguments(f, cursor, limit); !ok) return fail(std::move(ok.error()));
  const bodies::ListQuery<D> q = bodies::list_query<D>(f, cursor, limit);
  // The listing has a set of step names; a failure to open is reported under the first of them.
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  auto rows = s->all(D::kOpList, q.sql, D::decode, q.params);
  if (!rows) return fail(std::move(rows.error()));
  ThoughtListPage page;
  page.items = std::move(*rows);
  // Only a full page gets a cursor; a shorter one ends the listing. As limit is at least 1, a full
  // page has a last row to read.
  if (page_is_full(page.items.size(), limit)) {
    const Thought& last = page.items.back();
    // The cursor takes the two sort columns of the last row, the same pair list_query compares
    // against, so the next call goes on right behind it.
    page.next_cursor = ThoughtCursor{"v1", last.updated_at, last.thought_id};
  }
  return page;
}

// The same listing with its rows written as JSON as they are read (D::append_row_json, the page
// writer of the row description), closed as the page.
template <class Dialect>
Result<std::string, TableStoreError> Store<Dialect>::list_json(const ThoughtFilter& f,
                                                               const std::optional<ThoughtCursor>& cursor,
                                                               std::int64_t limit) {
  using D = ThoughtSql<Dialect>;
  // Same checks and same query builder as list; only the way the rows are read differs, so a
  // change to either shared helper reaches both forms.
  if (auto ok = bodies::check_list_arguments(f, cursor, limit); !ok) return fail(std::move(ok.error()));
  const bodies::ListQuery<D> q = bodies::list_query<D>(f, cursor, limit);
  // The cast cannot wrap, because the check above has refused limits below 1. No session is opened
  // here: the helper is given the backend itself.
  auto listed = row_json::page_rows_json<D>(b, D::kOpList, q.sql, static_cast<std::size_t>(limit), q.params);
  if (!listed) return fail(std::move(listed.error()));
  return row_json::page_text<ThoughtCursor>(std::move(*listed), limit);
}

// Runs the dialect's fixed descendants statement and decodes its rows in the order it gives them.
// There is no limit or cursor, so the whole result is held in memory at once.
template <class Dialect>
Result<std::vector<Thought>, TableStoreError> Store<Dialect>::descendants(std::string_view id) {
  using D = ThoughtSql<Dialect>;
  if (auto ok = bodies::require_id(id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, store::first_step(D::kOpDescendants));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpDescendants, D::kSqlDescendants, D::decode, id);
}

template <class Dialect>
Result<std::string, TableStoreError> Store<Dialect>::descendants_json(std::string_view id) {
  using D = ThoughtSql<Dialect>;
  if (auto ok = bodies::require_id(id); !ok) return fail(std::move(ok.error()));
  // Uses the same statement and step names as descendants, so both answer the same rows.
  auto listed = row_json::rows_json<D>(b, D::kOpDescendants, D::kSqlDescendants, 256, id);
  if (!listed) return fail(std::move(listed.error()));
  // Only the items text is returned, with no page or cursor around it as in list_json. The
  // explicit move matters: a member of a local is not moved by itself on return, and the text
  // would be copied.
  return std::move(listed->items);
}

}  // namespace quarn::thoughts
