/*
 * Turns a trace filter and a caller's scope into a WHERE text with its list of bound values, once
 * for SQLite and once for PostgreSQL. One visitor walks the filter's set members, and each
 * backend's callback stores the converted value before it writes the condition, so the list's size
 * is the placeholder's number. The scope is numbered from that size on and its values go in last.
 * The remaining functions prepare the span classes' start times and the VALUES list that binds
 * them.
 */
#include "reads/filter.hpp"

#include <variant>

namespace quarn::reads {

namespace {

// Visits the filter's members in their fixed order; `add(condition_prefix, value)` binds one value.
template <class Add>
void visit_conditions(const TraceFilter& f, WindowOn window, Add&& add) {
  if (f.time_window) {
    const WindowConditions on = window_conditions(window);
    add(on.since, f.time_window->since);
    add(on.until, f.time_window->until);
  }
  if (f.agent_id_hash) add("agent_id_hash = ", *f.agent_id_hash);
  if (f.agent_name) add("agent_name = ", *f.agent_name);
  if (f.deployment_domain) add("deployment_domain = ", *f.deployment_domain);
  if (f.deployment_type) add("deployment_type = ", *f.deployment_type);
  if (f.trace_level) add("trace_level = ", std::string(verify::trace_level_str(*f.trace_level)));
  // Tests whether the flag is set, not its value: a filter for false still adds a condition.
  if (f.signature_verified) add("signature_verified = ", *f.signature_verified);
  if (f.schema_version) add("schema_version = ", *f.schema_version);
  if (f.cognitive_state) add("cognitive_state = ", *f.cognitive_state);
}

void join_condition(std::string& sql, std::string_view prefix, char mark, std::size_t number) {
  sql += sql.empty() ? "WHERE " : " AND ";
  sql += prefix;
  sql += mark;
  sql += std::to_string(number);
}

store::SqlValue sqlite_value(UtcTime t) { return format_trace_ts(t); }
store::SqlValue sqlite_value(const std::string& s) { return s; }
store::SqlValue sqlite_value(bool b) { return std::int64_t{b ? 1 : 0}; }

store::pg::PgParam pg_value(UtcTime t) { return store::pg::timestamptz(t); }
store::pg::PgParam pg_value(const std::string& s) { return store::pg::text(s); }
store::pg::PgParam pg_value(bool b) { return store::pg::boolean(b); }

void join_scope(std::string& sql, const std::string& condition) {
  sql += sql.empty() ? "WHERE " : " AND ";
  sql += condition;
}

}  // namespace

WindowConditions window_conditions(WindowOn window) {
  switch (window) {
    case WindowOn::RowBeganInside:
      return {"started_at >= ", "started_at < "};
    case WindowOn::RowBeganBefore:
      // The first bound is the tighter one while since is not after until; the second stays so
      // that both window values are still used and later numbers do not shift.
      return {"started_at < ", "started_at < "};
    case WindowOn::EventTime:
      break;
  }
  return {"ts >= ", "ts < "};
}

std::vector<UtcTime> span_class_starts(UtcTime since) {
  using std::chrono::milliseconds;
  // The first day of year 1, the earliest time either backend keeps.
  constexpr UtcTime kEarliest{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  std::vector<UtcTime> out;
  out.reserve(kSpanClasses);
  std::int64_t span_ms = 1;
  for (int c = 0; c < kLongSpanClass; ++c, span_ms *= 4) {
    const auto back = milliseconds(span_ms + 1);
    // Measuring the distance to kEarliest first keeps the result from falling before it. With
    // `since` 3 ms after kEarliest, class 0 goes back 2 ms and gives kEarliest + 1 ms, while class
    // 1 would go back 5 ms and gives kEarliest.
    out.push_back(since - kEarliest > back ? since - back : kEarliest);
  }
  // The entry of kLongSpanClass. It brings the list to kSpanClasses values, the number of
  // placeholders span_class_values writes.
  out.push_back(kEarliest);
  return out;
}

// With first_at 3, mark '$' and cast "::timestamptz" the list runs from (0, $3::timestamptz) to
// (21, $24::timestamptz), so the caller must bind the 22 starts at exactly those places.
std::string span_class_values(std::size_t first_at, char mark, std::string_view cast) {
  std::string sql = "(VALUES ";
  for (std::size_t c = 0; c < kSpanClasses; ++c) {
    if (c > 0) sql += ", ";
    // Appended piece by piece: GCC 12 at -O3 reads the temporary of "(" + std::to_string(c) as a
    // write past its short-string buffer (-Wstringop-overflow), and it costs a copy as well.
    sql += '(';
    sql += std::to_string(c);
    sql += ", ";
    sql += mark;
    sql += std::to_string(first_at + c);
    sql.append(cast).append(")");
  }
  sql += ")";
  return sql;
}

// SQLite gets a list flattened, one value per id: three ids take three places here, but a single
// array parameter in the PostgreSQL overload.
void append_scope_params(std::vector<store::SqlValue>& out, const ScopeCondition& scope) {
  for (const auto& p : scope.params) {
    if (const auto* s = std::get_if<std::string>(&p)) {
      out.emplace_back(*s);
    } else {
      for (const auto& id : std::get<std::vector<std::string>>(p)) out.emplace_back(id);
    }
  }
}

// An empty list still adds one parameter here, an empty array, where the SQLite overload adds
// nothing.
void append_scope_params(std::vector<store::pg::PgParam>& out, const ScopeCondition& scope) {
  for (const auto& p : scope.params) {
    if (const auto* s = std::get_if<std::string>(&p)) out.push_back(store::pg::text(*s));
    else out.push_back(store::pg::text_array(std::get<std::vector<std::string>>(p)));
  }
}

namespace {

SqliteWhere sqlite_where_on(const TraceFilter& filter, WindowOn window) {
  SqliteWhere w;
  visit_conditions(filter, window, [&](std::string_view prefix, const auto& value) {
    w.params.push_back(sqlite_value(value));
    join_condition(w.sql, prefix, '?', w.params.size());
  });
  return w;
}

}  // namespace

SqliteWhere sqlite_trace_filter_where(const TraceFilter& filter) { return sqlite_where_on(filter, WindowOn::EventTime); }

SqliteWhere sqlite_trace_filter_where_cohort(const TraceFilter& filter, const std::optional<CallerScope>& scope,
                                             WindowOn window) {
  SqliteWhere w = sqlite_where_on(filter, window);
  // The count of values bound so far goes in, so after a time window and an agent name (?1 to ?3)
  // the scope starts at ?4. Its values must therefore be appended before anything else is.
  ScopeCondition c = bind_read_scope_sqlite(scope, "cohort_target_id", w.params.size());
  join_scope(w.sql, c.sql);
  append_scope_params(w.params, c);
  return w;
}

PgWhere pg_trace_filter_where(const TraceFilter& filter, const std::optional<CallerScope>& scope, WindowOn window) {
  PgWhere w;
  visit_conditions(filter, window, [&](std::string_view prefix, const auto& value) {
    w.params.push_back(pg_value(value));
    join_condition(w.sql, prefix, '$', w.params.size());
  });
  ScopeCondition c = bind_read_scope_pg(scope, "cohort_target_id", w.params.size());
  join_scope(w.sql, c.sql);
  append_scope_params(w.params, c);
  return w;
}

}  // namespace quarn::reads
