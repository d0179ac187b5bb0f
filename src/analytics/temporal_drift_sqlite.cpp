// The SQLite step of temporal_drift: the engine reads each factor's values in the two windows and
// computes their moments itself, the four statements under one hold of the connection.
#include <cmath>

#include "analytics/temporal_drift.hpp"
#include "reads/filter.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::analytics::sqlite_drift {

using errors::ReadError;
using store::SqlValue;
using store::SqliteError;

namespace {

// {key} and {event} are the factor's constants; the scope predicate follows from ?6 on. Only JSON
// numbers are values (json_type), so a string or a boolean in the member is absent, as on
// PostgreSQL. The agent's (agent_id_hash, ts) index range serves the window test.
std::string factor_sql(const DriftFactor& f, std::string_view scope) {
  std::string sql = "SELECT (ts >= ?2 AND ts < ?3) AS in_base, (ts >= ?4 AND ts < ?5) AS in_comp, json_extract(payload, '$.";
  sql += f.key;
  sql += "') AS v FROM trace_events WHERE agent_id_hash = ?1 AND event_type = '";
  sql += f.event_type;
  sql += "' AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5)) AND json_type(payload, '$.";
  sql += f.key;
  sql += "') IN ('integer', 'real') AND ";
  sql += scope;
  return sql;
}

ReadError backend(std::string_view step, const SqliteError& e) {
  std::string text = "temporal_drift ";
  text += step;
  text += ": ";
  text += e.message;
  return ReadError::backend(std::move(text));
}

}  // namespace

Result<std::array<FactorMoments, 4>, ReadError> factor_moments(store::SqliteBackend& b, std::string_view agent,
                                                              const TimeWindow& baseline,
                                                              const TimeWindow& comparison,
                                                              const std::optional<CallerScope>& scope) {
  ScopeCondition condition = bind_read_scope_sqlite(scope, "cohort_target_id", 5);
  std::vector<SqlValue> params{std::string(agent), format_trace_ts(baseline.since), format_trace_ts(baseline.until),
                               format_trace_ts(comparison.since), format_trace_ts(comparison.until)};
  reads::append_scope_params(params, condition);

  std::array<FactorMoments, 4> out{};
  std::vector<double> base_values;
  std::vector<double> comp_values;
  auto lease = b.lock();
  if (!lease) return fail(backend("prepare", lease.error()));
  for (std::size_t i = 0; i < kDriftFactors.size(); ++i) {
    auto stmt = lease->prepare(factor_sql(kDriftFactors[i], condition.sql));
    if (!stmt) return fail(backend("prepare", stmt.error()));
    if (auto bound = stmt->bind_values(params); !bound) return fail(backend("query", bound.error()));
    auto in_base = stmt->column_named("in_base");
    if (!in_base) return fail(backend("win", in_base.error()));
    auto in_comp = stmt->column_named("in_comp");
    if (!in_comp) return fail(backend("win", in_comp.error()));
    auto v_column = stmt->column_named("v");
    if (!v_column) return fail(backend("v", v_column.error()));
    base_values.clear();
    comp_values.clear();
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(backend("row", more.error()));
      if (!*more) break;
      auto base = stmt->i64(*in_base);
      if (!base) return fail(backend("win", base.error()));
      auto comp = stmt->i64(*in_comp);
      if (!comp) return fail(backend("win", comp.error()));
      auto v = stmt->f64(*v_column);
      if (!v) return fail(backend("v", v.error()));
      // A number beyond the double range reads as an infinity here and fails PostgreSQL's cast
      // there: it is absent on both.
      if (!std::isfinite(*v)) continue;
      if (*base != 0) base_values.push_back(*v);
      if (*comp != 0) comp_values.push_back(*v);
    }
    out[i] = FactorMoments{moments_of(base_values), moments_of(comp_values)};
  }
  return out;
}

}  // namespace quarn::analytics::sqlite_drift
