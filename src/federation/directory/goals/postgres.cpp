// Goals on PostgreSQL: the table quarnvorn.goals, ids as uuid, times as timestamptz, the
// deliberation reference as jsonb. Each operation holds one pooled client for its statements,
// outside any transaction: the insert skips an id already present and only then reads the stored
// row hash, so racing declarations of one goal end in one row and successes or a conflict.
#include "federation/directory/backends.hpp"
#include "federation/directory/goals/store.hpp"
#include "federation/directory/postgres_text.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::goal_rows {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;

// The placeholders follow the column list, and store_goal binds its arguments in that same order,
// so a new column needs its value at the matching position there. ON CONFLICT DO NOTHING turns a
// duplicate id into an affected-row count of 0 instead of an error.
constexpr std::string_view kSqlInsert =
    "INSERT INTO quarnvorn.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
    "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, dizoziz_row_hash) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (goal_id) DO NOTHING";
constexpr std::string_view kSqlStoredHash = "SELECT dizoziz_row_hash FROM quarnvorn.goals WHERE goal_id = $1";
// The trailing space lets a WHERE clause, or the ORDER BY of an unfiltered listing, be appended
// directly.
constexpr std::string_view kSqlColumns =
    "SELECT goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation, retired_at FROM quarnvorn.goals ";
constexpr std::string_view kSqlExists = "SELECT 1 FROM quarnvorn.goals WHERE goal_id = $1";
// The retired_at IS NULL test keeps the first retirement time: a second retirement matches no row
// and changes nothing.
constexpr std::string_view kSqlRetire =
    "UPDATE quarnvorn.goals SET retired_at = $2 WHERE goal_id = $1 AND retired_at IS NULL";

// goal_failure compares the failed step's name with this constant, so store_goal must run its
// insert under it; under another name a constraint refusal would come out as a backend error.
constexpr std::string_view kOpInsert = "insert goal";
constexpr std::string_view kForeignKeyViolation = "23503";
constexpr std::string_view kCheckViolation = "23514";

// A checkout failure carries the pool's own text; a refused insert is classified by SQLSTATE.
FederationError goal_failure(const pg::PgFailure& f) {
  // An empty op means that no named step failed, so the text goes out without the "op: " prefix
  // used at the end.
  if (f.op.empty()) return FederationError::backend(std::string(f.cause.display));
  if (f.op == kOpInsert) {
    if (f.cause.is(kForeignKeyViolation)) {
      return FederationError::invalid_argument("FK constraint violated on put_goal: " +
                                               postgres_text::server_text(f.cause));
    }
    if (f.cause.is(kCheckViolation)) {
      // The "?" keeps the message in one shape when the error names no constraint.
      const std::string name = f.cause.constraint.empty() ? std::string("?") : f.cause.constraint;
      return FederationError::invalid_argument(fmt::concat("CHECK constraint violated on put_goal (constraint=", name,
                                                           "): ", postgres_text::server_text(f.cause)));
    }
  }
  // An insert that failed with some other SQLSTATE also ends here, as "insert goal: " and the
  // error's display text.
  return FederationError::backend(fmt::concat(f.op, ": ", f.cause.display));
}

// The session is given goal_failure as its translator, so callers can pass its errors on
// unchanged.
Result<Session, FederationError> open(pg::PostgresBackend& backend) {
  return Session::checkout_with_retry(backend, &goal_failure);
}

pg::PgParam uuid(const Uuid& id) { return pg::uuid(pg::Uuid{id}); }

}  // namespace

// Inserts first and looks afterwards. The affected-row count tells the cases apart: 1 means this
// call stored the goal and the result is empty, 0 means the id was taken and a second statement
// fetches the stored hash for put_goal to compare.
DirResult<std::optional<StoredGoal>> store_goal(pg::PostgresBackend& backend, const GoalRow& row) {
  const Goal& g = *row.goal;
  // Hashing comes before the checkout, so a goal that cannot be hashed never takes a client from
  // the pool.
  auto hash = row.row_hash();
  if (!hash) return fail(std::move(hash.error()));
  auto s = open(backend);
  if (!s) return fail(std::move(s.error()));
  const GoalInsertColumns& c = row.insert_columns();
  // A goal without a deliberation reference binds SQL NULL, not a jsonb value.
  const pg::PgParam deliberation = c.deliberation_text ? pg::jsonb(*c.deliberation_text) : pg::null();
  auto inserted = s->exec(kOpInsert, kSqlInsert, uuid(row.id), g.declared_by_key_id, g.declared_at, g.goal_text,
                          c.canonical_text, c.scope_kind, c.cohort_id, c.dimension, g.meta_goal_alignment.rationale,
                          deliberation, g.retired_at, *hash);
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted > 0) return std::optional<StoredGoal>{};
  // The insert needed the hash already: the stored one is compared with it.
  return s->one("put_goal conflict check", kSqlStoredHash,
                [](const pg::PgRow& r) -> Result<StoredGoal, pg::PgError> {
                  auto stored = r.text(0);
                  if (!stored) return fail(std::move(stored.error()));
                  return StoredGoal{std::move(*stored)};
                },
                uuid(row.id));
}

DirResult<std::optional<Goal>> select_goal(pg::PostgresBackend& backend, const Uuid& id) {
  auto s = open(backend);
  if (!s) return fail(std::move(s.error()));
  return s->one("get_goal", fmt::concat(kSqlColumns, "WHERE goal_id = $1"), rows::pg_row_to_goal, uuid(id));
}

// The '$' marker gives PostgreSQL placeholders, and the values are bound as text in the order
// goal_conditions numbered them. The SQL is complete before a client is taken.
DirResult<std::vector<Goal>> select_goals(pg::PostgresBackend& backend, const GoalsFilter& filter) {
  GoalConditions c = goal_conditions(filter, '$');
  std::vector<pg::PgParam> params;
  params.reserve(c.values.size());
  for (const std::string& v : c.values) params.push_back(pg::text(v));
  // goal_id breaks ties between goals declared at the same microsecond, so the order of a listing
  // is fully determined.
  const std::string sql = fmt::concat(kSqlColumns, c.where, " ORDER BY declared_at, goal_id");
  auto s = open(backend);
  if (!s) return fail(std::move(s.error()));
  return s->all("list_goals", sql, rows::pg_row_to_goal, params);
}

// Existence is asked separately because an update count of 0 could mean either an unknown id or a
// goal already retired. Only the unknown id gives false.
DirResult<bool> retire_goal_row(pg::PostgresBackend& backend, const Uuid& id, Timestamp retired_at) {
  auto s = open(backend);
  if (!s) return fail(std::move(s.error()));
  auto found = s->one("retire_goal existence", kSqlExists, [](const pg::PgRow&) { return true; }, uuid(id));
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  auto changed = s->exec("retire_goal update", kSqlRetire, uuid(id), retired_at);
  // The count itself is not consulted: 0 rows means the goal was already retired, which still
  // counts as found.
  if (!changed) return fail(std::move(changed.error()));
  return true;
}

}  // namespace quarn::federation::goal_rows
