// The trace analytics on SQLite: statements, binders and row readers, under which bodies.hpp's
// members run (each under one hold of the connection's lock, its statements from the connection's
// cache). Window bounds are bound in the stored `ts` text form, so text order is time order.
#include <cmath>

#include "analytics/bodies.hpp"
#include "reads/filter.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::analytics {

// An override: a conscience result whose flag is true or the number 1. json_type first, so a text
// or an object there is no override (and never reaches the comparison).
#define QUARN_SQ_OVERRIDDEN                                                                          \
  "(event_type = 'CONSCIENCE_RESULT' AND json_type(payload, '$.action_was_overridden') IN ('true', " \
  "'integer', 'real') AND json_extract(payload, '$.action_was_overridden') = 1)"

// The candidate events of a domain and window (?1 domain, ?2 since, ?3 until), of some agent.
#define QUARN_SQ_DOMAIN_WINDOW \
  "deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND agent_id_hash IS NOT NULL AND "

// Equal numbers follow one another by time, then by storage order, so the predecessor of a jump
// is the same row on both backends. The jump test cannot overflow: seq - 1 is taken only above
// prev_seq.
#define QUARN_SQ_JUMP "prev_seq IS NOT NULL AND CASE WHEN seq > prev_seq THEN seq - 1 > prev_seq ELSE 0 END"

