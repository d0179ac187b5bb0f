// The members of Store<Dialect> (store.hpp), written once over the dialect's ReadSql<Dialect> (`D`
// below): each refuses what it must, resolves the caller's scope, checks its arguments, then runs
// its statements. Included by the dialect files alone, each of which defines its ReadSql and then
// instantiates the Store. A ReadSql has:
//   Session, open(backend, op)        the read's session of ReadError (SQLite: the connection's
//                                     lock, held from the first statement to the last; PostgreSQL:
//                                     one pooled client in a single attempt)
//   PageSession, open_page(backend)   the same of StoreError, for the unscoped event page
//   kOp...                            the step names that prefix the failures
//   where(filter, scope, window)      the filter and the scope condition as one WHERE, its window
//                                     on the events' time or on the rows' first time (filter.hpp)
//   bind_scope(scope, already_bound)  the scope condition alone, numbered after the bound values
//   text(s), time(t), integer(n)      the binders of the listing's cursor and limit
//   placeholder(n), kBytewise         the n-th parameter's mark; what makes a trace id compare bytewise
//   count_rows_sql, count_events_sql(by_agent, where)   the count over the per-trace rows or the events
//   row_walk_keys, event_walk_keys(by_agent, where)     the page's key walk over either, without its
//                                     cursor, order and limit (by_agent: the filter names an agent)
//   span_classes(first_at)            the span classes' VALUES, their starts bound from first_at on
//   open_at_start(before, classes)    the FROM and WHERE of the rows (`r`) open at a window's start
//   begun_inside_keys(by_agent, where, inside), begun_before_keys(where, open_rows),
//   merged_keys(inside_part, before_part)   the windowed row walk's two parts (trace_id and its
//                                     place `at`; the first over `r`, the second answering `b`)
//                                     and their union `m`, before its order and limit
//   window_walk_sql(by_agent, where, open_rows, cap)   the two capped counts that choose the walk
//   walk_counts_row                   their decoder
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

// Where the summary page finds its traces' places: the per-trace rows without a window; with one,
// the rows (those begun inside it, and those begun before it looked up) or the events (WindowedWalk).
enum class Walk { Rows, WindowRows, Events };

inline Walk walk_of(const TraceFilter& f, WindowedWalk windowed) {
  if (!f.time_window) return Walk::Rows;
  return windowed == WindowedWalk::Rows ? Walk::WindowRows : Walk::Events;
}

// The walked row's time and trace id, the page's order (newest first, ties by id).
struct WalkOrder {
  std::string_view at;
  std::string_view id;
};

