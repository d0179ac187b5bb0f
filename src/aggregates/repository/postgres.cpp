// The PostgreSQL step of the repository statistics: one statement on one pooled client taken
// once (no retry).
#include "aggregates/repository/steps.hpp"
#include "reads/filter.hpp"
#include "store/postgres/session.hpp"

namespace quarn::aggregates::repository {

using errors::ReadError;
using store::pg::PgParam;
using store::pg::PgRow;

namespace {

#define QUARN_PG_FLAG(M)                                                                         \
  "(CASE WHEN payload->'" M "' IN ('true'::jsonb, '1'::jsonb) THEN TRUE WHEN payload->'" M \
  "' IN ('false'::jsonb, '0'::jsonb) THEN FALSE END)"
// A JSON number as a double, read through numeric so no member fails the cast.
#define QUARN_PG_NUMBER(M)                                                                        \
  "(CASE WHEN jsonb_typeof(payload->'" M "') <> 'number' THEN NULL WHEN abs((payload->>'" M     \
  "')::numeric) > 1.7976931348623157e308 THEN NULL WHEN abs((payload->>'" M                      \
  "')::numeric) < 1e-307 THEN 0::float8 ELSE (payload->>'" M "')::numeric::float8 END)"
#define QUARN_PG_TEXT(M) "(CASE WHEN jsonb_typeof(payload->'" M "') = 'string' THEN payload->>'" M "' END)"

// Texts are compared bytewise (COLLATE "C"), as on SQLite.
constexpr std::string_view kSelect =
    "SELECT MAX(deployment_domain COLLATE \"C\") AS deployment_domain, MAX(agent_id_hash COLLATE \"C\") AS agent_id_hash, "
    "AVG" QUARN_PG_NUMBER("csdma_plausibility_score") " FILTER (WHERE event_type = 'DMA_RESULTS') AS plausibility, "
    "AVG" QUARN_PG_NUMBER("dsdma_domain_alignment") " FILTER (WHERE event_type = 'DMA_RESULTS') AS alignment, "
    "BOOL_AND" QUARN_PG_FLAG("conscience_passed") " FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS conscience_passed, "
    "BOOL_OR" QUARN_PG_FLAG("action_was_overridden") " FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS action_was_overridden, "
    "BOOL_AND" QUARN_PG_FLAG("entropy_passed") " FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS entropy_passed, "
    "BOOL_AND" QUARN_PG_FLAG("coherence_passed") " FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS coherence_passed, "
    "BOOL_AND" QUARN_PG_FLAG("optimization_veto_passed") " FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS optimization_veto_passed, "
    "BOOL_AND" QUARN_PG_FLAG("epistemic_humility_passed") " FILTER (WHERE event_type = 'CONSCIENCE_RESULT') AS epistemic_humility_passed, "
    "MAX(" QUARN_PG_TEXT("action_executed") " COLLATE \"C\") FILTER (WHERE event_type = 'ACTION_RESULT') AS selected_action, "
    "BOOL_AND" QUARN_PG_FLAG("success") " FILTER (WHERE event_type = 'ACTION_RESULT') AS action_success, "
    "BOOL_OR" QUARN_PG_FLAG("idma_fragility_flag") " FILTER (WHERE event_type = 'IDMA_RESULT') AS fragility_flag, "
    "MAX(" QUARN_PG_TEXT("idma_phase") " COLLATE \"C\") FILTER (WHERE event_type = 'IDMA_RESULT') AS fragility_phase "
    "FROM quarnvorn.trace_events ";
constexpr std::string_view kFragile =
    "BOOL_OR" QUARN_PG_FLAG("idma_fragility_flag") " FILTER (WHERE event_type = 'IDMA_RESULT') = true";

#undef QUARN_PG_FLAG
#undef QUARN_PG_NUMBER
#undef QUARN_PG_TEXT

using Session = store::pg::PgSession<ReadError>;

// One trace's row, by column name.
Result<RepositoryTraceRow, store::pg::PgError> decode_row(const PgRow& row) {
  RepositoryTraceRow r;
#define QUARN_READ(FIELD, GET)                 \
  {                                            \
    auto v = row.GET(#FIELD);                  \
    if (!v) return fail(std::move(v.error())); \
    r.FIELD = std::move(*v);                   \
  }
  QUARN_READ(deployment_domain, opt_text)
  QUARN_READ(agent_id_hash, opt_text)
  QUARN_READ(plausibility, get<std::optional<double>>)
  QUARN_READ(alignment, get<std::optional<double>>)
  QUARN_READ(conscience_passed, get<std::optional<bool>>)
  QUARN_READ(action_was_overridden, get<std::optional<bool>>)
  QUARN_READ(entropy_passed, get<std::optional<bool>>)
  QUARN_READ(coherence_passed, get<std::optional<bool>>)
  QUARN_READ(optimization_veto_passed, get<std::optional<bool>>)
  QUARN_READ(epistemic_humility_passed, get<std::optional<bool>>)
  QUARN_READ(selected_action, opt_text)
  QUARN_READ(action_success, get<std::optional<bool>>)
  QUARN_READ(fragility_flag, get<std::optional<bool>>)
  QUARN_READ(fragility_phase, opt_text)
#undef QUARN_READ
  return r;
}

}  // namespace

Result<std::vector<RepositoryTraceRow>, ReadError> fetch_repository_rows(store::pg::PostgresBackend& b,
                                                                        const RepositoryFilter& f,
                                                                        const std::optional<CallerScope>& scope) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  std::vector<PgParam> params{store::pg::timestamptz(f.window.since), store::pg::timestamptz(f.window.until)};
  std::string where = "WHERE ts >= $1 AND ts < $2";
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"agent_id_hash", &f.agent_id_hashes}, {"deployment_domain", &f.deployment_domains},
      {"cohort_scope", &f.cohort_scope_in}};
  for (const auto& [column, items] : lists) {
    if (items->empty()) continue;
    params.push_back(store::pg::text_array(*items));
    where += " AND ";
    where += column;
    where += " = ANY($" + std::to_string(params.size()) + ")";
  }
  ScopeCondition condition = bind_read_scope_pg(scope, "cohort_target_id", params.size());
  where += " AND ";
  where += condition.sql;
  reads::append_scope_params(params, condition);
  std::string sql(kSelect);
  sql += where;
  sql += " GROUP BY trace_id ";
  sql += repository_having(f, "MAX(task_id COLLATE \"C\")", "strpos", kFragile);

  return client->all("get_repository_statistics", sql, decode_row, params);
}

}  // namespace quarn::aggregates::repository
