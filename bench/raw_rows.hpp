// The raw listing baseline on a SQLite backend's own connection: the statement's rows counted with
// every column read as text, as a listing that copies its cells would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/backend.hpp"

namespace quarn::bench {

// Rows of `sql` with `args` bound; 0 when the statement fails.
template <class... A>
std::size_t sqlite_text_rows(store::SqliteBackend& backend, std::string_view sql, const A&... args) {
  auto lease = backend.lock();
  if (!lease) return 0;
  std::size_t rows = 0;
  std::vector<std::string> cells;
  auto r = lease->for_each(
      sql,
      [&](store::SqliteRow& row) {
        cells.clear();
        for (int c = 0; c < row.column_count(); ++c) {
          auto v = row.text_view(c);
          cells.emplace_back(v ? *v : std::string_view());
        }
        ++rows;
      },
      args...);
  return r ? rows : 0;
}

}  // namespace quarn::bench