template <>
struct AnalyticsSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<ReadError>;
  using Row = store::SqliteRow;
  using RowError = store::SqliteError;
  using Param = store::SqlValue;

  static Result<Session, ReadError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }
  static constexpr const store::StepNames& steps(const bodies::Steps& s) { return s.sqlite; }
  static reads::SqliteWhere where(const TraceFilter& f, const bodies::Scope& s) {
    return reads::sqlite_trace_filter_where_cohort(f, s);
  }
  static ScopeCondition scope(const bodies::Scope& s, std::size_t already_bound) {
    return bind_read_scope_sqlite(s, "cohort_target_id", already_bound);
  }
  static Param text(std::string_view v) { return std::string(v); }
  static Param time(UtcTime t) { return format_trace_ts(t); }

  // A stored time must read: one that does not fails the row, it never stands for "now".
  static Result<json::Timestamp, RowError> time_at(const Row& row, int column) {
    auto text = row.text_view(column);
    if (!text) return fail(std::move(text.error()));
    auto t = parse_stored_time(*text);
    if (!t) return fail(store::SqliteError::make(SQLITE_MISMATCH, std::string(row.column_name(column)) + ": " + t.error()));
    return json::Timestamp::from_sys_micros(*t);
  }

  // Distinct trace ids of the overriding events themselves: a trace counts only when its override
  // passes the filter, which is what grouping all its events and testing each would answer.
  static constexpr std::string_view kCountOverridesHead = "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events ";
  static constexpr std::string_view kCountOverridesTail = " AND " QUARN_SQ_OVERRIDDEN;

  static constexpr std::string_view kIdentityChangesHead =
      "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events ";

  static std::string factor_means_sql(const FactorSource& f, std::string_view scope) {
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
  static constexpr std::string_view kOverrideMeansHead =
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MAX(CASE WHEN " QUARN_SQ_OVERRIDDEN
      " THEN 1 ELSE 0 END) AS was_overridden FROM trace_events WHERE " QUARN_SQ_DOMAIN_WINDOW;
  static constexpr std::string_view kOverrideMeansTail =
      " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
      "CAST(SUM(was_overridden) AS REAL) / COUNT(*) AS mean, COUNT(*) AS sample_count FROM per_trace "
      "GROUP BY agent_id_hash";

  static constexpr std::string_view kOverrideCountsHead =
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, MAX(CASE WHEN " QUARN_SQ_OVERRIDDEN
      " THEN 1 ELSE 0 END) AS was_overridden FROM trace_events WHERE " QUARN_SQ_DOMAIN_WINDOW;
  static constexpr std::string_view kOverrideCountsTail =
      " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
      "MIN(deployment_domain) AS deployment_domain, SUM(was_overridden) AS override_count, COUNT(*) AS trace_count "
      "FROM per_trace GROUP BY agent_id_hash";

  static constexpr std::string_view kGapsHead =
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
      "LAG(ts) OVER w AS prev_ts FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND "
      "audit_sequence_number IS NOT NULL AND ";
  static constexpr std::string_view kGapsTail =
      " WINDOW w AS (ORDER BY audit_sequence_number, ts, event_id) ) SELECT prev_seq, seq, prev_ts, ts FROM "
      "ordered WHERE " QUARN_SQ_JUMP " ORDER BY seq ASC";

  static constexpr std::string_view kAuditTotalsHead =
      "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_total, COUNT(*) FILTER (WHERE "
      "audit_signature IS NOT NULL) AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL) AS "
      "audit_hashed FROM trace_events ";
  static constexpr std::string_view kAuditGapsHead =
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
      "trace_events ";
  static constexpr std::string_view kAuditGapsTail =
      " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*) AS "
      "gap_count FROM ordered WHERE " QUARN_SQ_JUMP;

  // A trace's level is the greatest level text of its events in the window.
  static constexpr std::string_view kScrubHead =
      "WITH traces AS ( SELECT trace_id, MAX(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level FROM "
      "trace_events WHERE ts >= ?1 AND ts < ?2 AND ";
  static constexpr std::string_view kScrubTail =
      " GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE scrubbed = 1) AS total_scrubbed, COUNT(*) FILTER ( "
      "WHERE scrubbed = 1 AND trace_level = 'generic') AS c_generic, COUNT(*) FILTER ( WHERE scrubbed = 1 AND "
      "trace_level = 'detailed') AS c_detailed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = "
      "'full_traces') AS c_full FROM traces";

  // One drift factor's values in the two windows ({key} and {event} are the factor's constants;
  // the scope predicate follows from ?6 on). Only JSON numbers are values (json_type), so a string
  // or a boolean in the member is absent, as on PostgreSQL. The agent's (agent_id_hash, ts) index
  // range serves the window test.
  static std::string drift_sql(const DriftFactor& f, std::string_view scope) {
    std::string sql =
        "SELECT (ts >= ?2 AND ts < ?3) AS in_base, (ts >= ?4 AND ts < ?5) AS in_comp, json_extract(payload, '$.";
    sql += f.key;
    sql += "') AS v FROM trace_events WHERE agent_id_hash = ?1 AND event_type = '";
    sql += f.event_type;
    sql += "' AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5)) AND json_type(payload, '$.";
    sql += f.key;
    sql += "') IN ('integer', 'real') AND ";
    sql += scope;
    return sql;
  }

  // The factor's moments in each window, taken by the engine from the values read (columns in
  // select order: in_base, in_comp, v).
  static Result<FactorMoments, ReadError> drift_moments(Session& session, const DriftFactor& f, std::string_view scope,
                                                        const std::vector<Param>& params) {
    std::vector<double> base_values;
    std::vector<double> comp_values;
    // A column that does not read names the window flags ("win") or the value ("v").
    auto column = [](std::string_view label, const RowError& e) {
      return ReadError::backend(fmt::concat("temporal_drift ", label, ": ", e.message));
    };
    auto read = session.each(
        bodies::kTemporalDrift.sqlite, drift_sql(f, scope),
        [&](const Row& row) -> Result<void, ReadError> {
          auto base = row.i64(0);
          if (!base) return fail(column("win", base.error()));
          auto comp = row.i64(1);
          if (!comp) return fail(column("win", comp.error()));
          auto v = row.f64(2);
          if (!v) return fail(column("v", v.error()));
          // A number beyond the double range reads as an infinity here and fails PostgreSQL's cast
          // there: it is absent on both.
          if (!std::isfinite(*v)) return {};
          if (*base != 0) base_values.push_back(*v);
          if (*comp != 0) comp_values.push_back(*v);
          return {};
        },
        params);
    if (!read) return fail(std::move(read.error()));
    return FactorMoments{moments_of(base_values), moments_of(comp_values)};
  }
};

#undef QUARN_SQ_OVERRIDDEN
#undef QUARN_SQ_DOMAIN_WINDOW
#undef QUARN_SQ_JUMP

template class Store<engine::SqliteDialect>;

}  // namespace quarn::analytics
