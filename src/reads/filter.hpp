// The trace filter and the caller's scope as the WHERE clause of a statement over trace_events.
//
// Conditions come in the filter's member order (the time window's two bounds first, then
// agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified,
// schema_version, cognitive_state), each bound to the next placeholder number from 1; the scope
// condition follows and continues the numbering. Every value is a bound parameter. The text is
// "WHERE " and the conditions joined by " AND ", or empty (filter-only form, empty filter).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reads/trace_rows.hpp"
#include "store/common/scope.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/statement.hpp"

namespace quarn::reads {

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
SqliteWhere sqlite_trace_filter_where_cohort(const TraceFilter& filter, const std::optional<CallerScope>& scope);
// The PostgreSQL twin of the combined form (times as timestamptz, the flag as boolean).
PgWhere pg_trace_filter_where(const TraceFilter& filter, const std::optional<CallerScope>& scope);

// Appends the scope's parameters in placeholder order.
void append_scope_params(std::vector<store::SqlValue>& out, const ScopeCondition& scope);
void append_scope_params(std::vector<store::pg::PgParam>& out, const ScopeCondition& scope);

}  // namespace quarn::reads
