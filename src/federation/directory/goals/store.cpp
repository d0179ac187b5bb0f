// The goal operations of the directory, one body for both dialects: the checks, the derived
// columns and the decision on what is already stored; each runs one dialect step (store.hpp).
#include "federation/directory/backends.hpp"
#include "federation/directory/goals/goal.hpp"
#include "federation/directory/goals/store.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::federation {
namespace {

// The single declarer is the fall-through case, so a new scope alternative would be stored under
// its word until it gets a test here. The results view string literals and can be kept freely.
std::string_view scope_kind_word(const GoalScope& scope) {
  if (std::holds_alternative<GoalScope::Cohort>(scope.v)) return "cohort";
  if (std::holds_alternative<GoalScope::Federation>(scope.v)) return "federation";
  return "single_declarer";
}

}  // namespace

namespace goal_rows {

// Fills the columns on the first call and returns the same object afterwards. cohort_id is a view
// into the goal, so the goal must outlive this row and stay unchanged once the columns are built.
const GoalInsertColumns& GoalRow::insert_columns() const {
  if (!columns_) {
    const Goal& g = *goal;
    GoalInsertColumns c;
    c.canonical_text = collapse_whitespace(g.goal_text);
    c.scope_kind = scope_kind_word(g.scope);
    if (const auto* cohort = std::get_if<GoalScope::Cohort>(&g.scope.v)) c.cohort_id = cohort->cohort_id;
    c.dimension = rows::goal_dimension_text(g.meta_goal_alignment.dimension);
    if (const auto& ref = g.meta_goal_alignment.deliberation_ref) {
      c.deliberation_text.emplace();
      write_deliberation_ref(*c.deliberation_text, *ref);
    }
    columns_ = std::move(c);
  }
  return *columns_;
}

// Only a success is kept; after a failure the next call hashes again. The returned view points
// into this object and is good only as long as the GoalRow is.
DirResult<std::string_view> GoalRow::row_hash() const {
  if (!row_hash_) {
    auto hash = goal_row_hash(*goal);
    if (!hash) return fail(std::move(hash.error()));
    row_hash_ = std::move(*hash);
  }
  return std::string_view(*row_hash_);
}

// Builds the clauses and their values together so that numbers and positions match. With marker
// '$', declarer "k1", cohort "c1" and include_retired false, where is "WHERE retired_at IS NULL
// AND declared_by_key_id = $1 AND scope_cohort_id = $2" and values are "k1", "c1". The retired
// clause binds nothing and so takes no number.
GoalConditions goal_conditions(const GoalsFilter& filter, char marker) {
  std::vector<std::string> clauses;
  GoalConditions out;
  if (!filter.include_retired) clauses.emplace_back("retired_at IS NULL");
  auto add = [&](std::string_view column, std::string value) {
    // The value goes in before the size is read, which makes the first placeholder 1 and not 0.
    out.values.push_back(std::move(value));
    clauses.push_back(fmt::concat(column, " = ", std::string_view(&marker, 1), out.values.size()));
  };
  if (filter.declared_by_key_id) add("declared_by_key_id", *filter.declared_by_key_id);
  if (filter.meta_dimension) add("meta_dimension", std::string(rows::goal_dimension_text(*filter.meta_dimension)));
  if (filter.scope_kind) add("scope_kind", *filter.scope_kind);
  if (filter.scope_cohort_id) add("scope_cohort_id", *filter.scope_cohort_id);
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    // With no clause the loop does not run and where stays empty, which lists every goal.
    out.where += i == 0 ? "WHERE " : " AND ";
    out.where += clauses[i];
  }
  return out;
}

}  // namespace goal_rows

// Normalises its own copy of the goal, then lets the dialect step insert it or report what is
// stored. Declaring the same content again succeeds; different content under the same id is a
// conflict.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_goal(Goal goal) {
  // Times are held to the microsecond everywhere, so the hash of a goal read back from either
  // backend is the hash stored with it.
  goal.declared_at = goal.declared_at.truncated_to_micros();
  if (goal.retired_at) goal.retired_at = goal.retired_at->truncated_to_micros();
  auto id = util::parse_uuid(goal.goal_id);
  if (!id) return fail(FederationError::invalid_argument("goal_id: " + id.error()));
  // The canonical spelling replaces the caller's before the row is built, because SQLite keys
  // goals by this text and would otherwise take two spellings for two goals.
  goal.goal_id = util::uuid_text(*id);
  if (auto ok = refuse_nul_in(goal); !ok) return ok;
  goal_rows::GoalRow row;
  // The row points at this local goal and caches what it derives from it, so the goal must not be
  // changed from here on.
  row.goal = &goal;
  row.id = *id;
  auto stored = goal_rows::store_goal(*backend_, row);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return {};
  // The PostgreSQL step has computed this hash already and the cached one is returned; the SQLite
  // step returns an existing row before hashing, so there it may be computed here for the first
  // time.
  auto hash = row.row_hash();
  if (!hash) return fail(std::move(hash.error()));
  if ((*stored)->row_hash != *hash) {
    return fail(FederationError::conflict(fmt::concat("goal_id ", goal.goal_id, " already exists with different content")));
  }
  return {};
}

template <class Dialect>
DirResult<std::optional<Goal>> DialectDirectory<Dialect>::get_goal(Uuid goal_id) {
  return goal_rows::select_goal(*backend_, goal_id);
}

template <class Dialect>
DirResult<std::vector<Goal>> DialectDirectory<Dialect>::list_goals(GoalsFilter filter) {
  // The filter's strings become bound text values, so they are checked before a statement is
  // built.
  if (auto ok = refuse_nul_in(filter); !ok) return fail(std::move(ok.error()));
  return goal_rows::select_goals(*backend_, filter);
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::retire_goal(Uuid goal_id, Timestamp retired_at) {
  // Cut to the microsecond like the times in put_goal, so a retirement time has the same precision
  // whichever way it is stored.
  auto found = goal_rows::retire_goal_row(*backend_, goal_id, retired_at.truncated_to_micros());
  if (!found) return fail(std::move(found.error()));
  // Retiring a goal twice is no error: the second call finds the row, leaves the first time in
  // place and succeeds.
  if (!*found) {
    return fail(FederationError::invalid_argument(fmt::concat("goal_id ", util::uuid_text(goal_id), " does not exist")));
  }
  return {};
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<void> DialectDirectory<SqliteDialect>::put_goal(Goal);
// The template bodies are visible only in this .cpp, so a new member defined here needs a line for
// each dialect or its users fail to link.
template DirResult<void> DialectDirectory<PostgresDialect>::put_goal(Goal);
template DirResult<std::optional<Goal>> DialectDirectory<SqliteDialect>::get_goal(Uuid);
template DirResult<std::optional<Goal>> DialectDirectory<PostgresDialect>::get_goal(Uuid);
template DirResult<std::vector<Goal>> DialectDirectory<SqliteDialect>::list_goals(GoalsFilter);
template DirResult<std::vector<Goal>> DialectDirectory<PostgresDialect>::list_goals(GoalsFilter);
template DirResult<void> DialectDirectory<SqliteDialect>::retire_goal(Uuid, Timestamp);
template DirResult<void> DialectDirectory<PostgresDialect>::retire_goal(Uuid, Timestamp);

}  // namespace quarn::federation
