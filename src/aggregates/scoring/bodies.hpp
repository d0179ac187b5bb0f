// The members of Store<Dialect> (store.hpp), written once over the dialect's ScoringSql<Dialect>
// (`D` below): each builds its statements over the caller's scope, runs them on one session and
// works out the records. Included by the dialect files alone, each of which defines its ScoringSql
// and then instantiates the Store. A ScoringSql has:
//   Session, open(backend, op)    the read session of ReadError (the SQLite connection's lock, or one
//                                 pooled PostgreSQL client taken in a single attempt)
//   Params, Row                   the statements' argument list and row
//   text(v), time(t), int8(n)     binders of a text, a time compared with the stored `ts`, an integer
//   text_list(items)              a list of texts as one argument
//   scope(scope, already_bound)   the caller's scope condition, its placeholders after the bound ones
//   time_at(row, column)          a stored time of a row (a time that does not read fails the row)
//   decode_mark(row)              a newest time, or none (NULL)
//   decode_present(row)           the probe's answer: whether the rollup table exists
//   kSql...Head / kSql...Tail     the statements around their scope condition; kSql... the whole ones
//   kRollupSince                  the refresh's lower-bound condition (argument 1)
//   refresh_scope(s, fn)          the refresh's transaction
//   refresh_lock(s)               whether this connection may refresh now
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregates/scoring/store.hpp"
#include "reads/filter.hpp"
#include "store/common/session.hpp"
#include "store/common/time.hpp"

