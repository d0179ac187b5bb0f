// The VALUES list of a multi-row INSERT: `rows` tuples of `columns` numbered placeholders each,
// "(?1, ?2), (?3, ?4)" with marker '?' (SQLite) or "($1, $2), ($3, $4)" with '$' (PostgreSQL).
// Several rows in one statement are written atomically by it, in their order, without a
// transaction of their own and with one statement's overhead.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::store {

inline std::string numbered_values_rows(std::string_view head, char marker, std::size_t columns, std::size_t rows) {
  std::string sql(head);
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    sql.append(r == 0 ? "(" : ", (");
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) sql.append(", ");
      sql.push_back(marker);
      sql.append(std::to_string(++n));
    }
    sql.push_back(')');
  }
  return sql;
}

// The statements of 1 to N rows, the one of n rows at index n - 1; built once by a caller's static.
template <std::size_t N>
std::array<std::string, N> numbered_values_forms(std::string_view head, char marker, std::size_t columns) {
  std::array<std::string, N> forms;
  for (std::size_t i = 0; i < N; ++i) forms[i] = numbered_values_rows(head, marker, columns, i + 1);
  return forms;
}

}  // namespace quarn::store
