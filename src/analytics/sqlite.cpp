// The SQLite bodies of the trace analytics. Each takes the connection's lock once, runs its
// statements (from the connection's cache) back to back under it, and gives it back before it
// returns. Window bounds are bound in the stored `ts` text form, so text order is time order.
// A failure's detail is the step's label, ": " and SQLite's text.
#include <span>

#include "analytics/bodies.hpp"
#include "reads/filter.hpp"
#include "store/common/time.hpp"

namespace quarn::analytics::sqlite_body {

using reads::SqliteWhere;
using store::SqliteError;
using store::SqliteStatement;
using store::SqlValue;

namespace {

// ---- statements --------------------------------------------------------------------------------

// An override: a conscience result whose flag is true or the number 1. json_type first, so a text
// or an object there is no override (and never reaches the comparison).
#define QUARN_SQ_OVERRIDDEN                                                                          \
  "(event_type = 'CONSCIENCE_RESULT' AND json_type(payload, '$.action_was_overridden') IN ('true', " \
  "'integer', 'real') AND json_extract(payload, '$.action_was_overridden') = 1)"

// Distinct trace ids of the overriding events themselves: a trace counts only when its override
// passes the filter, which is what grouping all its events and testing each would answer.
constexpr std::string_view kCountOverridesHead = "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events ";
constexpr std::string_view kCountOverridesTail = " AND " QUARN_SQ_OVERRIDDEN;

constexpr std::string_view kIdentityChangesHead =
    "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events ";

// The candidate events of a domain and window (?1 domain, ?2 since, ?3 until), of some agent.
#define QUARN_SQ_DOMAIN_WINDOW \
  "deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND agent_id_hash IS NOT NULL AND "

std::string factor_means_sql(const FactorSource& f, std::string_view scope) {
  std::string key = "'$.";
  key += f.payload_key;
  key += "'";
  std::string sql = "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(json_extract(payload, ";
  sql += key;
  sql += ")) AS mean, COUNT(*) AS sample_count FROM trace_events WHERE " QUARN_SQ_DOMAIN_WINDOW "event_type = '";
  sql += f.event_type;
  sql += "' AND json_type(payload, ";
  sql += key;
  sql += ") IN ('integer', 'real') AND ";
  sql += scope;
  sql += " GROUP BY agent_id_hash";
  return sql;
}

// Per (agent, trace) whether it was overridden; the rate is the exact quotient of two counts.
std::string override_means_sql(std::string_view scope) {
  std::string sql =
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MAX(CASE WHEN " QUARN_SQ_OVERRIDDEN
      " THEN 1 ELSE 0 END) AS was_overridden FROM trace_events WHERE " QUARN_SQ_DOMAIN_WINDOW;
  sql += scope;
  sql +=
      " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
      "CAST(SUM(was_overridden) AS REAL) / COUNT(*) AS mean, COUNT(*) AS sample_count FROM per_trace "
      "GROUP BY agent_id_hash";
  return sql;
}

std::string override_counts_text(std::string_view scope) {
  std::string sql =
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, MAX(CASE WHEN " QUARN_SQ_OVERRIDDEN
      " THEN 1 ELSE 0 END) AS was_overridden FROM trace_events WHERE " QUARN_SQ_DOMAIN_WINDOW;
  sql += scope;
  sql +=
      " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
      "MIN(deployment_domain) AS deployment_domain, SUM(was_overridden) AS override_count, COUNT(*) AS trace_count "
      "FROM per_trace GROUP BY agent_id_hash";
  return sql;
}

// Equal numbers follow one another by time, then by storage order, so the predecessor of a jump
// is the same row on both backends. The jump test cannot overflow: seq - 1 is taken only above
// prev_seq.
#define QUARN_SQ_JUMP "prev_seq IS NOT NULL AND CASE WHEN seq > prev_seq THEN seq - 1 > prev_seq ELSE 0 END"

std::string gaps_sql(std::string_view scope) {
  std::string sql =
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
      "LAG(ts) OVER w AS prev_ts FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND "
      "audit_sequence_number IS NOT NULL AND ";
  sql += scope;
  sql += " WINDOW w AS (ORDER BY audit_sequence_number, ts, event_id) ) SELECT prev_seq, seq, prev_ts, ts FROM "
         "ordered WHERE " QUARN_SQ_JUMP " ORDER BY seq ASC";
  return sql;
}

constexpr std::string_view kAuditTotalsHead =
    "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_total, COUNT(*) FILTER (WHERE "
    "audit_signature IS NOT NULL) AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL) AS "
    "audit_hashed FROM trace_events ";
constexpr std::string_view kAuditGapsHead =
    "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
    "trace_events ";
constexpr std::string_view kAuditGapsTail =
    " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*) AS "
    "gap_count FROM ordered WHERE " QUARN_SQ_JUMP;

// A trace's level is the greatest level text of its events in the window.
std::string scrub_sql(std::string_view scope) {
  std::string sql =
      "WITH traces AS ( SELECT trace_id, MAX(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level FROM "
      "trace_events WHERE ts >= ?1 AND ts < ?2 AND ";
  sql += scope;
  sql +=
      " GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE scrubbed = 1) AS total_scrubbed, COUNT(*) FILTER ( "
      "WHERE scrubbed = 1 AND trace_level = 'generic') AS c_generic, COUNT(*) FILTER ( WHERE scrubbed = 1 AND "
      "trace_level = 'detailed') AS c_detailed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = "
      "'full_traces') AS c_full FROM traces";
  return sql;
}

#undef QUARN_SQ_OVERRIDDEN
#undef QUARN_SQ_DOMAIN_WINDOW
#undef QUARN_SQ_JUMP

// ---- running -------------------------------------------------------------------------------------

ReadError backend(std::string_view label, const SqliteError& e) {
  std::string detail(label);
  detail += ": ";
  detail += e.message;
  return ReadError::backend(std::move(detail));
}

// The label of each step of one statement.
struct Labels {
  std::string_view prepare;
  std::string_view query;
  std::string_view row;
};

// Prepares `sql`, binds `params` and calls `read(statement)` on every row; the first failure ends
// the walk.
template <class Read>
Result<void, ReadError> each_row(store::SqliteLease& lease, const Labels& l, std::string_view sql,
                                 std::span<const SqlValue> params, Read&& read) {
  auto stmt = lease.prepare(sql);
  if (!stmt) return fail(backend(l.prepare, stmt.error()));
  if (auto bound = stmt->bind_values(params); !bound) return fail(backend(l.query, bound.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(backend(l.row, more.error()));
    if (!*more) return {};
    if (auto ok = read(*stmt); !ok) return fail(backend(l.row, ok.error()));
  }
}

// A statement that answers exactly one row.
template <class Read>
Result<void, ReadError> one_row(store::SqliteLease& lease, const Labels& l, std::string_view sql,
                                std::span<const SqlValue> params, Read&& read) {
  bool seen = false;
  auto walked = each_row(lease, l, sql, params, [&](SqliteStatement& s) -> Result<void, SqliteError> {
    seen = true;
    return read(s);
  });
  if (!walked) return walked;
  if (!seen) return fail(backend(l.row, SqliteError::make(SQLITE_DONE, "no row")));
  return {};
}

Result<std::int64_t, SqliteError> i64_named(const SqliteStatement& s, std::string_view name) {
  auto c = s.column_named(name);
  if (!c) return fail(std::move(c.error()));
  return s.i64(*c);
}

Result<double, SqliteError> f64_named(const SqliteStatement& s, std::string_view name) {
  auto c = s.column_named(name);
  if (!c) return fail(std::move(c.error()));
  return s.f64(*c);
}

Result<std::string, SqliteError> text_named(const SqliteStatement& s, std::string_view name) {
  auto c = s.column_named(name);
  if (!c) return fail(std::move(c.error()));
  return s.text(*c);
}

Result<std::optional<std::string>, SqliteError> opt_text_named(const SqliteStatement& s, std::string_view name) {
  auto c = s.column_named(name);
  if (!c) return fail(std::move(c.error()));
  return s.opt_text(*c);
}

// A stored time must read: one that does not fails the row, it never stands for "now".
Result<json::Timestamp, SqliteError> time_named(const SqliteStatement& s, std::string_view name) {
  auto text = text_named(s, name);
  if (!text) return fail(std::move(text.error()));
  auto t = parse_stored_time(*text);
  if (!t) return fail(SqliteError::make(SQLITE_MISMATCH, std::string(name) + ": " + t.error()));
  return json::Timestamp::from_sys_micros(*t);
}

std::vector<SqlValue> window_params(std::string_view first, const TimeWindow& w, const ScopeCondition& scope) {
  std::vector<SqlValue> params;
  params.emplace_back(std::string(first));
  params.emplace_back(format_trace_ts(w.since));
  params.emplace_back(format_trace_ts(w.until));
  reads::append_scope_params(params, scope);
  return params;
}

Result<std::int64_t, ReadError> count(store::SqliteBackend& b, const Labels& l, std::string_view head,
                                      std::string_view tail, const TraceFilter& f, const Scope& s) {
  SqliteWhere where = reads::sqlite_trace_filter_where_cohort(f, s);
  std::string sql(head);
  sql += where.sql;
  sql += tail;
  auto lease = b.lock();
  if (!lease) return fail(backend(l.prepare, lease.error()));
  std::int64_t n = 0;
  auto ok = one_row(*lease, l, sql, where.params, [&](SqliteStatement& st) -> Result<void, SqliteError> {
    auto v = i64_named(st, "n");
    if (!v) return fail(std::move(v.error()));
    n = *v;
    return {};
  });
  if (!ok) return fail(std::move(ok.error()));
  return n;
}

}  // namespace

// ---- the statements, as the benchmark runs them beside the bodies ------------------------------

std::string count_overrides_sql(std::string_view where) {
  std::string sql(kCountOverridesHead);
  sql += where;
  sql += kCountOverridesTail;
  return sql;
}

std::string override_counts_sql(std::string_view scope) { return override_counts_text(scope); }

// ---- the bodies ------------------------------------------------------------------------------------

Result<std::int64_t, ReadError> count_overrides(store::SqliteBackend& b, const TraceFilter& f, const Scope& s) {
  static constexpr Labels kLabels{"count_overrides prepare", "count_overrides query", "count_overrides query"};
  return count(b, kLabels, kCountOverridesHead, kCountOverridesTail, f, s);
}

Result<std::int64_t, ReadError> count_identity_changes(store::SqliteBackend& b, const TraceFilter& f,
                                                       const Scope& s) {
  static constexpr Labels kLabels{"count_identity_changes prepare", "count_identity_changes query",
                                  "count_identity_changes query"};
  return count(b, kLabels, kIdentityChangesHead, {}, f, s);
}

Result<std::vector<AgentMean>, ReadError> agent_means(store::SqliteBackend& b, std::string_view domain,
                                                      const TimeWindow& w, DeviationMetric m, const Scope& s) {
  static constexpr Labels kFactor{"cross_agent_divergence prepare", "cross_agent_divergence query",
                                  "cross_agent_divergence row"};
  static constexpr Labels kOverride{"cross_agent_divergence override prepare", "cross_agent_divergence override query",
                                    "cross_agent_divergence override row"};
  const ScopeCondition scope = bind_read_scope_sqlite(s, "cohort_target_id", 3);
  const std::optional<FactorSource> factor = factor_source(m);
  const std::string sql = factor ? factor_means_sql(*factor, scope.sql) : override_means_sql(scope.sql);
  const std::vector<SqlValue> params = window_params(domain, w, scope);
  std::vector<AgentMean> out;
  auto lease = b.lock();
  if (!lease) return fail(backend(factor ? kFactor.prepare : kOverride.prepare, lease.error()));
  auto ok = each_row(*lease, factor ? kFactor : kOverride, sql, params,
                     [&](SqliteStatement& st) -> Result<void, SqliteError> {
                       AgentMean a;
                       auto id = text_named(st, "agent_id_hash");
                       if (!id) return fail(std::move(id.error()));
                       a.agent_id_hash = std::move(*id);
                       auto name = opt_text_named(st, "agent_name");
                       if (!name) return fail(std::move(name.error()));
                       a.agent_name = std::move(*name);
                       auto mean = f64_named(st, "mean");
                       if (!mean) return fail(std::move(mean.error()));
                       a.mean = *mean;
                       auto n = i64_named(st, "sample_count");
                       if (!n) return fail(std::move(n.error()));
                       a.sample_count = *n;
                       out.push_back(std::move(a));
                       return {};
                     });
  if (!ok) return fail(std::move(ok.error()));
  return out;
}

Result<std::vector<AgentOverrides>, ReadError> agent_overrides(store::SqliteBackend& b, std::string_view domain,
                                                               const TimeWindow& w, const Scope& s) {
  static constexpr Labels kLabels{"conscience_override_rates prepare", "conscience_override_rates query",
                                  "conscience_override_rates row"};
  const ScopeCondition scope = bind_read_scope_sqlite(s, "cohort_target_id", 3);
  const std::string sql = override_counts_text(scope.sql);
  const std::vector<SqlValue> params = window_params(domain, w, scope);
  std::vector<AgentOverrides> out;
  auto lease = b.lock();
  if (!lease) return fail(backend(kLabels.prepare, lease.error()));
  auto ok = each_row(*lease, kLabels, sql, params, [&](SqliteStatement& st) -> Result<void, SqliteError> {
    AgentOverrides a;
    auto id = text_named(st, "agent_id_hash");
    if (!id) return fail(std::move(id.error()));
    a.agent_id_hash = std::move(*id);
    auto name = opt_text_named(st, "agent_name");
    if (!name) return fail(std::move(name.error()));
    a.agent_name = std::move(*name);
    auto domain_read = opt_text_named(st, "deployment_domain");
    if (!domain_read) return fail(std::move(domain_read.error()));
    a.deployment_domain = std::move(*domain_read);
    auto overrides = i64_named(st, "override_count");
    if (!overrides) return fail(std::move(overrides.error()));
    a.override_count = *overrides;
    auto traces = i64_named(st, "trace_count");
    if (!traces) return fail(std::move(traces.error()));
    a.trace_count = *traces;
    out.push_back(std::move(a));
    return {};
  });
  if (!ok) return fail(std::move(ok.error()));
  return out;
}

Result<std::vector<HashChainGap>, ReadError> hash_chain_gaps(store::SqliteBackend& b, std::string_view agent,
                                                             const TimeWindow& w, const Scope& s) {
  static constexpr Labels kLabels{"hash_chain_gaps prepare", "hash_chain_gaps query", "hash_chain_gaps row"};
  const ScopeCondition scope = bind_read_scope_sqlite(s, "cohort_target_id", 3);
  const std::string sql = gaps_sql(scope.sql);
  const std::vector<SqlValue> params = window_params(agent, w, scope);
  std::vector<HashChainGap> out;
  auto lease = b.lock();
  if (!lease) return fail(backend(kLabels.prepare, lease.error()));
  auto ok = each_row(*lease, kLabels, sql, params, [&](SqliteStatement& st) -> Result<void, SqliteError> {
    HashChainGap g;
    auto prev = i64_named(st, "prev_seq");
    if (!prev) return fail(std::move(prev.error()));
    g.gap_start_seq = *prev;
    auto seq = i64_named(st, "seq");
    if (!seq) return fail(std::move(seq.error()));
    g.gap_end_seq = *seq;
    auto prev_ts = time_named(st, "prev_ts");
    if (!prev_ts) return fail(std::move(prev_ts.error()));
    g.gap_start_ts = *prev_ts;
    auto ts = time_named(st, "ts");
    if (!ts) return fail(std::move(ts.error()));
    g.gap_end_ts = *ts;
    out.push_back(std::move(g));
    return {};
  });
  if (!ok) return fail(std::move(ok.error()));
  return out;
}

Result<AuditChainAggregate, ReadError> audit_chain(store::SqliteBackend& b, const TraceFilter& f, bool with_gaps,
                                                   const Scope& s) {
  static constexpr Labels kTotals{"aggregate_audit_chain totals prepare", "aggregate_audit_chain totals",
                                  "aggregate_audit_chain totals"};
  static constexpr Labels kGaps{"aggregate_audit_chain gaps prepare", "aggregate_audit_chain gaps",
                                "aggregate_audit_chain gaps"};
  SqliteWhere where = reads::sqlite_trace_filter_where_cohort(f, s);
  std::string totals_sql(kAuditTotalsHead);
  totals_sql += where.sql;
  AuditChainAggregate a;
  auto lease = b.lock();
  if (!lease) return fail(backend(kTotals.prepare, lease.error()));
  auto totals = one_row(*lease, kTotals, totals_sql, where.params, [&](SqliteStatement& st) -> Result<void, SqliteError> {
    struct Slot {
      std::int64_t* dst;
      std::string_view name;
    };
    for (const Slot& slot : {Slot{&a.audit_total, "audit_total"}, Slot{&a.audit_signed, "audit_signed"},
                             Slot{&a.audit_hashed, "audit_hashed"}}) {
      auto v = i64_named(st, slot.name);
      if (!v) return fail(std::move(v.error()));
      *slot.dst = *v;
    }
    return {};
  });
  if (!totals) return fail(std::move(totals.error()));
  if (!with_gaps) return a;
  std::string gaps_sql_text(kAuditGapsHead);
  gaps_sql_text += where.sql;
  gaps_sql_text += kAuditGapsTail;
  auto gaps = one_row(*lease, kGaps, gaps_sql_text, where.params, [&](SqliteStatement& st) -> Result<void, SqliteError> {
    auto v = i64_named(st, "gap_count");
    if (!v) return fail(std::move(v.error()));
    a.gap_count = *v;
    return {};
  });
  if (!gaps) return fail(std::move(gaps.error()));
  return a;
}

Result<ScrubCounts, ReadError> scrub_counts(store::SqliteBackend& b, const TimeWindow& w, const Scope& s) {
  static constexpr Labels kLabels{"aggregate_scrub_stats prepare", "aggregate_scrub_stats query",
                                  "aggregate_scrub_stats query"};
  const ScopeCondition scope = bind_read_scope_sqlite(s, "cohort_target_id", 2);
  const std::string sql = scrub_sql(scope.sql);
  std::vector<SqlValue> params;
  params.emplace_back(format_trace_ts(w.since));
  params.emplace_back(format_trace_ts(w.until));
  reads::append_scope_params(params, scope);
  ScrubCounts c;
  auto lease = b.lock();
  if (!lease) return fail(backend(kLabels.prepare, lease.error()));
  auto ok = one_row(*lease, kLabels, sql, params, [&](SqliteStatement& st) -> Result<void, SqliteError> {
    struct Slot {
      std::int64_t* dst;
      std::string_view name;
    };
    for (const Slot& slot : {Slot{&c.total, "total_scrubbed"}, Slot{&c.generic, "c_generic"},
                             Slot{&c.detailed, "c_detailed"}, Slot{&c.full_traces, "c_full"}}) {
      auto v = i64_named(st, slot.name);
      if (!v) return fail(std::move(v.error()));
      *slot.dst = *v;
    }
    return {};
  });
  if (!ok) return fail(std::move(ok.error()));
  return c;
}

}  // namespace quarn::analytics::sqlite_body
