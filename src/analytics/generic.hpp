// The members of Bodies<Dialect> (bodies.hpp), written once over the dialect's AnalyticsSql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its AnalyticsSql and then
// instantiates the Bodies. An AnalyticsSql has:
//   Session, Row, RowError, Param       the session of ReadError, its row, the row's error, a bound value
//   open(backend, op)                   the session of one body (its failure reported as `op`)
//   where(filter, scope)                the trace filter and the scope as one WHERE text and its values
//   scope(scope, already_bound)         the scope condition numbered after the body's own placeholders
//   text(v), time(t)                    binders
//   time_at(row, column)                a stored time, which must read
//   factor_means_sql(factor, scope)     the per-agent means of a payload factor
//   k...Head, k...Tail                  the other statements, around the filter's or the scope's text
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/bodies.hpp"
#include "reads/filter.hpp"

namespace quarn::analytics {

template <class Dialect>
struct AnalyticsSql;

namespace generic {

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
Result<std::int64_t, ReadError> count(typename D::Backend& b, std::string_view op, std::string_view head,
                                      std::string_view tail, const TraceFilter& f, const Scope& s) {
  auto where = D::where(f, s);
  const std::string sql = statement(head, where.sql, tail);
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  auto n = session->required(op, sql, &integers<D, 1>, where.params);
  if (!n) return fail(std::move(n.error()));
  return (*n)[0];
}

// Every row of one per-agent statement, decoded.
template <class D, class Decode>
auto per_agent(typename D::Backend& b, std::string_view op, const std::string& sql,
               const std::vector<typename D::Param>& params, Decode decode)
    -> decltype(std::declval<typename D::Session&>().all(op, sql, decode, params)) {
  auto session = D::open(b, op);
  if (!session) return fail(std::move(session.error()));
  return session->all(op, sql, decode, params);
}

}  // namespace generic

template <class Dialect>
Result<std::int64_t, ReadError> Bodies<Dialect>::count_overrides(Backend& b, const TraceFilter& f, const Scope& s) {
  using D = AnalyticsSql<Dialect>;
  return generic::count<D>(b, "count_overrides", D::kCountOverridesHead, D::kCountOverridesTail, f, s);
}

template <class Dialect>
Result<std::int64_t, ReadError> Bodies<Dialect>::count_identity_changes(Backend& b, const TraceFilter& f,
                                                                        const Scope& s) {
  using D = AnalyticsSql<Dialect>;
  return generic::count<D>(b, "count_identity_changes", D::kIdentityChangesHead, {}, f, s);
}

template <class Dialect>
Result<std::vector<AgentMean>, ReadError> Bodies<Dialect>::agent_means(Backend& b, std::string_view domain,
                                                                       const TimeWindow& w, DeviationMetric m,
                                                                       const Scope& s) {
  using D = AnalyticsSql<Dialect>;
  const ScopeCondition scope = D::scope(s, 3);
  const std::optional<FactorSource> factor = factor_source(m);
  const std::string sql = factor ? D::factor_means_sql(*factor, scope.sql)
                                 : generic::statement(D::kOverrideMeansHead, scope.sql, D::kOverrideMeansTail);
  return generic::per_agent<D>(b, factor ? "cross_agent_divergence" : "cross_agent_divergence override", sql,
                               generic::window_params<D>(domain, w, scope), &generic::agent_mean<D>);
}

template <class Dialect>
Result<std::vector<AgentOverrides>, ReadError> Bodies<Dialect>::agent_overrides(Backend& b, std::string_view domain,
                                                                                const TimeWindow& w,
                                                                                const Scope& s) {
  using D = AnalyticsSql<Dialect>;
  const ScopeCondition scope = D::scope(s, 3);
  return generic::per_agent<D>(b, "conscience_override_rates",
                               generic::statement(D::kOverrideCountsHead, scope.sql, D::kOverrideCountsTail),
                               generic::window_params<D>(domain, w, scope), &generic::agent_overrides<D>);
}

template <class Dialect>
Result<std::vector<HashChainGap>, ReadError> Bodies<Dialect>::hash_chain_gaps(Backend& b, std::string_view agent,
                                                                              const TimeWindow& w, const Scope& s) {
  using D = AnalyticsSql<Dialect>;
  const ScopeCondition scope = D::scope(s, 3);
  return generic::per_agent<D>(b, "hash_chain_gaps", generic::statement(D::kGapsHead, scope.sql, D::kGapsTail),
                               generic::window_params<D>(agent, w, scope), &generic::gap<D>);
}

template <class Dialect>
Result<AuditChainAggregate, ReadError> Bodies<Dialect>::audit_chain(Backend& b, const TraceFilter& f, bool with_gaps,
                                                                    const Scope& s) {
  using D = AnalyticsSql<Dialect>;
  constexpr std::string_view kTotals = "aggregate_audit_chain totals";
  constexpr std::string_view kGaps = "aggregate_audit_chain gaps";
  auto where = D::where(f, s);
  auto session = D::open(b, kTotals);
  if (!session) return fail(std::move(session.error()));
  auto totals = session->required(kTotals, generic::statement(D::kAuditTotalsHead, where.sql), &generic::integers<D, 3>,
                                  where.params);
  if (!totals) return fail(std::move(totals.error()));
  AuditChainAggregate a;
  a.audit_total = (*totals)[0];
  a.audit_signed = (*totals)[1];
  a.audit_hashed = (*totals)[2];
  if (!with_gaps) return a;
  auto gaps = session->required(kGaps, generic::statement(D::kAuditGapsHead, where.sql, D::kAuditGapsTail),
                                &generic::integers<D, 1>, where.params);
  if (!gaps) return fail(std::move(gaps.error()));
  a.gap_count = (*gaps)[0];
  return a;
}

template <class Dialect>
Result<ScrubCounts, ReadError> Bodies<Dialect>::scrub_counts(Backend& b, const TimeWindow& w, const Scope& s) {
  using D = AnalyticsSql<Dialect>;
  constexpr std::string_view kOp = "aggregate_scrub_stats";
  const ScopeCondition scope = D::scope(s, 2);
  std::vector<typename D::Param> params;
  params.push_back(D::time(w.since));
  params.push_back(D::time(w.until));
  reads::append_scope_params(params, scope);
  auto session = D::open(b, kOp);
  if (!session) return fail(std::move(session.error()));
  auto counts = session->required(kOp, generic::statement(D::kScrubHead, scope.sql, D::kScrubTail),
                                  &generic::integers<D, 4>, params);
  if (!counts) return fail(std::move(counts.error()));
  return ScrubCounts{(*counts)[0], (*counts)[1], (*counts)[2], (*counts)[3]};
}

template <class Dialect>
std::string Bodies<Dialect>::count_overrides_sql(std::string_view where) {
  using D = AnalyticsSql<Dialect>;
  return generic::statement(D::kCountOverridesHead, where, D::kCountOverridesTail);
}

template <class Dialect>
std::string Bodies<Dialect>::override_counts_sql(std::string_view scope) {
  using D = AnalyticsSql<Dialect>;
  return generic::statement(D::kOverrideCountsHead, scope, D::kOverrideCountsTail);
}

}  // namespace quarn::analytics
