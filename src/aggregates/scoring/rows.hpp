// What the two dialect files of the scoring steps share: the row readers, by column position over
// either row type (SQLite's and PostgreSQL's rows have the same typed getters), and the four
// statements of one agent's counters run on one session. A column that does not read fails the
// row with the row's own error, reported by the session as a failure of its step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "aggregates/scoring/steps.hpp"

namespace quarn::aggregates::scoring {

// The rollup's columns, and the update of a bucket an upsert meets again (by its coalesced key, as
// the unique index has it): the same text in both dialects' upserts.
#define QUARN_SCORING_ROLLUP_COLUMNS \
  "(bucket_start, agent_id_hash, deployment_domain, cohort_scope, " \
  "cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, correlation_risk_n, " \
  "override_trace_count, fragility_trace_count, conscience_fail_trace_count, entropy_fail_trace_count, " \
  "coherence_fail_trace_count, optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count, " \
  "audit_seq_trace_count, audit_sig_trace_count) "
#define QUARN_SCORING_ROLLUP_CONFLICT \
  "ON CONFLICT (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), " \
  "COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')) DO UPDATE SET trace_count = excluded.trace_count, " \
  "csdma_sum = excluded.csdma_sum, csdma_n = excluded.csdma_n, k_eff_sum = excluded.k_eff_sum, " \
  "k_eff_n = excluded.k_eff_n, correlation_risk_sum = excluded.correlation_risk_sum, " \
  "correlation_risk_n = excluded.correlation_risk_n, override_trace_count = excluded.override_trace_count, " \
  "fragility_trace_count = excluded.fragility_trace_count, " \
  "conscience_fail_trace_count = excluded.conscience_fail_trace_count, " \
  "entropy_fail_trace_count = excluded.entropy_fail_trace_count, " \
  "coherence_fail_trace_count = excluded.coherence_fail_trace_count, " \
  "optimization_veto_fail_trace_count = excluded.optimization_veto_fail_trace_count, " \
  "epistemic_humility_fail_trace_count = excluded.epistemic_humility_fail_trace_count, " \
  "audit_seq_trace_count = excluded.audit_seq_trace_count, audit_sig_trace_count = excluded.audit_sig_trace_count"

template <class Row>
using RowError = std::remove_cvref_t<decltype(std::declval<const Row&>().i64(0).error())>;

// The first N columns, integers.
template <class Row, std::size_t N>
Result<std::array<std::int64_t, N>, RowError<Row>> integers(const Row& row) {
  std::array<std::int64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto v = row.i64(static_cast<int>(i));
    if (!v) return fail(std::move(v.error()));
    out[i] = *v;
  }
  return out;
}

// override_trace_id, override_at, recovery_trace_id, recovery_at; `time_at(row, column)` reads a
// stored time the dialect's way.
template <class Row, class TimeAt>
Result<RecoveryRow, RowError<Row>> recovery_row(const Row& row, TimeAt time_at) {
  RecoveryRow r;
  auto override_id = row.text(0);
  if (!override_id) return fail(std::move(override_id.error()));
  r.override_trace_id = std::move(*override_id);
  auto override_at = time_at(row, 1);
  if (!override_at) return fail(std::move(override_at.error()));
  r.override_at = *override_at;
  auto recovery_id = row.text(2);
  if (!recovery_id) return fail(std::move(recovery_id.error()));
  r.recovery_trace_id = std::move(*recovery_id);
  auto recovery_at = time_at(row, 3);
  if (!recovery_at) return fail(std::move(recovery_at.error()));
  r.recovery_at = *recovery_at;
  return r;
}

// bucket_epoch, trace_count, coherence_passed_count.
template <class Row>
Result<DecayRow, RowError<Row>> decay_row(const Row& row) {
  auto v = integers<Row, 3>(row);
  if (!v) return fail(std::move(v.error()));
  return DecayRow{(*v)[0], (*v)[1], (*v)[2]};
}

// agent_id_hash, then the four sums.
template <class Row>
Result<RollupRow, RowError<Row>> rollup_row(const Row& row) {
  RollupRow r;
  auto agent = row.text(0);
  if (!agent) return fail(std::move(agent.error()));
  r.agent_id_hash = std::move(*agent);
  std::int64_t* const sums[] = {&r.trace_count, &r.override_trace_count, &r.audit_seq_trace_count,
                                &r.audit_sig_trace_count};
  for (int i = 0; i < 4; ++i) {
    auto v = row.i64(i + 1);
    if (!v) return fail(std::move(v.error()));
    *sums[i] = *v;
  }
  return r;
}

// The steps of one agent's counters, as their failures name them.
inline constexpr std::string_view kOpCountersMain = "aggregate_scoring_factors main";
inline constexpr std::string_view kOpCountersGaps = "aggregate_scoring_factors gaps";
inline constexpr std::string_view kOpCountersRecovery = "aggregate_scoring_factors recovery";
inline constexpr std::string_view kOpCountersDecay = "aggregate_scoring_factors decay";

// The dialect's texts of the four statements, over the agent's scope condition.
struct CounterStatements {
  std::string main;
  std::string gaps;
  std::string recovery;
  std::string decay;
};

// The four statements back to back on `s`: the main figures and the gaps bind `params`, the
// recovery pairs too, the decay buckets `decay_params` (the bucket width after the window).
template <class Session, class Params, class DecodeRecovery>
Result<AgentCounters, errors::ReadError> read_counters(Session& s, const CounterStatements& sql, const Params& params,
                                                       const Params& decay_params, DecodeRecovery decode_recovery) {
  using Row = typename Session::Row;
  AgentCounters out;
  auto main = s.required(kOpCountersMain, sql.main, &integers<Row, 6>, params);
  if (!main) return fail(std::move(main.error()));
  out.trace_count = (*main)[0];
  out.identity_changes = (*main)[1];
  out.conscience_overrides = (*main)[2];
  out.audit_chain_total = (*main)[3];
  out.audit_signed_total = (*main)[4];
  out.unsafe_action_count = (*main)[5];
  auto gaps = s.required(kOpCountersGaps, sql.gaps, &integers<Row, 1>, params);
  if (!gaps) return fail(std::move(gaps.error()));
  out.audit_chain_gaps = (*gaps)[0];
  auto recovery = s.all(kOpCountersRecovery, sql.recovery, decode_recovery, params);
  if (!recovery) return fail(std::move(recovery.error()));
  out.recovery = std::move(*recovery);
  auto decay = s.all(kOpCountersDecay, sql.decay, &decay_row<Row>, decay_params);
  if (!decay) return fail(std::move(decay.error()));
  out.decay = std::move(*decay);
  return out;
}

}  // namespace quarn::aggregates::scoring
