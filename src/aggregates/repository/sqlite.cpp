// The SQLite step of the repository statistics: one statement on one session (one hold of the
// connection), released before the rows are reduced.
#include "aggregates/repository/steps.hpp"
#include "json/writer.hpp"
#include "reads/filter.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::aggregates::repository {

using errors::ReadError;
using store::SqlValue;
using store::SqliteError;
using store::SqliteRow;
using Session = store::SqliteSession<ReadError>;

constexpr std::string_view kOp = "get_repository_statistics";

namespace {

#define QUARN_SQ_FLAG(M)                                                                                          \
  "(CASE WHEN json_type(payload, '$." M "') IN ('true', 'integer', 'real') AND json_extract(payload, '$." M       \
  "') = 1 THEN 1 WHEN json_type(payload, '$." M "') IN ('false', 'integer', 'real') AND json_extract(payload, '$." \
  M "') = 0 THEN 0 END)"
#define QUARN_SQ_NUMBER(EVENT, M)                                                                          \
  "(CASE WHEN event_type = '" EVENT "' AND json_type(payload, '$." M "') IN ('integer', 'real') THEN " \
  "json_extract(payload, '$." M "') END)"
#define QUARN_SQ_TEXT(EVENT, M)                                                                                \
  "(CASE WHEN event_type = '" EVENT "' AND json_type(payload, '$." M "') = 'text' THEN json_extract(payload, '$." M \
  "') END)"
#define QUARN_SQ_ON(EVENT, EXPR) "(CASE WHEN event_type = '" EVENT "' THEN " EXPR " END)"

constexpr std::string_view kSelect =
    "SELECT MAX(deployment_domain) AS deployment_domain, MAX(agent_id_hash) AS agent_id_hash, "
    "AVG" QUARN_SQ_NUMBER("DMA_RESULTS", "csdma_plausibility_score") " AS plausibility, "
    "AVG" QUARN_SQ_NUMBER("DMA_RESULTS", "dsdma_domain_alignment") " AS alignment, "
    "MIN" QUARN_SQ_ON("CONSCIENCE_RESULT", QUARN_SQ_FLAG("conscience_passed")) " AS conscience_passed, "
    "MAX" QUARN_SQ_ON("CONSCIENCE_RESULT", QUARN_SQ_FLAG("action_was_overridden")) " AS action_was_overridden, "
    "MIN" QUARN_SQ_ON("CONSCIENCE_RESULT", QUARN_SQ_FLAG("entropy_passed")) " AS entropy_passed, "
    "MIN" QUARN_SQ_ON("CONSCIENCE_RESULT", QUARN_SQ_FLAG("coherence_passed")) " AS coherence_passed, "
    "MIN" QUARN_SQ_ON("CONSCIENCE_RESULT", QUARN_SQ_FLAG("optimization_veto_passed")) " AS optimization_veto_passed, "
    "MIN" QUARN_SQ_ON("CONSCIENCE_RESULT", QUARN_SQ_FLAG("epistemic_humility_passed")) " AS epistemic_humility_passed, "
    "MAX" QUARN_SQ_TEXT("ACTION_RESULT", "action_executed") " AS selected_action, "
    "MIN" QUARN_SQ_ON("ACTION_RESULT", QUARN_SQ_FLAG("success")) " AS action_success, "
    "MAX" QUARN_SQ_ON("IDMA_RESULT", QUARN_SQ_FLAG("idma_fragility_flag")) " AS fragility_flag, "
    "MAX" QUARN_SQ_TEXT("IDMA_RESULT", "idma_phase") " AS fragility_phase FROM trace_events ";
constexpr std::string_view kFragile =
    "MAX" QUARN_SQ_ON("IDMA_RESULT", QUARN_SQ_FLAG("idma_fragility_flag")) " = 1";

#undef QUARN_SQ_FLAG
#undef QUARN_SQ_NUMBER
#undef QUARN_SQ_TEXT
#undef QUARN_SQ_ON

std::string json_text_list(const std::vector<std::string>& items) {
  std::string list = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) list += ',';
    json::write_string(list, items[i]);
  }
  list += ']';
  return list;
}

Result<std::optional<std::string>, SqliteError> opt_text(const SqliteRow& s, int c) {
  if (s.is_null(c)) return std::optional<std::string>{};
  auto t = s.text_view(c);
  if (!t) return fail(std::move(t.error()));
  return std::optional<std::string>(std::string(*t));
}

Result<std::optional<double>, SqliteError> opt_real(const SqliteRow& s, int c) { return s.opt_f64(c); }

Result<std::optional<bool>, SqliteError> opt_flag(const SqliteRow& s, int c) {
  auto v = s.opt_i64(c);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return std::optional<bool>{};
  return std::optional<bool>(**v != 0);
}

// One trace's row, its columns in select order.
Result<RepositoryTraceRow, SqliteError> decode_row(const SqliteRow& row) {
  RepositoryTraceRow r;
  int c = 0;
  auto t = [&](std::optional<std::string>& dst) -> Result<void, SqliteError> {
    auto v = opt_text(row, c++);
    if (!v) return fail(std::move(v.error()));
    dst = std::move(*v);
    return {};
  };
  auto n = [&](std::optional<double>& dst) -> Result<void, SqliteError> {
    auto v = opt_real(row, c++);
    if (!v) return fail(std::move(v.error()));
    dst = *v;
    return {};
  };
  auto g = [&](std::optional<bool>& dst) -> Result<void, SqliteError> {
    auto v = opt_flag(row, c++);
    if (!v) return fail(std::move(v.error()));
    dst = *v;
    return {};
  };
  Result<void, SqliteError> steps[] = {
      t(r.deployment_domain), t(r.agent_id_hash), n(r.plausibility), n(r.alignment), g(r.conscience_passed),
      g(r.action_was_overridden), g(r.entropy_passed), g(r.coherence_passed), g(r.optimization_veto_passed),
      g(r.epistemic_humility_passed), t(r.selected_action), g(r.action_success), g(r.fragility_flag),
      t(r.fragility_phase)};
  for (auto& s : steps) {
    if (!s) return fail(std::move(s.error()));
  }
  return r;
}

}  // namespace

Result<std::vector<RepositoryTraceRow>, ReadError> fetch_repository_rows(store::SqliteBackend& b,
                                                                        const RepositoryFilter& f,
                                                                        const std::optional<CallerScope>& scope) {
  std::vector<SqlValue> params{format_trace_ts(f.window.since), format_trace_ts(f.window.until)};
  std::string where = "WHERE ts >= ?1 AND ts < ?2";
  // Each list is one JSON parameter, so no list length meets SQLite's parameter limit.
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"agent_id_hash", &f.agent_id_hashes}, {"deployment_domain", &f.deployment_domains},
      {"cohort_scope", &f.cohort_scope_in}};
  for (const auto& [column, items] : lists) {
    if (items->empty()) continue;
    params.emplace_back(json_text_list(*items));
    where += " AND ";
    where += column;
    where += " IN (SELECT value FROM json_each(?" + std::to_string(params.size()) + "))";
  }
  ScopeCondition condition = bind_read_scope_sqlite(scope, "cohort_target_id", params.size());
  where += " AND ";
  where += condition.sql;
  reads::append_scope_params(params, condition);
  std::string sql(kSelect);
  sql += where;
  sql += " GROUP BY trace_id ";
  sql += repository_having(f, "MAX(task_id)", "instr", kFragile);

  auto session = Session::lock(b, kOp);
  if (!session) return fail(std::move(session.error()));
  return session->all(kOp, sql, decode_row, params);
}

}  // namespace quarn::aggregates::repository
