// Goals on SQLite: the table `goals`, ids as lower-case hyphenated text, times as RFC 3339 text in
// UTC with "+00:00" (text order is time order). Every statement runs in autocommit under the
// connection's lock; a goal's existence check and its insert share one hold of it, so two
// declarations of one goal through this engine end in one row and a success or a conflict.
#include "federation/directory/backends.hpp"
#include "federation/directory/goals/store.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "federation/rows/rows.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::federation::goal_rows {
namespace {

using Session = store::SqliteSession<FederationError>;
using store::SqliteRow;
using sqlite_text::sqlite_time;

constexpr std::string_view kSqlStoredHash = "SELECT dizoziz_row_hash FROM goals WHERE goal_id = ?1";
// A row stored by another process between the check and the insert is skipped here and read back.
constexpr std::string_view kSqlInsert =
    "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, scope_kind, "
    "scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, dizoziz_row_hash) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (goal_id) DO NOTHING";
constexpr std::string_view kSqlColumns =
    "SELECT goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation, retired_at FROM goals ";
constexpr std::string_view kSqlExists = "SELECT 1 FROM goals WHERE goal_id = ?1";
constexpr std::string_view kSqlRetire = "UPDATE goals SET retired_at = ?2 WHERE goal_id = ?1 AND retired_at IS NULL";

constexpr std::string_view kOpInsert = "insert goal";

// A refused insert: a missing declarer key (or a broken CHECK, which the typed record cannot
// reach) is the caller's fault, as on PostgreSQL; anything else is the backend's.
FederationError goal_failure(const store::SqliteFailure& f) {
  const std::string& message = f.cause.message;
  if (f.op == kOpInsert) {
    if (f.cause.is_foreign_key() || message.find("FOREIGN KEY") != std::string::npos ||
        message.find("foreign key") != std::string::npos) {
      return FederationError::invalid_argument("FK constraint violated on put_goal: " + message);
    }
    if (f.cause.extended_code == SQLITE_CONSTRAINT_CHECK) {
      constexpr std::string_view kPrefix = "CHECK constraint failed: ";
      const auto at = message.find(kPrefix);
      const std::string name = at == std::string::npos ? "?" : message.substr(at + kPrefix.size());
      return FederationError::invalid_argument(
          fmt::concat("CHECK constraint violated on put_goal (constraint=", name, "): ", message));
    }
  }
  return FederationError::backend(fmt::concat(f.op, ": ", message));
}

// The stored hash of kSqlStoredHash's row.
Result<StoredGoal, store::SqliteError> decode_stored(SqliteRow& r) {
  auto hash = r.text(0);
  if (!hash) return fail(std::move(hash.error()));
  return StoredGoal{std::move(*hash)};
}

}  // namespace

DirResult<std::optional<StoredGoal>> store_goal(store::SqliteBackend& backend, const GoalRow& row) {
  const Goal& g = *row.goal;
  const std::string& id = g.goal_id;
  const std::string declared_at = sqlite_time(g.declared_at);
  auto s = Session::lock(backend, "conflict check", &goal_failure);
  if (!s) return fail(std::move(s.error()));
  auto stored = s->one(store::StepNames::same("conflict check"), kSqlStoredHash, decode_stored, id);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) return stored;
  const GoalInsertColumns& c = row.insert_columns();
  auto hash = row.row_hash();
  if (!hash) return fail(std::move(hash.error()));
  auto inserted = s->exec(store::StepNames::same(kOpInsert), kSqlInsert, id, g.declared_by_key_id, declared_at,
                          g.goal_text, c.canonical_text, c.scope_kind, c.cohort_id, c.dimension,
                          g.meta_goal_alignment.rationale, c.deliberation_text, sqlite_time(g.retired_at), *hash);
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted > 0) return std::optional<StoredGoal>{};
  return s->one(store::StepNames::same("conflict check"), kSqlStoredHash, decode_stored, id);
}

DirResult<std::optional<Goal>> select_goal(store::SqliteBackend& backend, const Uuid& id) {
  auto s = Session::lock(backend, "get_goal");
  if (!s) return fail(std::move(s.error()));
  return s->one(store::StepNames::same("get_goal"), fmt::concat(kSqlColumns, "WHERE goal_id = ?1"),
                rows::sqlite_row_to_goal, util::uuid_text(id));
}

DirResult<std::vector<Goal>> select_goals(store::SqliteBackend& backend, const GoalsFilter& filter) {
  GoalConditions c = goal_conditions(filter, '?');
  std::vector<store::SqlValue> values(c.values.begin(), c.values.end());
  const std::string sql = fmt::concat(kSqlColumns, c.where, " ORDER BY declared_at, goal_id");
  auto s = Session::lock(backend, "list_goals");
  if (!s) return fail(std::move(s.error()));
  return s->all(store::StepNames::same("list_goals"), sql, rows::sqlite_row_to_goal, values);
}

DirResult<bool> retire_goal_row(store::SqliteBackend& backend, const Uuid& id, Timestamp retired_at) {
  const std::string id_text = util::uuid_text(id);
  auto s = Session::lock(backend, "retire_goal");
  if (!s) return fail(std::move(s.error()));
  auto found = s->one(
      store::StepNames::same("retire_goal"), kSqlExists, [](SqliteRow&) { return true; }, id_text);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  auto changed = s->exec(store::StepNames::same("retire_goal"), kSqlRetire, id_text, sqlite_time(retired_at));
  if (!changed) return fail(std::move(changed.error()));
  return true;
}

}  // namespace quarn::federation::goal_rows