inline WalkOrder order_of(Walk walk) {
  if (walk == Walk::Rows) return {"r.started_at", "r.trace_id"};
  if (walk == Walk::WindowRows) return {"m.at", "m.trace_id"};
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
// The keyset tail of a walk in (at, id) order: strictly after the cursor (its two values bound at
// `cursor_at`, when there is one), newest first, up to the limit bound at `limit_at`.
template <class D>
std::string after_cursor(std::string_view at, std::string_view id, std::size_t cursor_at) {
  std::string tail;
  if (cursor_at == 0) return tail;
  tail.append(" AND (").append(at).append(", ").append(id).append(D::kBytewise).append(") < (");
  tail.append(D::placeholder(cursor_at)).append(", ").append(D::placeholder(cursor_at + 1)).append(")");
  return tail;
}
template <class D>
std::string newest_first(std::string_view at, std::string_view id, std::size_t limit_at) {
  std::string tail = " ORDER BY ";
  tail.append(at).append(" DESC, ").append(id).append(D::kBytewise).append(" DESC LIMIT ");
  tail.append(D::placeholder(limit_at));
  return tail;
}

// The summary page: its trace ids are chosen first, in index order, then only their events are
// aggregated. A trace's place in the order is its first visible matching event (earliest ts).
// Without a time window that event is the first event of its earliest per-trace row that the
// filter and the scope let through (every event of a row shares the columns they test), so the
// walk reads the per-trace rows newest first and keeps a row when its trace has no earlier matching
// row (ties by row id): about one row per listed trace, however the traces overlap in time.
//
// A window may cut a trace's earliest events off. A matching row that began inside the window has
// its first event there, so such a row places its trace at its own first time unless the trace has
// an earlier matching event inside the window (of another row; ties between rows by row id): those
// rows are walked newest first like the rows without a window, one page of them. A row that began
// before the window places its trace at the trace's first matching event inside, looked up by the
// trace's events (nothing when it has none inside); only the rows open at the window's start can
// have one, found by their span classes, and they are taken whole, as any of them may place its
// trace anywhere in the window. Each part answers a trace at its true place, so the union of the
// two, newest first, is the page (a trace both parts answer is one pair, kept once). The event walk
// (WindowedWalk) reads the events inside the window newest first instead, keeping those with no
// earlier matching event of their trace (ties by event_id): each trace once, at MIN(ts).
//
// Every part carries the same values: the filter's WHERE forms differ only in the column the
// window bounds (WindowOn), so their placeholders bind the same values; the cursor, then the limit,
// are bound after them.
template <class D>
typename D::Where page_statement(const TraceFilter& f, const std::optional<PageCursor>& cursor, std::int64_t limit,
                                 const Scope& s, WindowedWalk windowed) {
  typename D::Where where = D::where(f, s, WindowOn::EventTime);
  const Walk walk = walk_of(f, windowed);
  const WalkOrder order = order_of(walk);
  const bool by_agent = f.agent_id_hash.has_value();
  std::size_t cursor_at = 0;
  if (cursor) {
    where.params.push_back(D::time(cursor->last_at));
    cursor_at = where.params.size();
    where.params.push_back(D::text(cursor->last_id));
  }
  where.params.push_back(D::integer(limit));
  const std::size_t limit_at = where.params.size();
  std::string keys;
  if (walk == Walk::WindowRows) {
    const std::string inside = D::where(f, s, WindowOn::RowBeganInside).sql;
    const std::string before = D::where(f, s, WindowOn::RowBeganBefore).sql;
    std::string begun_inside = D::begun_inside_keys(by_agent, where.sql, inside);
    begun_inside.append(after_cursor<D>("r.started_at", "r.trace_id", cursor_at))
        .append(newest_first<D>("r.started_at", "r.trace_id", limit_at));
    // The rows open at the window's start, one range per span class: the classes' earliest first
    // times are bound after the limit.
    const std::string classes = D::span_classes(where.params.size() + 1);
    for (UtcTime start : span_class_starts(f.time_window->since)) where.params.push_back(D::time(start));
    std::string begun_before = D::begun_before_keys(where.sql, D::open_at_start(before, classes));
    begun_before.append(after_cursor<D>("b.at", "b.trace_id", cursor_at));
    keys = D::merged_keys(begun_inside, begun_before);
  } else {
    keys = walk == Walk::Rows ? D::row_walk_keys(by_agent, where.sql) : D::event_walk_keys(by_agent, where.sql);
    keys.append(after_cursor<D>(order.at, order.id, cursor_at));
  }
  keys.append(newest_first<D>(order.at, order.id, limit_at));
  where.sql = D::page_sql(where.sql, keys);
  return where;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

// The counts that choose a windowed page's walk: the filter's values, the cap, then the span
// classes' starts are bound.
template <class D>
typename D::Where window_walk_statement(const TraceFilter& f, std::int64_t limit, const Scope& s) {
  typename D::Where statement = D::where(f, s, WindowOn::EventTime);
  const std::string before = D::where(f, s, WindowOn::RowBeganBefore).sql;
  statement.params.push_back(D::integer(window_walk_cap(limit)));
  const std::size_t cap_at = statement.params.size();
  const std::string classes = D::span_classes(cap_at + 1);
  for (UtcTime start : span_class_starts(f.time_window->since)) statement.params.push_back(D::time(start));
  statement.sql = D::window_walk_sql(f.agent_id_hash.has_value(), statement.sql, D::open_at_start(before, classes),
                                     cap_at);
  return statement;
}

// Without a time window the per-trace rows answer (a trace matches when one of its rows does); a
// window needs the events' own times.
template <class D>
typename D::Where count_statement(const TraceFilter& f, const Scope& s) {
  typename D::Where where = D::where(f, s, WindowOn::EventTime);
  const bool by_agent = f.agent_id_hash.has_value();
  where.sql = !f.time_window ? D::count_rows_sql(by_agent, where.sql)
                                       : D::count_events_sql(by_agent, where.sql);
  return where;
}

}  // namespace bodies

template <class Dialect>
typename Store<Dialect>::Statement Store<Dialect>::list_trace_summaries_statement(
    const TraceFilter& filter, const std::optional<PageCursor>& cursor, std::int64_t limit,
    const std::optional<CallerScope>& scope, WindowedWalk windowed) {
  return bodies::page_statement<ReadSql<Dialect>>(filter, cursor, limit, scope, windowed);
}

template <class Dialect>
typename Store<Dialect>::Statement Store<Dialect>::window_walk_statement(const TraceFilter& filter,
                                                                           std::int64_t limit,
                                                                           const std::optional<CallerScope>& scope) {
  return bodies::window_walk_statement<ReadSql<Dialect>>(filter, limit, scope);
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
  auto session = D::open(b, D::kOpListOpen);
  if (!session) return fail(ReadFailure(std::move(session.error())));
  WindowedWalk windowed = WindowedWalk::Rows;
  if (filter.time_window) {
    const typename D::Where probe = bodies::window_walk_statement<D>(filter, limit, *scope);
    auto counts = session->required(D::kOpListWindowWalk, probe.sql, D::walk_counts_row, probe.params);
    if (!counts) return fail(ReadFailure(std::move(counts.error())));
    windowed = windowed_walk_of(*counts, limit);
  }
  const typename D::Where statement = bodies::page_statement<D>(filter, cursor, limit, *scope, windowed);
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
