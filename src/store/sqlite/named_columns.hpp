// Reading the current row of a SQLite statement column by column, by name, each failure worded
// "decode <column>: <SQLite's text>" as the store's backend error (TableStoreError of one domain).
// For the record stores whose decoders read their columns in a fixed order of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/table_store.hpp"
#include "store/common/columns.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::store {

class SqliteNamedColumns {
 public:
  SqliteNamedColumns(const SqliteRow& row, std::string_view domain) : row_(row), domain_(domain) {}

  Result<std::string, errors::TableStoreError> text(std::string_view name) const {
    auto at = index(name);
    if (!at) return fail(std::move(at.error()));
    return lift(name, row_.text(*at));
  }
  Result<std::optional<std::string>, errors::TableStoreError> opt_text(std::string_view name) const {
    auto at = index(name);
    if (!at) return fail(std::move(at.error()));
    return lift(name, row_.opt_text(*at));
  }
  // An INTEGER value (NULL, REAL and TEXT refused).
  Result<std::int64_t, errors::TableStoreError> integer(std::string_view name) const {
    auto at = index(name);
    if (!at) return fail(std::move(at.error()));
    if (row_.column_type(*at) != SQLITE_INTEGER) {
      return fail(column_decode_error(domain_, name, row_.is_null(*at) ? "NULL where an integer is required"
                                                                        : "the value is not an INTEGER"));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(row_.handle(), *at));
  }

  std::string_view domain() const { return domain_; }

 private:
  const SqliteRow& row_;
  std::string_view domain_;
  mutable int next_ = 0;

  // A decoder reads the columns in about the order they are selected, so the column after the last
  // one read is looked at first: a row costs one name comparison per column, not a search each.
  Result<int, errors::TableStoreError> index(std::string_view name) const {
    if (next_ < row_.column_count() && row_.column_name(next_) == name) return next_++;
    auto at = row_.column_named(name);
    if (!at) return fail(column_decode_error(domain_, name, at.error().message));
    next_ = *at + 1;
    return *at;
  }
  template <class T>
  Result<T, errors::TableStoreError> lift(std::string_view name, Result<T, SqliteError> r) const {
    if (!r) return fail(column_decode_error(domain_, name, r.error().message));
    return std::move(*r);
  }
};

}  // namespace quarn::store