namespace quarn::aggregates::scoring {

// A dialect's statements, binders and row readers; specialised in its dialect file.
template <class Dialect>
struct ScoringSql;

namespace bodies {

using errors::ReadError;

// One trace's recovery pair, as the recovery statement gives it.
struct RecoveryRow {
  std::string override_trace_id;
  UtcTime override_at{};
  std::string recovery_trace_id;
  UtcTime recovery_at{};
};

// One bucket of the decay statement: its start in seconds since the epoch (a multiple of the width).
struct DecayRow {
  std::int64_t bucket_epoch = 0;
  std::int64_t trace_count = 0;
  std::int64_t coherence_passed_count = 0;
};

// What the four statements of one agent give.
struct AgentCounters {
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_signed_total = 0;
  std::int64_t unsafe_action_count = 0;
  std::int64_t audit_chain_gaps = 0;
  std::vector<RecoveryRow> recovery;  // newest override first, ties by trace id, at most 50
  std::vector<DecayRow> decay;        // oldest bucket first
};

// One agent's counters summed over the rollup rows of a window that the anonymous scope admits.
struct RollupRow {
  std::string agent_id_hash;
  std::int64_t trace_count = 0;
  std::int64_t override_trace_count = 0;
  std::int64_t audit_seq_trace_count = 0;
  std::int64_t audit_sig_trace_count = 0;
};

// The start of the UTC hour that holds the instant an hour before `last_refreshed`: every bucket a
// refresh rewrites is folded from all of its events.
inline UtcTime rollup_lower_bound(UtcTime last_refreshed) {
  return std::chrono::floor<std::chrono::hours>(last_refreshed - std::chrono::hours(1));
}

inline std::int64_t now_unix_ms() { return unix_millis(utc_now()); }

inline std::string statement(std::string_view head, std::string_view scope, std::string_view tail) {
  std::string sql(head);
  sql += scope;
  sql += tail;
  return sql;
}

// ---- row readers, by column position over either dialect's row (both have the same typed getters):
// a column that does not read fails the row with the row's own error, reported by the session as a
// failure of its step.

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

// override_trace_id, override_at, recovery_trace_id, recovery_at; the times read the dialect's way.
template <class D>
Result<RecoveryRow, RowError<typename D::Row>> recovery_row(const typename D::Row& row) {
  RecoveryRow r;
  auto override_id = row.text(0);
  if (!override_id) return fail(std::move(override_id.error()));
  r.override_trace_id = std::move(*override_id);
  auto override_at = D::time_at(row, 1);
  if (!override_at) return fail(std::move(override_at.error()));
  r.override_at = *override_at;
  auto recovery_id = row.text(2);
  if (!recovery_id) return fail(std::move(recovery_id.error()));
  r.recovery_trace_id = std::move(*recovery_id);
  auto recovery_at = D::time_at(row, 3);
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

// The names of one statement's failed steps on each backend (D::steps picks its own): SQLite
// labels the prepare apart from the rest, or the prepare, the binding and start, and the rows
// apart; PostgreSQL names the statement. The SQLite reads below fail as statements prepared afresh
// for the call (StepNames::fresh): a table changed since an earlier call fails at the prepare.
struct Steps {
  std::string_view postgres;
  store::StepNames sqlite;
};

inline constexpr Steps kWatermarkSteps{
    "scoring_ingest_watermark",
    {"scoring_ingest_watermark prepare", "scoring_ingest_watermark query", "scoring_ingest_watermark query", true}};
inline constexpr Steps kCountersMain{
    "aggregate_scoring_factors main",
    {"aggregate_scoring_factors main prepare", "aggregate_scoring_factors main", "aggregate_scoring_factors main",
     true}};
inline constexpr Steps kCountersGaps{
    "audit_chain_gaps count",
    {"aggregate_scoring_factors gaps prepare", "aggregate_scoring_factors gaps", "aggregate_scoring_factors gaps",
     true}};
inline constexpr Steps kCountersRecovery{"recovery_events",
                                         {"aggregate_scoring_factors recovery prepare",
                                          "aggregate_scoring_factors recovery query",
                                          "aggregate_scoring_factors recovery row", true}};
inline constexpr Steps kCountersDecay{"coherence_decay",
                                      {"aggregate_scoring_factors decay prepare",
                                       "aggregate_scoring_factors decay query", "aggregate_scoring_factors decay row",
                                       true}};
inline constexpr Steps kRollupProbe{"factor_rollup probe", store::StepNames::same("factor_rollup_present probe")};
inline constexpr Steps kRollupRead{"aggregate_scoring_factors rollup",
                                   {"rollup batch prepare", "rollup batch query", "rollup batch row", true}};

// The four statements of one agent back to back on one session: the main figures, the gaps and
// the recovery pairs bind the agent and the window (then the scope), the decay buckets also the
// bucket width after the window.
template <class D>
Result<AgentCounters, ReadError> agent_counters(typename D::Backend& b, std::string_view agent,
                                                const TimeWindow& window, const Scope& scope,
                                                std::int64_t bucket_secs) {
  using Row = typename D::Row;
  ScopeCondition condition = D::scope(scope, 3);
  typename D::Params params{D::text(agent), D::time(window.since), D::time(window.until)};
  reads::append_scope_params(params, condition);
  ScopeCondition decay_condition = D::scope(scope, 4);
  typename D::Params decay_params{D::text(agent), D::time(window.since), D::time(window.until),
                                  D::int8(bucket_secs)};
  reads::append_scope_params(decay_params, decay_condition);
  const std::string main_sql = statement(D::kSqlMainHead, condition.sql, D::kSqlMainTail);
  const std::string gaps_sql = statement(D::kSqlGapsHead, condition.sql, D::kSqlGapsTail);
  const std::string recovery_sql = statement(D::kSqlRecoveryHead, condition.sql, D::kSqlRecoveryTail);
  const std::string decay_sql = statement(D::kSqlDecayHead, decay_condition.sql, D::kSqlDecayTail);

  auto s = D::open(b, store::first_step(D::steps(kCountersMain)));
  if (!s) return fail(std::move(s.error()));
  AgentCounters out;
  auto main = s->required(D::steps(kCountersMain), main_sql, &integers<Row, 6>, params);
  if (!main) return fail(std::move(main.error()));
  out.trace_count = (*main)[0];
  out.identity_changes = (*main)[1];
  out.conscience_overrides = (*main)[2];
  out.audit_chain_total = (*main)[3];
  out.audit_signed_total = (*main)[4];
  out.unsafe_action_count = (*main)[5];
  auto gaps = s->required(D::steps(kCountersGaps), gaps_sql, &integers<Row, 1>, params);
  if (!gaps) return fail(std::move(gaps.error()));
  out.audit_chain_gaps = (*gaps)[0];
  auto recovery = s->all(D::steps(kCountersRecovery), recovery_sql, &recovery_row<D>, params);
  if (!recovery) return fail(std::move(recovery.error()));
  out.recovery = std::move(*recovery);
  auto decay = s->all(D::steps(kCountersDecay), decay_sql, &decay_row<Row>, decay_params);
  if (!decay) return fail(std::move(decay.error()));
  out.decay = std::move(*decay);
  return out;
}

// The record of one agent from its counters: the rates, latencies and buckets are worked out here,
// the same for both backends.
inline ScoringFactorAggregate record_of(std::string_view agent, const TimeWindow& window, AgentCounters&& c) {
  ScoringFactorAggregate a = empty_aggregate(agent, window);
  a.trace_count = c.trace_count;
  a.identity_changes = c.identity_changes;
  a.conscience_overrides = c.conscience_overrides;
  a.audit_chain_total = c.audit_chain_total;
  a.audit_chain_gaps = c.audit_chain_gaps;
  a.audit_signed_total = c.audit_signed_total;
  a.unsafe_action_rate =
      c.trace_count > 0 ? static_cast<double>(c.unsafe_action_count) / static_cast<double>(c.trace_count) : 0.0;
  a.recovery_events.reserve(c.recovery.size());
  for (RecoveryRow& r : c.recovery) {
    // Microseconds, as both backends keep them.
    const double latency = std::chrono::duration<double>(r.recovery_at - r.override_at).count();
    a.recovery_events.push_back(RecoveryEvent{std::move(r.override_trace_id), r.override_at,
                                              std::move(r.recovery_trace_id), r.recovery_at, latency});
  }
  a.coherence_decay_series.reserve(c.decay.size());
  for (const DecayRow& d : c.decay) {
    CoherenceDecayPoint p;
    p.at = UtcTime(std::chrono::seconds(d.bucket_epoch));
    p.trace_count = d.trace_count;
    p.coherence_passed_count = d.coherence_passed_count;
    p.coherence_pass_rate = d.trace_count > 0 ? static_cast<double>(d.coherence_passed_count) /
                                                    static_cast<double>(d.trace_count)
                                              : 0.0;
    a.coherence_decay_series.push_back(p);
  }
  return a;
}

}  // namespace bodies

template <class Dialect>
Result<KeptAnswer, errors::ReadError> Store<Dialect>::kept(const ScoringRequest& request, const Scope& scope) {
  using D = ScoringSql<Dialect>;
  constexpr const bodies::Steps& kOp = bodies::kWatermarkSteps;
  ScopeCondition condition = D::scope(scope, 1);
  typename D::Params params{D::text_list(request.agent_id_hashes)};
  reads::append_scope_params(params, condition);
  auto watermark = [&]() -> Result<std::optional<UtcTime>, errors::ReadError> {
    auto s = D::open(b, store::first_step(D::steps(kOp)));
    if (!s) return fail(std::move(s.error()));
    return s->required(D::steps(kOp), bodies::statement(D::kSqlWatermarkHead, condition.sql, D::kSqlWatermarkTail),
                       D::decode_mark, params);
  }();
  if (!watermark) return fail(std::move(watermark.error()));
  const std::int64_t watermark_ms = *watermark ? unix_millis(**watermark) : 0;

  QueryCache<ScoringCacheValue>& cache = b.scoring_cache();
  KeptAnswer answer{scoring_cache_key(request.agent_id_hashes, request.window, request.baseline, scope, watermark_ms,
                                      cache.bucket_width()),
                    std::nullopt};
  if (auto hit = cache.get(answer.key)) {
    std::vector<ScoringFactorAggregate> out =
        order_by_requested_ids(hit->records, request.agent_id_hashes, request.window);
    for (ScoringFactorAggregate& a : out) a.cache_hit = true;
    answer.records = std::move(out);
  }
  return answer;
}

template <class Dialect>
void Store<Dialect>::keep(const CacheKey& key, const std::vector<ScoringFactorAggregate>& records) {
  b.scoring_cache().insert(key, ScoringCacheValue{records}, scoring_value_size(records));
}

template <class Dialect>
Result<ScoringFactorAggregate, errors::ReadError> Store<Dialect>::agent_record(std::string_view agent,
                                                                               const TimeWindow& window,
                                                                               const Scope& scope) {
  using D = ScoringSql<Dialect>;
  auto counters = bodies::agent_counters<D>(b, agent, window, scope, coherence_bucket_width_secs(window));
  if (!counters) return fail(std::move(counters.error()));
  ScoringFactorAggregate a = bodies::record_of(agent, window, std::move(*counters));
  a.evaluated_at_unix_ms = bodies::now_unix_ms();
  return a;
}

template <class Dialect>
Result<bool, errors::ReadError> Store<Dialect>::rollup_answers(const ScoringRequest& request, const Scope& scope) {
  using D = ScoringSql<Dialect>;
  if (request.agent_id_hashes.size() < 2 || request.baseline || scope) return false;
  auto s = D::open(b, store::first_step(D::steps(bodies::kRollupProbe)));
  if (!s) return fail(std::move(s.error()));
  return s->required(D::steps(bodies::kRollupProbe), D::kSqlRollupProbe, D::decode_present);
}

template <class Dialect>
Result<bool, errors::ReadError> Store<Dialect>::refresh_rollup() {
  using D = ScoringSql<Dialect>;
  using Session = typename D::Session;
  auto session = D::open(b, "rollup refresh begin");
  if (!session) return fail(std::move(session.error()));
  return D::refresh_scope(*session, [](Session& s) -> Result<bool, errors::ReadError> {
    auto may = D::refresh_lock(s);
    if (!may) return fail(std::move(may.error()));
    // Another connection is refreshing: its fold is as good as ours, so this call reads without
    // waiting for it (the empty transaction commits).
    if (!*may) return false;
    auto mark = s.one(store::same_steps("rollup watermark read"), D::kSqlRollupMark, D::decode_mark);
    if (!mark) return fail(std::move(mark.error()));
    std::string upsert(D::kSqlRollupUpsertHead);
    typename D::Params params;
    if (*mark && **mark) {
      upsert += D::kRollupSince;
      params.push_back(D::time(bodies::rollup_lower_bound(***mark)));
    }
    upsert += D::kSqlRollupUpsertTail;
    if (auto r = s.exec(store::same_steps("rollup upsert"), upsert, params); !r) return fail(std::move(r.error()));
    if (auto r = s.exec(store::same_steps("rollup watermark advance"), D::kSqlRollupMarkAdvance); !r)
      return fail(std::move(r.error()));
    return true;
  });
}

template <class Dialect>
Result<std::vector<ScoringFactorAggregate>, errors::ReadError> Store<Dialect>::rollup_records(
    const ScoringRequest& request) {
  using D = ScoringSql<Dialect>;
  auto refreshed = refresh_rollup();
  if (!refreshed) return fail(std::move(refreshed.error()));
  const std::int64_t evaluated_at = bodies::now_unix_ms();
  constexpr const bodies::Steps& kOp = bodies::kRollupRead;
  // The rollup holds only what the anonymous scope admits.
  ScopeCondition condition = D::scope(std::nullopt, 3);
  typename D::Params params{D::text_list(request.agent_id_hashes), D::time(request.window.since),
                            D::time(request.window.until)};
  reads::append_scope_params(params, condition);
  auto rows = [&]() -> Result<std::vector<bodies::RollupRow>, errors::ReadError> {
    auto s = D::open(b, store::first_step(D::steps(kOp)));
    if (!s) return fail(std::move(s.error()));
    return s->all(D::steps(kOp), bodies::statement(D::kSqlRollupReadHead, condition.sql, D::kSqlRollupReadTail),
                  &bodies::rollup_row<typename D::Row>, params);
  }();
  if (!rows) return fail(std::move(rows.error()));
  std::vector<ScoringFactorAggregate> read;
  read.reserve(rows->size());
  for (bodies::RollupRow& r : *rows) {
    ScoringFactorAggregate a = empty_aggregate(r.agent_id_hash, request.window);
    a.trace_count = r.trace_count;
    a.conscience_overrides = r.override_trace_count;
    a.audit_chain_total = r.audit_seq_trace_count;
    a.audit_signed_total = r.audit_sig_trace_count;
    a.evaluated_at_unix_ms = evaluated_at;
    read.push_back(std::move(a));
  }
  std::vector<ScoringFactorAggregate> out = order_by_requested_ids(read, request.agent_id_hashes, request.window);
  for (ScoringFactorAggregate& a : out) {
    if (a.evaluated_at_unix_ms == 0) a.evaluated_at_unix_ms = bodies::now_unix_ms();
  }
  return out;
}

}  // namespace quarn::aggregates::scoring
