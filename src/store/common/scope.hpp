// The read-scope condition that bounds every read of trace rows to what a caller may see.
//
// The SQL text is built only from the constants below and the column name the caller passes,
// which must itself be a constant of the program; every id is a bound parameter.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn {

// What an authenticated caller may read besides the public cohort scopes: rows in the "self"
// scope whose target is its own identity, and rows in the "family"/"community" scopes whose
// target is one of its groups. An unauthenticated caller has no scope (std::nullopt).
struct CallerScope {
  std::string identity_key_id;
  std::set<std::string> family_key_ids;     // ascending bytewise
  std::set<std::string> community_key_ids;  // ascending bytewise

  friend bool operator==(const CallerScope&, const CallerScope&) = default;
};

enum class SqlDialect { Sqlite, Postgres };

// A scope parameter: a text, or (PostgreSQL group lists) one text array.
using ScopeParam = std::variant<std::string, std::vector<std::string>>;

struct ScopeCondition {
  std::string sql;
  std::vector<ScopeParam> params;  // in placeholder order: self, family, community

  friend bool operator==(const ScopeCondition&, const ScopeCondition&) = default;
};

// "'affiliations','species','biosphere','federation'".
inline constexpr std::string_view kPublicCohortList =
    "'affiliations','species','biosphere','federation'";

// The condition with unnumbered placeholders: a bare "?" on SQLite, "$1", "$2", ... on
// PostgreSQL (numbered from 1 in parameter order). Cannot fail.
ScopeCondition scope_sql_filter(SqlDialect dialect, std::string_view target_column,
                                const std::optional<CallerScope>& scope);

// The SQLite condition with every "?" numbered on from `already_bound` ("?{k+1}", "?{k+2}", ...);
// every parameter is a text, to be bound after the caller's own.
ScopeCondition bind_read_scope_sqlite(const std::optional<CallerScope>& scope,
                                      std::string_view target_column, std::size_t already_bound);

// The PostgreSQL condition with every "$N" raised by `already_bound`; parameters are the own id
// as text and each group list as one text array.
ScopeCondition bind_read_scope_pg(const std::optional<CallerScope>& scope,
                                  std::string_view target_column, std::size_t already_bound);

}  // namespace quarn
