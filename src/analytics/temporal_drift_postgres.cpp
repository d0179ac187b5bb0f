// The PostgreSQL step of temporal_drift: the database counts, averages and takes the sample
// variance of each factor in each window, one statement per factor on one pooled client taken
// once (no retry).
#include "analytics/temporal_drift.hpp"
#include "reads/filter.hpp"
#include "store/postgres/session.hpp"

namespace quarn::analytics::drift_steps {

using errors::ReadError;
using store::pg::PgParam;

namespace {

// v is the factor's value: only a JSON number is one (jsonb_typeof), read through numeric so that
// no member can fail the cast. A number beyond the double range is absent (SQLite reads it as an
// infinity and leaves it out too); one too small for a double reads as 0, where the float8 cast
// would refuse it. An event inside both windows enters both windows' aggregates. The agent's
// (agent_id_hash, ts) index range serves the window test; the scope predicate follows from $6 on.
std::string factor_sql(const DriftFactor& f, std::string_view scope) {
  std::string sql =
      "SELECT COUNT(x.v) FILTER (WHERE ts >= $2 AND ts < $3) AS base_n, "
      "AVG(x.v) FILTER (WHERE ts >= $2 AND ts < $3) AS base_m, "
      "VAR_SAMP(x.v) FILTER (WHERE ts >= $2 AND ts < $3) AS base_v, "
      "COUNT(x.v) FILTER (WHERE ts >= $4 AND ts < $5) AS comp_n, "
      "AVG(x.v) FILTER (WHERE ts >= $4 AND ts < $5) AS comp_m, "
      "VAR_SAMP(x.v) FILTER (WHERE ts >= $4 AND ts < $5) AS comp_v "
      "FROM quarnvorn.trace_events CROSS JOIN LATERAL (SELECT CASE WHEN jsonb_typeof(payload->'";
  sql += f.key;
  sql += "') <> 'number' THEN NULL WHEN abs((payload->>'";
  sql += f.key;
  sql += "')::numeric) > 1.7976931348623157e308 THEN NULL WHEN abs((payload->>'";
  sql += f.key;
  sql += "')::numeric) < 1e-307 THEN 0::float8 ELSE (payload->>'";
  sql += f.key;
  sql += "')::numeric::float8 END AS v) x WHERE agent_id_hash = $1 AND event_type = '";
  sql += f.event_type;
  sql += "' AND jsonb_typeof(payload->'";
  sql += f.key;
  sql += "') = 'number' AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5)) AND ";
  sql += scope;
  return sql;
}

using Session = store::pg::PgSession<ReadError>;
using store::pg::PgError;
using store::pg::PgRow;

// One window's count, mean and variance, in columns `first`, `first + 1`, `first + 2`.
Result<WindowMoments, PgError> read_window(const PgRow& row, int first) {
  WindowMoments w;
  auto count = row.i64(first);
  if (!count) return fail(std::move(count.error()));
  w.n = *count;
  if (w.n == 0) return w;
  auto mean = row.get<std::optional<double>>(first + 1);
  if (!mean) return fail(std::move(mean.error()));
  auto variance = row.get<std::optional<double>>(first + 2);
  if (!variance) return fail(std::move(variance.error()));
  // VAR_SAMP of one value is NULL: the variance of a single value is 0.
  w.mean = mean->value_or(0.0);
  w.variance = variance->value_or(0.0);
  return w;
}

// base_n, base_m, base_v, comp_n, comp_m, comp_v.
Result<FactorMoments, PgError> read_moments(const PgRow& row) {
  auto base = read_window(row, 0);
  if (!base) return fail(std::move(base.error()));
  auto comp = read_window(row, 3);
  if (!comp) return fail(std::move(comp.error()));
  return FactorMoments{*base, *comp};
}

}  // namespace

Result<std::array<FactorMoments, 4>, ReadError> factor_moments(store::pg::PostgresBackend& b, std::string_view agent,
                                                              const TimeWindow& baseline,
                                                              const TimeWindow& comparison,
                                                              const std::optional<CallerScope>& scope) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  ScopeCondition condition = bind_read_scope_pg(scope, "cohort_target_id", 5);
  std::vector<PgParam> params{store::pg::text(agent), store::pg::timestamptz(baseline.since),
                              store::pg::timestamptz(baseline.until), store::pg::timestamptz(comparison.since),
                              store::pg::timestamptz(comparison.until)};
  reads::append_scope_params(params, condition);

  std::array<FactorMoments, 4> out{};
  for (std::size_t i = 0; i < kDriftFactors.size(); ++i) {
    auto moments = client->required("temporal_drift", factor_sql(kDriftFactors[i], condition.sql), read_moments, params);
    if (!moments) return fail(std::move(moments.error()));
    out[i] = *moments;
  }
  return out;
}

}  // namespace quarn::analytics::drift_steps
