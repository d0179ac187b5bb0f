// The members of Store<Dialect> (store.hpp), written once over the dialect's ReadSql<Dialect> (`D`
// below): each refuses what it must, resolves the caller's scope, checks its arguments, then runs
// its statements. Included by the dialect files alone, each of which defines its ReadSql and then
// instantiates the Store. A ReadSql has:
//   Session, open(backend, op)        the read's session of ReadError (SQLite: the connection's
//                                     lock, held from the first statement to the last; PostgreSQL:
//                                     one pooled client in a single attempt)
//   PageSession, open_page(backend)   the same of StoreError, for the unscoped event page
//   kOp...                            the step names that prefix the failures
//   where(filter, scope)              the filter and the scope condition as one WHERE (filter.hpp)
//   bind_scope(scope, already_bound)  the scope condition alone, numbered after the bound values
//   text(s), time(t), integer(n)      the binders of the listing's cursor and limit
//   placeholder(n), kBytewise         the n-th parameter's mark; what makes a trace id compare bytewise
//   count_rows_sql, count_events_sql(by_agent, where)   the count over the per-trace rows or the events
//   row_walk_keys, event_walk_keys(by_agent, where)     the page's key walk over either, without its
//                                     cursor, order and limit (by_agent: the filter names an agent)
//   page_sql(where, keys)             the page's summaries of the keys the walk chose
//   summary_sql(scope), events_sql(scope), llm_calls_sql(scope)   one trace's three reads
//   kSqlPage, kSqlPageByAgent         the event page, of every agent or of one
//   count_row, summary_rows(), event_rows(), llm_call_rows(), page_rows()   the row decoders
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reads/filter.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::reads {

// A dialect's statements, step names, binders and row decoders; specialised in its dialect file.
template <class Dialect>
struct ReadSql;

namespace bodies {

using errors::ReadError;
using Scope = std::optional<CallerScope>;

// Where the summary page finds its traces' places: the per-trace rows, or the events when a time
// window may cut a trace's first events off.
enum class Walk { Rows, Events };

inline Walk walk_of(const TraceFilter& f) { return f.time_window ? Walk::Events : Walk::Rows; }

// The walked row's time and trace id, the page's order (newest first, ties by id).
struct WalkOrder {
  std::string_view at;
  std::string_view id;
};

inline WalkOrder order_of(Walk walk) {
  if (walk == Walk::Rows) return {"r.started_at", "r.trace_id"};
  return {"e.ts", "e.trace_id"};
}

template <class T>
Result<T, ReadFailure> lift(Result<T, ReadError> r) {
  if (!r) return fail(ReadFailure(std::move(r.error())));
  return std::move(*r);
}

// PostgreSQL cannot bind U+0000; both backends refuse such a text alike.
inline std::optional<ReadError> refuse_nul(std::string_view what, std::string_view text) {
  if (!text_contains_nul(text)) return std::nullopt;
  return ReadError::invalid_argument(std::string(what) + " must not contain U+0000");
}

inline std::optional<ReadError> check_filter(const TraceFilter& f) {
  if (trace_filter_has_nul(f)) return ReadError::invalid_argument("filter texts must not contain U+0000");
  return std::nullopt;
}

inline std::optional<ReadError> check_page(const TraceFilter& filter, const std::optional<PageCursor>& cursor,
                                           std::int64_t limit) {
  if (limit < 1 || limit > kMaxListLimit)
    return ReadError::invalid_argument("limit must be in 1..=10000, got " + std::to_string(limit));
  if (cursor && !is_cursor_v1(*cursor))
    return ReadError::invalid_cursor("cursor version " + cursor->version + " not supported (expected v1)");
  if (cursor) {
    if (auto refused = refuse_nul("cursor last_trace_id", cursor->last_id)) return refused;
  }
  return check_filter(filter);
}

// The caller's scope, after the key itself was refused when it holds U+0000; the read's own
// checks come after it (`check`, answering the first refusal or nothing).
template <class Check>
Result<Scope, ReadFailure> admitted(federation::FederationDirectory& directory, std::optional<std::string_view> caller,
                                    Check check) {
  if (caller) {
    if (auto refused = refuse_nul("caller_occurrence_key_id", *caller)) return fail(ReadFailure(std::move(*refused)));
  }
  auto scope = resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  if (std::optional<ReadError> refused = check()) return fail(ReadFailure(std::move(*refused)));
  return std::move(*scope);
}

// The trace id at the first placeholder and the scope's values after it.
template <class D>
auto trace_params(std::string_view trace_id, const ScopeCondition& scope) {
  decltype(typename D::Where{}.params) params;
  params.reserve(1 + scope.params.size());
  params.push_back(D::text(trace_id));
  append_scope_params(params, scope);
  return params;
}

QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the page's key text built by append
// The summary page: its trace ids are chosen first, in index order, then only their events are
// aggregated. A trace's place in the order is its first visible matching event (earliest ts).
// Without a time window that event is the first event of its earliest per-trace row that the
// filter and the scope let through (every event of a row shares the columns they test), so the
// walk reads the per-trace rows newest first and keeps a row when its trace has no earlier matching
// row (ties by row id): about one row per listed trace, however the traces overlap in time. A
// window may cut a trace's earliest events off, so there its place is found among its events:
// walking them newest first and keeping those with no earlier matching event of their trace (ties
// by event_id) yields each trace once, at MIN(ts). Every part carries the same WHERE text, so its
// placeholders bind the same values; the cursor, then the limit, are bound after them.
template <class D>
typename D::Where page_statement(const TraceFilter& f, const std::optional<PageCursor>& cursor, std::int64_t limit,
                                 const Scope& s) {
  typename D::Where where = D::where(f, s);
  const Walk walk = walk_of(f);
  const WalkOrder order = order_of(walk);
  const bool by_agent = f.agent_id_hash.has_value();
  std::string keys =
      walk == Walk::Rows ? D::row_walk_keys(by_agent, where.sql) : D::event_walk_keys(by_agent, where.sql);
  if (cursor) {
    where.params.push_back(D::time(cursor->last_at));
    const std::size_t a = where.params.size();
    where.params.push_back(D::text(cursor->last_id));
    keys.append(" AND (").append(order.at).append(", ").append(order.id).append(D::kBytewise).append(") < (");
    keys.append(D::placeholder(a)).append(", ").append(D::placeholder(a + 1)).append(")");
  }
  where.params.push_back(D::integer(limit));
  keys.append(" ORDER BY ").append(order.at).append(" DESC, ").append(order.id).append(D::kBytewise);
  keys.append(" DESC LIMIT ").append(D::placeholder(where.params.size()));
  where.sql = D::page_sql(where.sql, keys);
  return where;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

// Without a time window the per-trace rows answer (a trace matches when one of its rows does); a
// window needs the events' own times.
template <class D>
typename D::Where count_statement(const TraceFilter& f, const Scope& s) {
  typename D::Where where = D::where(f, s);
  const bool by_agent = f.agent_id_hash.has_value();
  where.sql = walk_of(f) == Walk::Rows ? D::count_rows_sql(by_agent, where.sql)
                                       : D::count_events_sql(by_agent, where.sql);
  return where;
}

}  // namespace bodies

template <class Dialect>
typename Store<Dialect>::Statement Store<Dialect>::list_trace_summaries_statement(
    const TraceFilter& filter, const std::optional<PageCursor>& cursor, std::int64_t limit,
    const std::optional<CallerScope>& scope) {
  return bodies::page_statement<ReadSql<Dialect>>(filter, cursor, limit, scope);
}

template <class Dialect>
typename Store<Dialect>::Statement Store<Dialect>::count_traces_statement(const TraceFilter& filter,
                                                                          const std::optional<CallerScope>& scope) {
  return bodies::count_statement<ReadSql<Dialect>>(filter, scope);
}

template <class Dialect>
Result<std::int64_t, ReadFailure> Store<Dialect>::count_traces(federation::FederationDirectory& directory,
                                                               const TraceFilter& filter,
                                                               std::optional<std::string_view> caller) {
  using D = ReadSql<Dialect>;
  auto scope = bodies::admitted(directory, caller, [&] { return bodies::check_filter(filter); });
  if (!scope) return fail(std::move(scope.error()));
  auto session = D::open(b, D::kOpCountOpen);
  if (!session) return fail(ReadFailure(std::move(session.error())));
  const typename D::Where statement = bodies::count_statement<D>(filter, *scope);
  return bodies::lift(session->required(D::kOpCount, statement.sql, D::count_row, statement.params));
}

template <class Dialect>
Result<std::optional<TraceSummary>, ReadFailure> Store<Dialect>::get_trace_summary(
    federation::FederationDirectory& directory, std::string_view trace_id, std::optional<std::string_view> caller) {
  using D = ReadSql<Dialect>;
  auto scope = bodies::admitted(directory, caller, [&] { return bodies::refuse_nul("trace_id", trace_id); });
  if (!scope) return fail(std::move(scope.error()));
  auto session = D::open(b, D::kOpSummaryOpen);
  if (!session) return fail(ReadFailure(std::move(session.error())));
  const ScopeCondition condition = D::bind_scope(*scope, 1);
  const auto params = bodies::trace_params<D>(trace_id, condition);
  return bodies::lift(session->one(D::kOpSummary, D::summary_sql(condition.sql), D::summary_rows(), params));
}

template <class Dialect>
Result<TraceListPage, ReadFailure> Store<Dialect>::list_trace_summaries(federation::FederationDirectory& directory,
                                                                        const TraceFilter& filter,
                                                                        const std::optional<PageCursor>& cursor,
                                                                        std::int64_t limit,
                                                                        std::optional<std::string_view> caller) {
  using D = ReadSql<Dialect>;
  auto scope =
      bodies::admitted(directory, caller, [&] { return bodies::check_page(filter, cursor, limit); });
  if (!scope) return fail(std::move(scope.error()));
  const typename D::Where statement = bodies::page_statement<D>(filter, cursor, limit, *scope);
  auto session = D::open(b, D::kOpListOpen);
  if (!session) return fail(ReadFailure(std::move(session.error())));
  auto rows = session->all(D::kOpList, statement.sql, D::summary_rows(), statement.params);
  if (!rows) return fail(ReadFailure(std::move(rows.error())));
  TraceListPage page;
  page.items = std::move(*rows);
  if (page_is_full(page.items.size(), limit))
    page.next_cursor = cursor_v1(page.items.back().started_at, page.items.back().trace_id);
  return page;
}

template <class Dialect>
Result<std::optional<TraceDetail>, ReadFailure> Store<Dialect>::get_trace_detail(
    federation::FederationDirectory& directory, std::string_view trace_id, std::optional<std::string_view> caller) {
  using D = ReadSql<Dialect>;
  auto scope = bodies::admitted(directory, caller, [&] { return bodies::refuse_nul("trace_id", trace_id); });
  if (!scope) return fail(std::move(scope.error()));
  const ScopeCondition condition = D::bind_scope(*scope, 1);
  const auto params = bodies::trace_params<D>(trace_id, condition);
  // Every statement carries the scope: only visible rows, and the LLM calls of their thoughts.
  std::optional<TraceSummary> summary;
  std::vector<TraceEventRow> events;
  std::vector<TraceLlmCallRow> calls;
  {
    // The three statements under one session, given back before the assembly.
    auto session = D::open(b, D::kOpDetailOpen);
    if (!session) return fail(ReadFailure(std::move(session.error())));
    auto got = session->one(D::kOpDetailSummary, D::summary_sql(condition.sql), D::summary_rows(), params);
    if (!got) return fail(ReadFailure(std::move(got.error())));
    if (!*got) return std::optional<TraceDetail>{};
    summary = std::move(*got);
    auto rows = session->all(D::kOpDetailEvents, D::events_sql(condition.sql), D::event_rows(), params);
    if (!rows) return fail(ReadFailure(std::move(rows.error())));
    if (rows->empty()) return std::optional<TraceDetail>{};
    events = std::move(*rows);
    auto llm = session->all(D::kOpDetailLlmCalls, D::llm_calls_sql(condition.sql), D::llm_call_rows(), params);
    if (!llm) return fail(ReadFailure(std::move(llm.error())));
    calls = std::move(*llm);
  }
  return std::optional<TraceDetail>(assemble_trace_detail(std::move(*summary), std::move(events), std::move(calls)));
}

template <class Dialect>
Result<std::vector<TraceEventRow>, errors::StoreError> Store<Dialect>::fetch_trace_events_page(
    std::int64_t after_event_id, std::int64_t limit, std::optional<std::string_view> agent) {
  using D = ReadSql<Dialect>;
  auto session = D::open_page(b);
  if (!session) return fail(std::move(session.error()));
  if (agent) return session->all(D::kOpPage, D::kSqlPageByAgent, D::page_rows(), after_event_id, *agent, limit);
  return session->all(D::kOpPage, D::kSqlPage, D::page_rows(), after_event_id, limit);
}

}  // namespace quarn::reads
