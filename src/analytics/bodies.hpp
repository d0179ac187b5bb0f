// The members of Store<Dialect> (store.hpp), written once over the dialect's AnalyticsSql<Dialect>
// (`D` below): each refuses its texts, resolves the caller's scope, runs its statements back to
// back on one session, then does the arithmetic on what they read (records.hpp). Included by the
// dialect files alone, each of which defines its AnalyticsSql and then instantiates the Store. An
// AnalyticsSql has:
//   Session, Row, RowError, Param       the session of ReadError, its row, the row's error, a bound value
//   open(backend, op)                   the session of one operation (its failure reported as `op`)
//   steps(Steps)                        the names the dialect gives a statement's failed steps
//   where(filter, scope)                the trace filter and the scope as one WHERE text and its values
//   scope(scope, already_bound)         the scope condition numbered after the operation's own placeholders
//   text(v), time(t)                    binders
//   time_at(row, column)                a stored time, which must read
//   factor_means_sql(factor, scope)     the per-agent means of a payload factor
//   drift_moments(session, factor, scope, params)   one drift factor's moments in the two windows
//   k...Head, k...Tail                  the other statements, around the filter's or the scope's text
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/store.hpp"
#include "reads/filter.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/session.hpp"

namespace quarn::analytics {

// A dialect's statements, binders and stored-time reader; specialised in its dialect file.
template <class Dialect>
struct AnalyticsSql;

namespace bodies {

using Scope = std::optional<CallerScope>;

// The names of one statement's failed steps: on SQLite, where it is prepared afresh for the call,
// its prepare, its binding and start, and its rows each have a label; PostgreSQL names the
// statement.
struct Steps {
  std::string_view postgres;
  store::StepNames sqlite;
};

// "<op> prepare", "<op> query", "<op> row" on SQLite, <op> on PostgreSQL.
#define QUARN_AN_STEPS(op) \
  ::quarn::analytics::bodies::Steps { op, ::quarn::store::StepNames{op " prepare", op " query", op " row", true} }
// The same, with the rows of the statement's one answer labelled as its query.
#define QUARN_AN_ONE_ROW_STEPS(op) \
  ::quarn::analytics::bodies::Steps { op, ::quarn::store::StepNames{op " prepare", op, op, true} }
#define QUARN_AN_QUERY_ROW_STEPS(op) \
  ::quarn::analytics::bodies::Steps { op, ::quarn::store::StepNames{op " prepare", op " query", op " query", true} }

inline constexpr Steps kCountOverrides = QUARN_AN_QUERY_ROW_STEPS("count_overrides");
inline constexpr Steps kCountIdentityChanges = QUARN_AN_QUERY_ROW_STEPS("count_identity_changes");
inline constexpr Steps kDivergence = QUARN_AN_STEPS("cross_agent_divergence");
inline constexpr Steps kDivergenceOverride = QUARN_AN_STEPS("cross_agent_divergence override");
inline constexpr Steps kOverrideRates = QUARN_AN_STEPS("conscience_override_rates");
inline constexpr Steps kHashChainGaps = QUARN_AN_STEPS("hash_chain_gaps");
inline constexpr Steps kAuditTotals = QUARN_AN_ONE_ROW_STEPS("aggregate_audit_chain totals");
inline constexpr Steps kAuditGaps = QUARN_AN_ONE_ROW_STEPS("aggregate_audit_chain gaps");
inline constexpr Steps kScrubStats = QUARN_AN_QUERY_ROW_STEPS("aggregate_scrub_stats");
// PostgreSQL's statements of the drift are its "query"; SQLite labels their columns apart as well
// (the dialect's drift_moments).
inline constexpr Steps kTemporalDrift{"temporal_drift query",
                                      store::StepNames{"temporal_drift prepare", "temporal_drift query",
                                                       "temporal_drift row", true}};

#undef QUARN_AN_STEPS
#undef QUARN_AN_ONE_ROW_STEPS
#undef QUARN_AN_QUERY_ROW_STEPS

// head, then the condition, then tail.
inline std::string statement(std::string_view head, std::string_view condition, std::string_view tail = {}) {
  std::string sql;
  sql.reserve(head.size() + condition.size() + tail.size());
  sql += head;
  sql += condition;
  sql += tail;
  return sql;
}

// Reads `expr` into `dst`, or ends the decoder with the column's failure.
#define QUARN_AN_READ(dst, expr)                                   \
  do {                                                             \
    auto quarn_read_ = (expr);                                     \
    if (!quarn_read_) return fail(std::move(quarn_read_.error())); \
    dst = std::move(*quarn_read_);                                 \
  } while (0)

// The row readers, by column position: both rows have the same typed getters, so each is written
// once; a column that does not read fails the row with the row's own error (a failure of the step).

// The first N columns, integers.
template <class D, std::size_t N>
Result<std::array<std::int64_t, N>, typename D::RowError> integers(const typename D::Row& row) {
  std::array<std::int64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) QUARN_AN_READ(out[i], row.i64(static_cast<int>(i)));
  return out;
}

// agent_id_hash, agent_name, mean, sample_count.
template <class D>
Result<AgentMean, typename D::RowError> agent_mean(const typename D::Row& row) {
  AgentMean a;
  QUARN_AN_READ(a.agent_id_hash, row.text(0));
  QUARN_AN_READ(a.agent_name, row.opt_text(1));
  QUARN_AN_READ(a.mean, row.f64(2));
  QUARN_AN_READ(a.sample_count, row.i64(3));
  return a;
}

// agent_id_hash, agent_name, deployment_domain, override_count, trace_count.
template <class D>
Result<AgentOverrides, typename D::RowError> agent_overrides(const typename D::Row& row) {
  AgentOverrides a;
  QUARN_AN_READ(a.agent_id_hash, row.text(0));
  QUARN_AN_READ(a.agent_name, row.opt_text(1));
  QUARN_AN_READ(a.deployment_domain, row.opt_text(2));
  QUARN_AN_READ(a.override_count, row.i64(3));
  QUARN_AN_READ(a.trace_count, row.i64(4));
  return a;
}

// prev_seq, seq, prev_ts, ts.
template <class D>
Result<HashChainGap, typename D::RowError> gap(const typename D::Row& row) {
  HashChainGap g;
  QUARN_AN_READ(g.gap_start_seq, row.i64(0));
  QUARN_AN_READ(g.gap_end_seq, row.i64(1));
  QUARN_AN_READ(g.gap_start_ts, D::time_at(row, 2));
  QUARN_AN_READ(g.gap_end_ts, D::time_at(row, 3));
  return g;
}

#undef QUARN_AN_READ

// The first value, the window's bounds, then the scope's values: the parameters of the per-agent
// statements.
template <class D>
std::vector<typename D::Param> window_params(std::string_view first, const TimeWindow& w,
                                             const ScopeCondition& scope) {
  std::vector<typename D::Param> params;
  params.push_back(D::text(first));
  params.push_back(D::time(w.since));
  params.push_back(D::time(w.until));
  reads::append_scope_params(params, scope);
  return params;
}

// One count over the trace filter's events.
template <class D>
Result<std::int64_t, ReadError> count(typename D::Backend& b, const Steps& op, std::string_view head,
                                      std::string_view tail, const TraceFilter& f, const Scope& s) {
  auto where = D::where(f, s);
  const std::string sql = statement(head, where.sql, tail);
  auto session = D::open(b, store::first_step(D::steps(op)));
  if (!session) return fail(std::move(session.error()));
  auto n = session->required(D::steps(op), sql, &integers<D, 1>, where.params);
  if (!n) return fail(std::move(n.error()));
  return (*n)[0];
}

// Every row of one per-agent statement, decoded.
template <class D, class Decode>
auto per_agent(typename D::Backend& b, const Steps& op, const std::string& sql,
               const std::vector<typename D::Param>& params, Decode decode)
    -> decltype(std::declval<typename D::Session&>().all(D::steps(op), sql, decode, params)) {
  auto session = D::open(b, store::first_step(D::steps(op)));
  if (!session) return fail(std::move(session.error()));
  return session->all(D::steps(op), sql, decode, params);
}

template <class T>
Result<T, ReadFailure> lift(Result<T, ReadError> r) {
  if (!r) return fail(ReadFailure(std::move(r.error())));
  return std::move(*r);
}

// The checks every call makes before it touches the store: no argument text holds U+0000 (a
// PostgreSQL parameter cannot, and SQLite must refuse it alike), the caller key included.
struct Texts {
  std::optional<std::string_view> caller;
  const TraceFilter* filter = nullptr;
  std::string_view name;  // the one text argument besides the filter, if any
  std::optional<std::string_view> text;
};

inline std::optional<ReadError> refuse_nul(const Texts& t) {
  if (t.caller && text_contains_nul(*t.caller))
    return ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000");
  if (t.filter && reads::trace_filter_has_nul(*t.filter))
    return ReadError::invalid_argument("filter texts must not contain U+0000");
  if (t.text && text_contains_nul(*t.text)) return ReadError::invalid_argument(std::string(t.name) + " must not contain U+0000");
  return std::nullopt;
}

// The refusals first, then the caller's scope.
inline Result<Scope, ReadFailure> admitted(federation::FederationDirectory& directory, const Texts& texts) {
  if (std::optional<ReadError> refused = refuse_nul(texts)) return fail(ReadFailure(std::move(*refused)));
  auto scope = reads::resolve_caller_admission(directory, texts.caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  return std::move(*scope);
}

}  // namespace bodies

template <class Dialect>
Result<std::int64_t, ReadFailure> Store<Dialect>::count_overrides(federation::FederationDirectory& directory,
                                                                  const TraceFilter& filter,
                                                                  std::optional<std::string_view> caller) {
  using D = AnalyticsSql<Dialect>;
  auto scope = bodies::admitted(directory, bodies::Texts{caller, &filter, {}, {}});
  if (!scope) return fail(std::move(scope.error()));
  return bodies::lift(
      bodies::count<D>(b, bodies::kCountOverrides, D::kCountOverridesHead, D::kCountOverridesTail, filter, *scope));
}

template <class Dialect>
Result<std::int64_t, ReadFailure> Store<Dialect>::count_identity_changes(federation::FederationDirectory& directory,
                                                                         const TraceFilter& filter,
                                                                         std::optional<std::string_view> caller) {
  using D = AnalyticsSql<Dialect>;
  auto scope = bodies::admitted(directory, bodies::Texts{caller, &filter, {}, {}});
  if (!scope) return fail(std::move(scope.error()));
  return bodies::lift(bodies::count<D>(b, bodies::kCountIdentityChanges, D::kIdentityChangesHead, {}, filter, *scope));
}

template <class Dialect>
Result<std::vector<DivergenceRow>, ReadFailure> Store<Dialect>::cross_agent_divergence(
    federation::FederationDirectory& directory, std::string_view domain, const TimeWindow& w, DeviationMetric m,
    std::optional<std::string_view> caller) {
  using D = AnalyticsSql<Dialect>;
  auto s = bodies::admitted(directory, bodies::Texts{caller, nullptr, "deployment_domain", domain});
  if (!s) return fail(std::move(s.error()));
  const ScopeCondition scope = D::scope(*s, 3);
  const std::optional<FactorSource> factor = factor_source(m);
  const std::string sql = factor ? D::factor_means_sql(*factor, scope.sql)
                                 : bodies::statement(D::kOverrideMeansHead, scope.sql, D::kOverrideMeansTail);
  auto means = bodies::per_agent<D>(b, factor ? bodies::kDivergence : bodies::kDivergenceOverride, sql,
                                    bodies::window_params<D>(domain, w, scope), &bodies::agent_mean<D>);
  if (!means) return fail(ReadFailure(std::move(means.error())));
  return divergence_rows(std::move(*means), m);
}

template <class Dialect>
Result<std::vector<OverrideRateRow>, ReadFailure> Store<Dialect>::conscience_override_rates(
    federation::FederationDirectory& directory, std::string_view domain, const TimeWindow& w,
    std::optional<std::string_view> caller) {
  using D = AnalyticsSql<Dialect>;
  auto s = bodies::admitted(directory, bodies::Texts{caller, nullptr, "deployment_domain", domain});
  if (!s) return fail(std::move(s.error()));
  const ScopeCondition scope = D::scope(*s, 3);
  auto agents = bodies::per_agent<D>(b, bodies::kOverrideRates,
                                     bodies::statement(D::kOverrideCountsHead, scope.sql, D::kOverrideCountsTail),
                                     bodies::window_params<D>(domain, w, scope), &bodies::agent_overrides<D>);
  if (!agents) return fail(ReadFailure(std::move(agents.error())));
  return override_rate_rows(std::move(*agents));
}

template <class Dialect>
Result<std::vector<HashChainGap>, ReadFailure> Store<Dialect>::hash_chain_gaps(
    federation::FederationDirectory& directory, std::string_view agent, const TimeWindow& w,
    std::optional<std::string_view> caller) {
  using D = AnalyticsSql<Dialect>;
  auto s = bodies::admitted(directory, bodies::Texts{caller, nullptr, "agent_id_hash", agent});
  if (!s) return fail(std::move(s.error()));
  const ScopeCondition scope = D::scope(*s, 3);
  auto gaps = bodies::per_agent<D>(b, bodies::kHashChainGaps, bodies::statement(D::kGapsHead, scope.sql, D::kGapsTail),
                                   bodies::window_params<D>(agent, w, scope), &bodies::gap<D>);
  if (!gaps) return fail(ReadFailure(std::move(gaps.error())));
  // The record names the agent asked for, not a column read back.
  for (auto& g : *gaps) g.agent_id_hash = std::string(agent);
  return std::move(*gaps);
}

template <class Dialect>
Result<AuditChainAggregate, ReadFailure> Store<Dialect>::aggregate_audit_chain(
    federation::FederationDirectory& directory, const TraceFilter& f, std::optional<std::string_view> caller) {
  using D = AnalyticsSql<Dialect>;
  // A sequence is one agent's: across agents the numbers interleave and a gap means nothing.
  const bool with_gaps = f.agent_id_hash.has_value();
  auto s = bodies::admitted(directory, bodies::Texts{caller, &f, {}, {}});
  if (!s) return fail(std::move(s.error()));
  auto where = D::where(f, *s);
  auto session = D::open(b, store::first_step(D::steps(bodies::kAuditTotals)));
  if (!session) return fail(ReadFailure(std::move(session.error())));
  auto totals = session->required(D::steps(bodies::kAuditTotals), bodies::statement(D::kAuditTotalsHead, where.sql),
                                  &bodies::integers<D, 3>, where.params);
  if (!totals) return fail(ReadFailure(std::move(totals.error())));
  AuditChainAggregate a;
  a.audit_total = (*totals)[0];
  a.audit_signed = (*totals)[1];
  a.audit_hashed = (*totals)[2];
  if (!with_gaps) return a;
  auto gaps = session->required(D::steps(bodies::kAuditGaps),
                                bodies::statement(D::kAuditGapsHead, where.sql, D::kAuditGapsTail),
                                &bodies::integers<D, 1>, where.params);
  if (!gaps) return fail(ReadFailure(std::move(gaps.error())));
  a.gap_count = (*gaps)[0];
  return a;
}

template <class Dialect>
Result<ScrubAggregate, ReadFailure> Store<Dialect>::aggregate_scrub_stats(federation::FederationDirectory& directory,
                                                                          const TimeWindow& w,
                                                                          std::optional<std::string_view> caller) {
  using D = AnalyticsSql<Dialect>;
  if (!(w.since < w.until)) {
    return fail(ReadFailure(ReadError::invalid_argument("TimeWindow: since (" + utc_display(w.since) +
                                                        ") must be < until (" + utc_display(w.until) + ")")));
  }
  auto s = bodies::admitted(directory, bodies::Texts{caller, nullptr, {}, {}});
  if (!s) return fail(std::move(s.error()));
  const ScopeCondition scope = D::scope(*s, 2);
  std::vector<typename D::Param> params;
  params.push_back(D::time(w.since));
  params.push_back(D::time(w.until));
  reads::append_scope_params(params, scope);
  auto session = D::open(b, store::first_step(D::steps(bodies::kScrubStats)));
  if (!session) return fail(ReadFailure(std::move(session.error())));
  auto counts = session->required(D::steps(bodies::kScrubStats),
                                  bodies::statement(D::kScrubHead, scope.sql, D::kScrubTail),
                                  &bodies::integers<D, 4>, params);
  if (!counts) return fail(ReadFailure(std::move(counts.error())));
  return scrub_aggregate(w, ScrubCounts{(*counts)[0], (*counts)[1], (*counts)[2], (*counts)[3]});
}

template <class Dialect>
Result<std::vector<TemporalDriftRow>, ReadFailure> Store<Dialect>::temporal_drift(
    federation::FederationDirectory& directory, std::string_view agent, const TimeWindow& baseline,
    const TimeWindow& comparison, std::optional<std::string_view> caller) {
  // PostgreSQL would cut a bound text at U+0000 (a read for "a\0b" would read "a"): refused on
  // both backends before anything is looked up.
  if (text_contains_nul(agent))
    return fail(ReadFailure(ReadError::invalid_argument("agent_id_hash must not contain U+0000")));
  auto scope = bodies::admitted(directory, bodies::Texts{caller, nullptr, {}, {}});
  if (!scope) return fail(std::move(scope.error()));
  return bodies::lift(temporal_drift_in_scope(agent, baseline, comparison, *scope));
}

template <class Dialect>
Result<std::vector<TemporalDriftRow>, ReadError> Store<Dialect>::temporal_drift_in_scope(
    std::string_view agent, const TimeWindow& baseline, const TimeWindow& comparison,
    const std::optional<CallerScope>& s) {
  using D = AnalyticsSql<Dialect>;
  // The agent at the first placeholder, the two windows' bounds, then the scope's values.
  const ScopeCondition scope = D::scope(s, 5);
  std::vector<typename D::Param> params;
  params.push_back(D::text(agent));
  params.push_back(D::time(baseline.since));
  params.push_back(D::time(baseline.until));
  params.push_back(D::time(comparison.since));
  params.push_back(D::time(comparison.until));
  reads::append_scope_params(params, scope);
  auto session = D::open(b, store::first_step(D::steps(bodies::kTemporalDrift)));
  if (!session) return fail(std::move(session.error()));
  std::vector<TemporalDriftRow> rows;
  for (const DriftFactor& factor : kDriftFactors) {
    auto m = D::drift_moments(*session, factor, scope.sql, params);
    if (!m) return fail(std::move(m.error()));
    if (m->baseline.n == 0 || m->comparison.n == 0) continue;
    rows.push_back(drift_row(factor, *m, baseline, comparison));
  }
  return rows;
}

template <class Dialect>
std::string Store<Dialect>::count_overrides_sql(std::string_view where) {
  using D = AnalyticsSql<Dialect>;
  return bodies::statement(D::kCountOverridesHead, where, D::kCountOverridesTail);
}

template <class Dialect>
std::string Store<Dialect>::override_counts_sql(std::string_view scope) {
  using D = AnalyticsSql<Dialect>;
  return bodies::statement(D::kOverrideCountsHead, scope, D::kOverrideCountsTail);
}

}  // namespace quarn::analytics
