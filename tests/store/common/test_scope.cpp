/*
 * Checks the SQL condition that limits reads to the rows a caller's scope covers, and the
 * parameters that go with it. A case names a scope or none, a dialect and an offset, and both the
 * text and the parameters must match exactly. Ids are expected among the parameters, with
 * placeholders standing for them in the SQL.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/common/scope.hpp"

namespace quarn {
namespace {

using Texts = std::vector<std::string>;

// The group ids may be given in any order; the cases expect them bound in ascending order, so
// "fb", "fa" comes out as fa, fb.
CallerScope scope(std::string self, Texts families, Texts communities) {
  return CallerScope{std::move(self), {families.begin(), families.end()},
                     {communities.begin(), communities.end()}};
}

struct Case {
  std::string name;
  // No scope means an anonymous caller, who gets the public part alone and no parameters.
  std::optional<CallerScope> scope;
  SqlDialect dialect;
  // The first placeholder is numbered offset + 1, which leaves the lower numbers to the statement
  // around the condition.
  std::size_t offset;
  std::string sql;
  std::vector<ScopeParam> params;
};

// The outer parenthesis stays open, so each expected text adds its own branches, if it has some,
// and then closes it.
const std::string kPublic =
    "(cohort_scope IN ('affiliations','species','biosphere','federation')";

TEST(ReadScope, BindsEveryIdAndNumbersPlaceholders) {
  // SQLite gets one placeholder per id: from offset 3, me is ?4, the two families ?5 and ?6, the
  // community ?7. PostgreSQL gets one array per group, so the same scope ends at $6. An empty
  // group becomes 1=0 and uses no number: from offset 9 without families, self is $10 and the
  // communities $11.
  const std::vector<Case> cases = {
      {"anonymous sqlite", std::nullopt, SqlDialect::Sqlite, 3, kPublic + ")", {}},
      {"anonymous pg", std::nullopt, SqlDialect::Postgres, 3, kPublic + ")", {}},
      {"self only sqlite", scope("id-1", {}, {}), SqlDialect::Sqlite, 1,
       kPublic +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?2)"
           " OR (cohort_scope = 'family' AND 1=0) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("id-1")}},
      {"self only pg", scope("id-1", {}, {}), SqlDialect::Postgres, 0,
       kPublic +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1)"
           " OR (cohort_scope = 'family' AND 1=0) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("id-1")}},
      {"groups sqlite, ids ascending", scope("me", {"fb", "fa"}, {"c1"}), SqlDialect::Sqlite, 3,
       kPublic +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?4)"
           " OR (cohort_scope = 'family' AND cohort_target_id IN (?5,?6))"
           " OR (cohort_scope = 'community' AND cohort_target_id IN (?7)))",
       {std::string("me"), std::string("fa"), std::string("fb"), std::string("c1")}},
      {"groups pg, one array per group", scope("me", {"fb", "fa"}, {"c1"}), SqlDialect::Postgres,
       3,
       kPublic +
           " OR (cohort_scope = 'self' AND cohort_target_id = $4)"
           " OR (cohort_scope = 'family' AND cohort_target_id = ANY($5))"
           " OR (cohort_scope = 'community' AND cohort_target_id = ANY($6)))",
       {std::string("me"), Texts{"fa", "fb"}, Texts{"c1"}}},
      {"pg, no families, offset past nine", scope("me", {}, {"c2", "c1"}), SqlDialect::Postgres,
       9,
       kPublic +
           " OR (cohort_scope = 'self' AND cohort_target_id = $10)"
           " OR (cohort_scope = 'family' AND 1=0)"
           " OR (cohort_scope = 'community' AND cohort_target_id = ANY($11)))",
       {std::string("me"), Texts{"c1", "c2"}}},
      // An id that looks like SQL stays a parameter.
      {"hostile id", scope("x' OR 1=1 --", {"?1"}, {}), SqlDialect::Sqlite, 0,
       kPublic +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?1)"
           " OR (cohort_scope = 'family' AND cohort_target_id IN (?2))"
           " OR (cohort_scope = 'community' AND 1=0))",
       {std::string("x' OR 1=1 --"), std::string("?1")}},
  };
  for (const auto& c : cases) {
    const ScopeCondition got = c.dialect == SqlDialect::Sqlite
                                   ? bind_read_scope_sqlite(c.scope, "cohort_target_id", c.offset)
                                   : bind_read_scope_pg(c.scope, "cohort_target_id", c.offset);
    EXPECT_EQ(got.sql, c.sql) << c.name;
    EXPECT_EQ(got.params, c.params) << c.name;
  }
}

TEST(ReadScope, UnnumberedFilter) {
  const auto s = scope("me", {"f"}, {"c"});
  // Without an offset SQLite gets bare question marks, which it numbers by their place in the
  // statement, so parameters must be bound in the order of the text. PostgreSQL needs numbers and
  // starts at $1.
  EXPECT_EQ(scope_sql_filter(SqlDialect::Sqlite, "cohort_target_id", s).sql,
            kPublic +
                " OR (cohort_scope = 'self' AND cohort_target_id = ?)"
                " OR (cohort_scope = 'family' AND cohort_target_id IN (?))"
                " OR (cohort_scope = 'community' AND cohort_target_id IN (?)))");
  EXPECT_EQ(scope_sql_filter(SqlDialect::Postgres, "cohort_target_id", s).sql,
            kPublic +
                " OR (cohort_scope = 'self' AND cohort_target_id = $1)"
                " OR (cohort_scope = 'family' AND cohort_target_id = ANY($2))"
                " OR (cohort_scope = 'community' AND cohort_target_id = ANY($3)))");
}

}  // namespace
}  // namespace quarn
