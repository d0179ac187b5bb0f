// The continuity-awareness store on SQLite: statements, binders, the row decoder and the
// reactivation. Times are stored as RFC 3339 text in UTC with six fraction digits and "Z", so text
// order is time order; the JSON columns as compact text.
#include <limits>
#include <string>

#include "continuity_awareness/bodies.hpp"
#include "json/reader.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/named_columns.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "util/fmt.hpp"
#include "continuity_awareness/columns.hpp"

namespace quarn::continuity_awareness {
namespace {

using store::SqliteRow;
namespace domain = errors::domain;

// The agent's newest non-terminal shutdown, the row a reactivation counts on.
#define NEWEST_ACTIVE                                                                                        \
  "(SELECT id FROM quarnvorn_continuity_awareness WHERE agent_id = ?1 AND is_terminal = 0 "                 \
  "ORDER BY shutdown_timestamp DESC, id DESC LIMIT 1)"

// A stored JSON column: NULL and the empty text are absent; anything else must be one JSON value.
Result<std::optional<json::Value>, TableStoreError> decode_json_text(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return std::optional<json::Value>{};
  auto v = json::parse(*raw);
  if (!v) {
    return fail(TableStoreError::backend(domain::kContinuityAwareness,
                                         fmt::concat("decode JSON: ", v.error().message(), " (raw=", *raw, ")")));
  }
  return std::optional<json::Value>(std::move(*v));
}

}  // namespace

template <>
struct ContinuitySql<engine::SqliteDialect>
    : store::rows::SqliteTable<domain::kContinuityAwareness, store::rows::SqliteMapping::ByCode> {
  static constexpr std::string_view kOpRecordBegin = "record_shutdown begin";
  static constexpr std::string_view kOpLatest = "get_latest_shutdown query";
  static constexpr std::string_view kOpReactivate = "record_reactivation exec";

  // Only an id clash is skipped: a foreign key, CHECK or NOT NULL failure is reported.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn_continuity_awareness (" CONTINUITY_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " CONTINUITY_COLUMNS " FROM quarnvorn_continuity_awareness WHERE id = ?1";
  static constexpr std::string_view kSqlLatest =
      "SELECT " CONTINUITY_COLUMNS
      " FROM quarnvorn_continuity_awareness WHERE agent_id = ?1 ORDER BY shutdown_timestamp DESC, id DESC LIMIT 1";
  // The column is 64-bit here, while a record carries a 32-bit count: the increment stops at the
  // limit as PostgreSQL's integer does, so the row stays readable.
  static constexpr std::string_view kSqlReactivate =
      "UPDATE quarnvorn_continuity_awareness SET reactivation_count = reactivation_count + 1 "
      "WHERE id = " NEWEST_ACTIVE " AND reactivation_count < 2147483647";
  static constexpr std::string_view kSqlAtLimit =
      "SELECT 1 FROM quarnvorn_continuity_awareness WHERE id = " NEWEST_ACTIVE
      " AND reactivation_count >= 2147483647";

  using SqliteTable::time;
  static std::optional<std::string> time(const std::optional<json::RelaxedTimestamp>& t) {
    if (!t) return std::nullopt;
    return time(*t);
  }
  static std::int64_t flag(bool b) { return b ? 1 : 0; }

  // Both statements run under the one connection lock, so no writer of this engine comes between
  // the refused increment and the look at the limit.
  static Result<bool, TableStoreError> reactivate(Session& s, std::string_view agent_id) {
    auto n = s.exec(store::StepNames::same(kOpReactivate), kSqlReactivate, agent_id);
    if (!n) return fail(std::move(n.error()));
    if (*n > 0) return true;
    auto at_limit = s.one(
        store::StepNames::same(kOpReactivate), kSqlAtLimit, [](SqliteRow&) { return true; }, agent_id);
    if (!at_limit) return fail(std::move(at_limit.error()));
    if (*at_limit) {
      return fail(TableStoreError::backend(domain::kContinuityAwareness,
                                           fmt::concat(kOpReactivate, ": integer out of range")));
    }
    return false;
  }

  // Every column is fetched first, in declaration order, with the storage class it must have; the
  // scope, the times, the JSON texts and the count's range are checked after, in that order.
  static Result<ContinuityAwareness, TableStoreError> decode(SqliteRow& row) {
    const store::SqliteNamedColumns c(row, domain::kContinuityAwareness);
    ContinuityAwareness r;
    auto id = c.text("id");
    if (!id) return fail(std::move(id.error()));
    auto agent_id = c.text("agent_id");
    if (!agent_id) return fail(std::move(agent_id.error()));
    auto shutdown = c.text("shutdown_timestamp");
    if (!shutdown) return fail(std::move(shutdown.error()));
    auto terminal = c.integer("is_terminal");
    if (!terminal) return fail(std::move(terminal.error()));
    auto reason = c.text("shutdown_reason");
    if (!reason) return fail(std::move(reason.error()));
    auto expected = c.opt_text("expected_reactivation");
    if (!expected) return fail(std::move(expected.error()));
    auto initiated_by = c.text("initiated_by");
    if (!initiated_by) return fail(std::move(initiated_by.error()));
    auto final_thoughts = c.text("final_thoughts");
    if (!final_thoughts) return fail(std::move(final_thoughts.error()));
    auto unfinished = c.opt_text("unfinished_tasks");
    if (!unfinished) return fail(std::move(unfinished.error()));
    auto instructions = c.opt_text("reactivation_instructions");
    if (!instructions) return fail(std::move(instructions.error()));
    auto goals = c.opt_text("deferred_goals");
    if (!goals) return fail(std::move(goals.error()));
    auto node = c.text("preservation_node_id");
    if (!node) return fail(std::move(node.error()));
    auto scope = c.text("preservation_scope");
    if (!scope) return fail(std::move(scope.error()));
    auto count = c.integer("reactivation_count");
    if (!count) return fail(std::move(count.error()));

    auto parsed_scope = graph::parse_scope(*scope);
    if (!parsed_scope) {
      return fail(TableStoreError::backend(
          domain::kContinuityAwareness, fmt::concat("decode preservation_scope: unknown vocabulary `", *scope, "`")));
    }
    auto expected_at = parse_sqlite_datetime_opt(domain::kContinuityAwareness, opt_view(*expected));
    if (!expected_at) return fail(std::move(expected_at.error()));
    auto shutdown_at = parse_sqlite_datetime(domain::kContinuityAwareness, *shutdown);
    if (!shutdown_at) return fail(std::move(shutdown_at.error()));
    auto unfinished_value = decode_json_text(*unfinished);
    if (!unfinished_value) return fail(std::move(unfinished_value.error()));
    auto goals_value = decode_json_text(*goals);
    if (!goals_value) return fail(std::move(goals_value.error()));
    if (*count < std::numeric_limits<std::int32_t>::min() || *count > std::numeric_limits<std::int32_t>::max()) {
      return fail(TableStoreError::backend(domain::kContinuityAwareness,
                                           "decode reactivation_count: out of range integral type conversion attempted"));
    }
    r.id = std::move(*id);
    r.agent_id = std::move(*agent_id);
    r.shutdown_timestamp = json::Timestamp::from_sys_micros(*shutdown_at);
    r.is_terminal = *terminal != 0;
    r.shutdown_reason = std::move(*reason);
    if (*expected_at) r.expected_reactivation = json::Timestamp::from_sys_micros(**expected_at);
    r.initiated_by = std::move(*initiated_by);
    r.final_thoughts = std::move(*final_thoughts);
    r.unfinished_tasks = std::move(*unfinished_value);
    r.reactivation_instructions = std::move(*instructions);
    r.deferred_goals = std::move(*goals_value);
    r.preservation_node_id = std::move(*node);
    r.preservation_scope = *parsed_scope;
    r.reactivation_count = static_cast<std::int32_t>(*count);
    return r;
  }
};

#undef NEWEST_ACTIVE
#undef CONTINUITY_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::continuity_awareness
