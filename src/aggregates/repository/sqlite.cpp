// The repository statistics on SQLite: the statement's pieces, its binders and the row decoder.
// The statement runs on one session (one hold of the connection), given back before the rows are
// reduced.
#include "aggregates/repository/bodies.hpp"
#include "json/writer.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::aggregates::repository {

// JSON true extracts as 1 and false as 0, so one comparison serves booleans and numbers: true and
// 1.0 give 1, false and 0 give 0. The type test keeps strings out, and 2, "true" or a missing
// member gives NULL.
#define QUARN_SQ_FLAG(M)                                                                                          \
  "(CASE WHEN json_type(payload, '$." M "') IN ('true', 'integer', 'real') AND json_extract(payload, '$." M       \
  "') = 1 THEN 1 WHEN json_type(payload, '$." M "') IN ('false', 'integer', 'real') AND json_extract(payload, '$." \
  M "') = 0 THEN 0 END)"
// The event test is part of the CASE, so rows of other events give NULL and AVG leaves them out of
// both sum and count. The type test matters because AVG would otherwise take a string as a number.
#define QUARN_SQ_NUMBER(EVENT, M)                                                                          \
  "(CASE WHEN event_type = '" EVENT "' AND json_type(payload, '$." M "') IN ('integer', 'real') THEN " \
  "json_extract(payload, '$." M "') END)"
// Extracts only a JSON string, so a number or an object never competes in the MAX.
#define QUARN_SQ_TEXT(EVENT, M)                                                                                \
  "(CASE WHEN event_type = '" EVENT "' AND json_type(payload, '$." M "') = 'text' THEN json_extract(payload, '$." M \
  "') END)"
// Without an ELSE, other events give NULL, which MIN and MAX skip. Over flags of 0 and 1, MIN then
// acts as a logical AND and MAX as an OR: values 1, NULL, 0 give MIN 0 and MAX 1.
#define QUARN_SQ_ON(EVENT, EXPR) "(CASE WHEN event_type = '" EVENT "' THEN " EXPR " END)"

template <>
struct RepositorySql<engine::SqliteDialect> {
  using Session = store::SqliteSession<errors::ReadError>;
  using Params = std::vector<store::SqlValue>;
  using Row = store::SqliteRow;
  using RowError = store::SqliteError;

  // The decoder reads by position, so the order of these 14 columns must match its list of steps;
  // the aliases do not help it.
  static constexpr std::string_view kSelect =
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
  // A trace with no usable flag has a NULL maximum, and NULL = 1 is not true, so it is dropped.
  static constexpr std::string_view kFragile =
      "MAX" QUARN_SQ_ON("IDMA_RESULT", QUARN_SQ_FLAG("idma_fragility_flag")) " = 1";
  // Includes the lower bound and excludes the upper one. The numbered placeholders fix the two
  // times as the first arguments.
  static constexpr std::string_view kWindow = "WHERE ts >= ?1 AND ts < ?2";
  // The trace's task id and the substring-position function its classes are tested with.
  static constexpr std::string_view kTraceTask = "MAX(task_id)";
  // Takes the text first and the substring second, and returns 0 when it is not found, as the
  // shared class tests expect.
  static constexpr std::string_view kContains = "instr";

  // Separate texts for the prepare, query and row steps, so a failure names the step it came from.
  static constexpr store::StepNames kOp{"get_repository_statistics prepare", "get_repository_statistics query",
                                       "get_repository_statistics row", true};

  // The op passed in is the first step's name, so a failure to get the connection is reported
  // under the prepare step.
  static Result<Session, errors::ReadError> open(store::SqliteBackend& b, std::string_view op) {
    return Session::lock(b, op);
  }

  // Window bounds in the stored `ts` text form, so text order is time order.
  static store::SqlValue time(UtcTime t) { return format_trace_ts(t); }

  // A list of texts as one JSON array argument, read back by json_each, so no list length meets
  // SQLite's parameter limit.
  static store::SqlValue text_list(const std::vector<std::string>& items) {
    // The items "a" and "b" become ["a","b"]. The writer quotes and escapes each one, so a quote
    // or a comma inside an item cannot split it in two.
    std::string list = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) list += ',';
      json::write_string(list, items[i]);
    }
    list += ']';
    return list;
  }
  // For argument 3 this gives " IN (SELECT value FROM json_each(?3))", which turns the array back
  // into one row per item.
  static std::string in_list(std::size_t n) {
    std::string s = " IN (SELECT value FROM json_each(?";
    s += std::to_string(n);
    s += "))";
    return s;
  }

  // The count of bound arguments lets the scope's placeholders continue the numbering, starting at
  // ?3 when no list is bound.
  static ScopeCondition scope(const std::optional<CallerScope>& scope, std::size_t already_bound) {
    return bind_read_scope_sqlite(scope, "cohort_target_id", already_bound);
  }

  // NULL becomes an empty optional, which keeps it apart from an empty string. The text is copied
  // because the view points into the current row, while the result outlives it.
  static Result<std::optional<std::string>, RowError> opt_text(const Row& s, int c) {
    if (s.is_null(c)) return std::optional<std::string>{};
    auto t = s.text_view(c);
    if (!t) return fail(std::move(t.error()));
    return std::optional<std::string>(std::string(*t));
  }

  // SQLite has no boolean type, so the flags arrive as integers 0 and 1, and NULL stays an empty
  // optional.
  static Result<std::optional<bool>, RowError> opt_flag(const Row& s, int c) {
    auto v = s.opt_i64(c);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return std::optional<bool>{};
    return std::optional<bool>(**v != 0);
  }

  // One trace's row, its columns in select order.
  static Result<RepositoryTraceRow, RowError> decode(const Row& row) {
    RepositoryTraceRow r;
    // Shared by the three readers below, each of which moves it on by one column even when its
    // read fails.
    int c = 0;
    auto t = [&](std::optional<std::string>& dst) -> Result<void, RowError> {
      auto v = opt_text(row, c++);
      if (!v) return fail(std::move(v.error()));
      dst = std::move(*v);
      return {};
    };
    auto n = [&](std::optional<double>& dst) -> Result<void, RowError> {
      auto v = row.opt_f64(c++);
      if (!v) return fail(std::move(v.error()));
      dst = *v;
      return {};
    };
    auto g = [&](std::optional<bool>& dst) -> Result<void, RowError> {
      auto v = opt_flag(row, c++);
      if (!v) return fail(std::move(v.error()));
      dst = *v;
      return {};
    };
    // Elements of a braced list are evaluated left to right, so the counter runs from 0 for
    // deployment_domain to 13 for fragility_phase. Passing the same calls as function arguments
    // would lose that order.
    Result<void, RowError> steps[] = {
        t(r.deployment_domain), t(r.agent_id_hash), n(r.plausibility), n(r.alignment), g(r.conscience_passed),
        g(r.action_was_overridden), g(r.entropy_passed), g(r.coherence_passed), g(r.optimization_veto_passed),
        g(r.epistemic_humility_passed), t(r.selected_action), g(r.action_success), g(r.fragility_flag),
        t(r.fragility_phase)};
    // All columns have been read by now; the error of the leftmost failed one is returned.
    for (auto& s : steps) {
      if (!s) return fail(std::move(s.error()));
    }
    return r;
  }
};

#undef QUARN_SQ_FLAG
#undef QUARN_SQ_NUMBER
#undef QUARN_SQ_TEXT
#undef QUARN_SQ_ON

// Must come after the specialisation, since the Store body compiled here takes its statement
// pieces, binders and decoder from it.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::aggregates::repository
