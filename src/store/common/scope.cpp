/*
 * Builds a parenthesised SQL condition that admits rows of the public cohorts and, when a caller
 * scope is given, the caller's own and group rows. Builder adds a parameter for each placeholder
 * it writes, in the same order, so the two line up by position. The bind functions then move the
 * placeholder numbers past the parameters the surrounding statement already binds.
 */
#include "store/common/scope.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn {

namespace {

constexpr std::string_view kScopeColumn = "cohort_scope";

// The outer "(" is left open: build() closes it after any OR branches, so an AND beside the
// condition applies to all of it.
std::string public_test() {
  std::string s = "(";
  s += kScopeColumn;
  s += " IN (";
  s += kPublicCohortList;
  s += ")";
  return s;
}

class Builder {
 public:
  Builder(SqlDialect dialect, std::string_view column) : dialect_(dialect), column_(column) {}

  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
  std::string placeholder() {
    // numbered_ stays at 0 here; bind_read_scope_sqlite numbers the marks afterwards.
    if (dialect_ == SqlDialect::Sqlite) return "?";
    return "$" + std::to_string(++numbered_);
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

  std::string self_test(const std::string& identity) {
    std::string s = "(";
    s += kScopeColumn;
    s += " = 'self' AND ";
    s += column_;
    s += " = ";
    s += placeholder();
    s += ")";
    out_.params.emplace_back(identity);
    return s;
  }

  std::string group_test(std::string_view word, const std::set<std::string>& ids) {
    std::string s = "(";
    s += kScopeColumn;
    s += " = '";
    s += word;
    s += "' AND ";
    if (ids.empty()) {
      // An empty group makes the branch false and uses no placeholder, so later numbers close up:
      // without families, the community list is $2 on PostgreSQL.
      s += "1=0)";
      return s;
    }
    s += column_;
    if (dialect_ == SqlDialect::Sqlite) {
      s += " IN (";
      bool first = true;
      for (const auto& id : ids) {
        if (!first) s += ",";
        first = false;
        s += placeholder();
        out_.params.emplace_back(id);
      }
      s += ")";
    } else {
      s += " = ANY(";
      s += placeholder();
      s += ")";
      // The whole set travels as one array, so the SQL text does not change with the number of
      // ids.
      out_.params.emplace_back(std::vector<std::string>(ids.begin(), ids.end()));
    }
    s += ")";
    return s;
  }

  ScopeCondition build(const std::optional<CallerScope>& scope) {
    if (!scope) {
      out_.sql = public_test() + ")";
      // Moving out_ away leaves the Builder spent, so each one serves a single build().
      return std::move(out_);
    }
    std::string sql = public_test();
    sql += " OR ";
    sql += self_test(scope->identity_key_id);
    sql += " OR ";
    sql += group_test("family", scope->family_key_ids);
    sql += " OR ";
    sql += group_test("community", scope->community_key_ids);
    sql += ")";
    out_.sql = std::move(sql);
    return std::move(out_);
  }

 private:
  SqlDialect dialect_;
  std::string_view column_;
  int numbered_ = 0;
  ScopeCondition out_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ScopeCondition scope_sql_filter(SqlDialect dialect, std::string_view target_column,
                                const std::optional<CallerScope>& scope) {
  return Builder(dialect, target_column).build(scope);
}

ScopeCondition bind_read_scope_sqlite(const std::optional<CallerScope>& scope,
                                      std::string_view target_column, std::size_t already_bound) {
  ScopeCondition c = scope_sql_filter(SqlDialect::Sqlite, target_column, scope);
  std::string out;
  out.reserve(c.sql.size() + 8 * c.params.size());
  std::size_t position = 0;
  for (char ch : c.sql) {
    out.push_back(ch);
    // With already_bound 2, the first two marks become ?3 and ?4. Every '?' is counted, so the
    // column name must not contain one.
    if (ch == '?') out += std::to_string(already_bound + ++position);
  }
  c.sql = std::move(out);
  return c;
}

QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
ScopeCondition bind_read_scope_pg(const std::optional<CallerScope>& scope,
                                  std::string_view target_column, std::size_t already_bound) {
  ScopeCondition c = scope_sql_filter(SqlDialect::Postgres, target_column, scope);
  if (already_bound == 0) return c;
  std::string out;
  out.reserve(c.sql.size() + 4 * c.params.size());
  const std::string& s = c.sql;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '$' && i + 1 < s.size() && is_digit(s[i + 1])) {
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < s.size() && is_digit(s[j])) n = n * 10 + static_cast<std::size_t>(s[j++] - '0');
      out += "$" + std::to_string(n + already_bound);
      i = j;
    } else {
      out.push_back(s[i++]);
    }
  }
  c.sql = std::move(out);
  return c;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

}  // namespace quarn
