// The SQLite step of temporal_drift: the engine reads each factor's values in the two windows and
// computes their moments itself, the four statements on one session (one hold of the connection).
#include <cmath>

#include "analytics/temporal_drift.hpp"
#include "reads/filter.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::analytics::drift_steps {

using errors::ReadError;
using store::SqlValue;
using store::SqliteError;
using Session = store::SqliteSession<ReadError>;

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
  constexpr std::string_view kOp = "temporal_drift";
  auto session = Session::lock(b, kOp);
  if (!session) return fail(std::move(session.error()));
  for (std::size_t i = 0; i < kDriftFactors.size(); ++i) {
    base_values.clear();
    comp_values.clear();
    // Columns in select order: in_base, in_comp, v.
    auto read = session->each(
        kOp, factor_sql(kDriftFactors[i], condition.sql),
        [&](const store::SqliteRow& row) -> Result<void, SqliteError> {
          auto base = row.i64(0);
          if (!base) return fail(std::move(base.error()));
          auto comp = row.i64(1);
          if (!comp) return fail(std::move(comp.error()));
          auto v = row.f64(2);
          if (!v) return fail(std::move(v.error()));
          // A number beyond the double range reads as an infinity here and fails PostgreSQL's cast
          // there: it is absent on both.
          if (!std::isfinite(*v)) return {};
          if (*base != 0) base_values.push_back(*v);
          if (*comp != 0) comp_values.push_back(*v);
          return {};
        },
        params);
    if (!read) return fail(std::move(read.error()));
    out[i] = FactorMoments{moments_of(base_values), moments_of(comp_values)};
  }
  return out;
}

}  // namespace quarn::analytics::drift_steps
