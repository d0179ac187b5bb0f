// The continuity-awareness store on PostgreSQL: statements, binders, the row decoder and the
// reactivation. Ids are declared COLLATE "C", so the newest-first tie-break is bytewise as on
// SQLite; the JSON columns are json, which keeps the exact text (1.50 stays 1.50).
#include <string>

#include "continuity_awareness/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/named_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "util/fmt.hpp"
#include "continuity_awareness/columns.hpp"

namespace quarn::continuity_awareness {
namespace {

namespace domain = errors::domain;
namespace pg = store::pg;

}  // namespace

// Store's members in bodies.hpp reach PostgreSQL through the names of this type. Session, open and
// the JSON binder are not written here and come from the PgTable base. The specialisation must
// stand before the instantiation at the end of the file.
template <>
struct ContinuitySql<engine::PostgresDialect> : store::rows::PgTable<domain::kContinuityAwareness> {
  static constexpr std::string_view kOpRecordBegin = "begin tx";
  static constexpr std::string_view kOpLatest = "get_latest_shutdown";
  static constexpr std::string_view kOpReactivate = "record_reactivation";

  // The placeholders follow the order of CONTINUITY_COLUMNS, and Store::record binds its values in
  // that same order: $1 is id, $4 is_terminal, $9 unfinished_tasks, $14 reactivation_count. Moving
  // a column in one place only would store values in the wrong columns. A taken id inserts no row
  // and raises no error, which leaves the first writer's row untouched.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn.continuity_awareness (" CONTINUITY_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
      "ON CONFLICT (id) DO NOTHING";
  // Looks up by id alone, so after a conflicting insert it finds the row that was already there.
  static constexpr std::string_view kSqlGet =
      "SELECT " CONTINUITY_COLUMNS " FROM quarnvorn.continuity_awareness WHERE id = $1";
  // Stored times are cut to microseconds, so two shutdowns can share one. The id then decides: of
  // "a1" and "a2" at the same time, "a2" is returned.
  static constexpr std::string_view kSqlLatest =
      "SELECT " CONTINUITY_COLUMNS
      " FROM quarnvorn.continuity_awareness WHERE agent_id = $1 ORDER BY shutdown_timestamp DESC, id DESC LIMIT 1";
  // At 2147483647 the integer column refuses the increment ("integer out of range"), a backend
  // failure; the row keeps its count.
  static constexpr std::string_view kSqlReactivate =
      "UPDATE quarnvorn.continuity_awareness SET reactivation_count = reactivation_count + 1 WHERE id = "
      "(SELECT id FROM quarnvorn.continuity_awareness WHERE agent_id = $1 AND is_terminal = FALSE "
      "ORDER BY shutdown_timestamp DESC, id DESC LIMIT 1)";

  using PgTable::time;
  // An absent time is bound as NULL. This overload would hide the base's `time` without the
  // using-declaration above; `time(*t)` would then convert back to an optional and call itself
  // without end.
  static pg::PgParam time(const std::optional<json::RelaxedTimestamp>& t) { return t ? time(*t) : pg::null(); }
  static pg::PgParam flag(bool b) { return pg::boolean(b); }

  // The subquery skips terminal rows, even newer ones: with a terminal shutdown at 12:00 and a
  // non-terminal one at 11:00, the 11:00 row is counted. Ids are unique, so the statement changes
  // one row or none, and none is reported as false.
  static Result<bool, TableStoreError> reactivate(Session& s, std::string_view agent_id) {
    auto n = s.exec(kOpReactivate, kSqlReactivate, agent_id);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
  }

  // The scope first, then the other columns in declaration order.
  static Result<ContinuityAwareness, TableStoreError> decode(const pg::PgRow& row) {
    // Columns are read by name, so decoding does not depend on their order in the SELECT list.
    const pg::PgNamedColumns c(row, domain::kContinuityAwareness);
    ContinuityAwareness r;
    auto scope = c.text("preservation_scope");
    if (!scope) return fail(std::move(scope.error()));
    auto parsed_scope = graph::parse_scope(*scope);
    // An unknown scope word fails the whole row as a backend error, since the fault lies in stored
    // data and not in the caller's argument.
    if (!parsed_scope) {
      return fail(TableStoreError::backend(
          domain::kContinuityAwareness, fmt::concat("decode preservation_scope: unknown vocabulary `", *scope, "`")));
    }
    r.preservation_scope = *parsed_scope;
    auto id = c.text("id");
    if (!id) return fail(std::move(id.error()));
    r.id = std::move(*id);
    auto agent_id = c.text("agent_id");
    if (!agent_id) return fail(std::move(agent_id.error()));
    r.agent_id = std::move(*agent_id);
    auto shutdown = c.time("shutdown_timestamp");
    if (!shutdown) return fail(std::move(shutdown.error()));
    r.shutdown_timestamp = *shutdown;
    auto terminal = c.boolean("is_terminal");
    if (!terminal) return fail(std::move(terminal.error()));
    r.is_terminal = *terminal;
    auto reason = c.text("shutdown_reason");
    if (!reason) return fail(std::move(reason.error()));
    r.shutdown_reason = std::move(*reason);
    // NULL is not a failure here: the Result succeeds and holds an empty optional, which is then
    // copied into the record. The other nullable columns below work the same way.
    auto expected = c.opt_time("expected_reactivation");
    if (!expected) return fail(std::move(expected.error()));
    r.expected_reactivation = *expected;
    auto initiated_by = c.text("initiated_by");
    if (!initiated_by) return fail(std::move(initiated_by.error()));
    r.initiated_by = std::move(*initiated_by);
    auto final_thoughts = c.text("final_thoughts");
    if (!final_thoughts) return fail(std::move(final_thoughts.error()));
    r.final_thoughts = std::move(*final_thoughts);
    auto unfinished = c.opt_json("unfinished_tasks");
    if (!unfinished) return fail(std::move(unfinished.error()));
    r.unfinished_tasks = std::move(*unfinished);
    auto instructions = c.opt_text("reactivation_instructions");
    if (!instructions) return fail(std::move(instructions.error()));
    r.reactivation_instructions = std::move(*instructions);
    auto goals = c.opt_json("deferred_goals");
    if (!goals) return fail(std::move(goals.error()));
    r.deferred_goals = std::move(*goals);
    auto node = c.text("preservation_node_id");
    if (!node) return fail(std::move(node.error()));
    r.preservation_node_id = std::move(*node);
    auto count = c.i32("reactivation_count");
    if (!count) return fail(std::move(count.error()));
    r.reactivation_count = *count;
    // Reached only when each column has been read; an earlier failure returns its error and drops
    // the partly filled record.
    return r;
  }
};

#undef CONTINUITY_COLUMNS

// Emits the members that the header declares as `extern template`, so other files link to this
// copy. It needs both the bodies and the specialisation above to be visible.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::continuity_awareness
