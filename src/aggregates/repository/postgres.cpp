// The repository statistics on PostgreSQL: the statement's pieces, its binders and the row
// decoder. The statement runs on one pooled client taken once (no retry).
#include "aggregates/repository/bodies.hpp"
#include "store/postgres/session.hpp"

namespace quarn::aggregates::repository {

// JSON true or 1 becomes TRUE, false or 0 becomes FALSE, and anything else, such as 2, the string
// "true" or a missing member, falls through to NULL, which BOOL_AND and BOOL_OR skip. M must be a
// string literal, as it is pasted into the SQL. The outer parentheses double as the call's own, so
// the aggregate's name is written directly before the macro.
#define QUARN_PG_FLAG(M)                                                                         \
  "(CASE WHEN payload->'" M "' IN ('true'::jsonb, '1'::jsonb) THEN TRUE WHEN payload->'" M \
  "' IN ('false'::jsonb, '0'::jsonb) THEN FALSE END)"
// A JSON number as a double, read through numeric so no member fails the cast.
#define QUARN_PG_NUMBER(M)                                                                        \
  "(CASE WHEN jsonb_typeof(payload->'" M "') <> 'number' THEN NULL WHEN abs((payload->>'" M     \
  "')::numeric) > 1.7976931348623157e308 THEN NULL WHEN abs((payload->>'" M                      \
  "')::numeric) < 1e-307 THEN 0::float8 ELSE (payload->>'" M "')::numeric::float8 END)"
// Only a JSON string passes; numbers, objects and missing members give NULL, which MAX ignores.
#define QUARN_PG_TEXT(M) "(CASE WHEN jsonb_typeof(payload->'" M "') = 'string' THEN payload->>'" M "' END)"

// Each payload aggregate has a FILTER on its event type, so a trace with no such event gets NULL
// and an empty optional in its row. BOOL_AND makes a check pass only if no event of the trace
// failed it, while BOOL_OR marks an override or fragility if one event reports it.
template <>
struct RepositorySql<engine::PostgresDialect> {
  using Session = store::pg::PgSession<errors::ReadError>;
  using Params = std::vector<store::pg::PgParam>;
  using Row = store::pg::PgRow;
  using RowError = store::pg::PgError;

  // Texts are compared bytewise (COLLATE "C"), as on SQLite.
  static constexpr std::string_view kSelect =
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
  // The aggregate is written out again because PostgreSQL does not accept a select alias in
  // HAVING. A trace without a usable flag yields NULL here and is dropped, just like one whose
  // flag is false.
  static constexpr std::string_view kFragile =
      "BOOL_OR" QUARN_PG_FLAG("idma_fragility_flag") " FILTER (WHERE event_type = 'IDMA_RESULT') = true";
  // Half-open, so an event exactly at the upper bound belongs to the next window. $1 and $2 rely
  // on the two times being first in the argument list.
  static constexpr std::string_view kWindow = "WHERE ts >= $1 AND ts < $2";
  // The trace's task id and the substring-position function its classes are tested with.
  static constexpr std::string_view kTraceTask = "MAX(task_id COLLATE \"C\")";
  // Gives a 1-based position and 0 when absent, with the text first and the substring second, the
  // same contract as SQLite's instr. The shared "= 0" and "> 0" tests depend on that.
  static constexpr std::string_view kContains = "strpos";

  static constexpr std::string_view kOp = "get_repository_statistics";

  // The step name goes unused on this backend; the parameter keeps the signature that the shared
  // statistics body calls.
  static Result<Session, errors::ReadError> open(store::pg::PostgresBackend& b, std::string_view) {
    return Session::checkout(b);
  }

  // Binds a real timestamp, so the comparison with ts does not depend on a text format.
  static store::pg::PgParam time(UtcTime t) { return store::pg::timestamptz(t); }

  static store::pg::PgParam text_list(const std::vector<std::string>& items) { return store::pg::text_array(items); }
  // The argument number is the list's size just after the push: the first non-empty list follows
  // the two window bounds and gives " = ANY($3)".
  static std::string in_list(std::size_t n) {
    std::string s = " = ANY($";
    s += std::to_string(n);
    s += ")";
    return s;
  }

  // With the window and two lists bound, already_bound is 4 and the first scope placeholder is $5.
  static ScopeCondition scope(const std::optional<CallerScope>& scope, std::size_t already_bound) {
    return bind_read_scope_pg(scope, "cohort_target_id", already_bound);
  }

  // One trace's row, by column name.
  static Result<RepositoryTraceRow, RowError> decode(const Row& row) {
    RepositoryTraceRow r;
// FIELD names both the struct member and the result column, so each select alias must be spelled
// like its member. The first column that cannot be read ends the decoding with its error.
#define QUARN_READ(FIELD, GET)                   \
  {                                              \
    auto v = row.GET(#FIELD);                    \
    if (!v) return fail(std::move(v.error()));   \
    r.FIELD = std::move(*v);                     \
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
};

#undef QUARN_PG_FLAG
#undef QUARN_PG_NUMBER
#undef QUARN_PG_TEXT

// The member's body is in bodies.hpp, which only dialect files include, so this instantiation
// provides the code other files link to. It has to follow the specialisation above, which the body
// uses.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::aggregates::repository
