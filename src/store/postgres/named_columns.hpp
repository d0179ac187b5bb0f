// Reading a PostgreSQL row column by column, by name, each failure worded "decode <column>: <the
// client's text>" as the store's backend error (TableStoreError of one domain). For the record
// stores whose decoders read their columns in a fixed order of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/table_store.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "store/common/columns.hpp"
#include "store/postgres/client.hpp"
#include "util/result.hpp"

namespace quarn::store::pg {

class PgNamedColumns {
 public:
  PgNamedColumns(const PgRow& row, std::string_view domain) : row_(row), domain_(domain) {}

  Result<std::string, errors::TableStoreError> text(std::string_view name) const { return lift(name, row_.text(name)); }
  Result<std::optional<std::string>, errors::TableStoreError> opt_text(std::string_view name) const {
    return lift(name, row_.opt_text(name));
  }
  Result<std::int32_t, errors::TableStoreError> i32(std::string_view name) const { return lift(name, row_.i32(name)); }
  Result<bool, errors::TableStoreError> boolean(std::string_view name) const { return lift(name, row_.boolean(name)); }
  Result<json::Timestamp, errors::TableStoreError> time(std::string_view name) const {
    auto t = lift(name, row_.timestamp(name));
    if (!t) return fail(std::move(t.error()));
    return json::Timestamp::from_sys_micros(*t);
  }
  Result<std::optional<json::Timestamp>, errors::TableStoreError> opt_time(std::string_view name) const {
    auto t = lift(name, row_.opt_timestamp(name));
    if (!t) return fail(std::move(t.error()));
    if (!*t) return std::optional<json::Timestamp>{};
    return std::optional<json::Timestamp>(json::Timestamp::from_sys_micros(**t));
  }
  // A json or jsonb column as a dynamic value, read from the exact text the server sent.
  Result<std::optional<json::Value>, errors::TableStoreError> opt_json(std::string_view name) const {
    auto raw = lift(name, row_.opt_json(name));
    if (!raw) return fail(std::move(raw.error()));
    if (!*raw) return std::optional<json::Value>{};
    auto v = json::parse((*raw)->text);
    if (!v) return fail(column_decode_error(domain_, name, v.error().message()));
    return std::optional<json::Value>(std::move(*v));
  }

 private:
  const PgRow& row_;
  std::string_view domain_;

  template <class T>
  Result<T, errors::TableStoreError> lift(std::string_view name, Result<T, PgError> r) const {
    if (!r) return fail(column_decode_error(domain_, name, r.error().display));
    return std::move(*r);
  }
};

}  // namespace quarn::store::pg
