// The trace filter and the caller's scope as the WHERE clause of a statement over trace_events.
//
// Conditions come in the filter's member order (the time window's two bounds first, then
// agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
// schema_version, cognitive_state), each bound to the next placeholder number from 1; the scope
// condition follows and continues the numbering. Every value is a bound parameter. The text is
// "WHERE " and the conditions joined by " AND ", or empty (filter-only form, empty filter).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reads/trace_rows.hpp"
#include "store/common/scope.hpp"
#include "store/common/time.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/statement.hpp"

namespace quarn::reads {

// Which column a filter's time window bounds, and how. A window is written on the events' own time;
// over the per-trace rows (started_at, their first time) it selects either the rows that began
// inside the window or those that began before it (the window's end still bounds them, as no event
// of a later row can lie inside). The text changes, never the values or their numbers: the
// window's two bounds stay the first two placeholders, so one statement can join the three forms
// over one list of values.
enum class WindowOn { EventTime, RowBeganInside, RowBeganBefore };

struct SqliteWhere {
  std::string sql;
  std::vector<store::SqlValue> params;
};

struct PgWhere {
  std::string sql;
  std::vector<store::pg::PgParam> params;
};

// The filter alone; times are bound as the stored `ts` text form ("+00:00"), the flag as 0 or 1.
SqliteWhere sqlite_trace_filter_where(const TraceFilter& filter);
// The filter, then the caller-scope condition on cohort_target_id; never empty.
SqliteWhere sqlite_trace_filter_where_cohort(const TraceFilter& filter, const std::optional<CallerScope>& scope,
                                             WindowOn window = WindowOn::EventTime);
// The PostgreSQL twin of the combined form (times as timestamptz, the flag as boolean).
PgWhere pg_trace_filter_where(const TraceFilter& filter, const std::optional<CallerScope>& scope,
                              WindowOn window = WindowOn::EventTime);

// The two conditions a window's bounds are written in, each followed by its placeholder.
struct WindowConditions {
  std::string_view since;
  std::string_view until;
};
WindowConditions window_conditions(WindowOn window);

// The listing rows' span classes (the column span_class of the per-trace and per-task rows): a
// row's class is the smallest c with (completed_at - started_at) < 4^c milliseconds for c below
// kLongSpanClass, and kLongSpanClass for a longer span (or one that does not read). A row of class
// c < kLongSpanClass that is still open at a time T (completed_at >= T) began after T - 4^c ms, so
// the rows that began before a window and are open at its start are one index range on
// (span_class, started_at) per class, whatever the number of rows begun before the window.
inline constexpr int kLongSpanClass = 21;
inline constexpr std::size_t kSpanClasses = kLongSpanClass + 1;

// The earliest first time a row of each class (0 to kLongSpanClass, in order) open at `since` can
// have: since - 4^c ms, a millisecond lower still for SQLite's day-number arithmetic, and the
// earliest time there is for the long spans.
std::vector<UtcTime> span_class_starts(UtcTime since);

// The classes as a VALUES list, "(VALUES (0, <mark>N<cast>), (1, ...), ...)", with the class
// starts bound from placeholder `first_at` on, in order.
std::string span_class_values(std::size_t first_at, char mark, std::string_view cast);

// Appends the scope's parameters in placeholder order.
void append_scope_params(std::vector<store::SqlValue>& out, const ScopeCondition& scope);
void append_scope_params(std::vector<store::pg::PgParam>& out, const ScopeCondition& scope);

}  // namespace quarn::reads
