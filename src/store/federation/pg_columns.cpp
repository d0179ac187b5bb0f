/*
 * Reads single columns of a PostgreSQL row as typed values. The getters by name go through get,
 * which resolves the name with pg_column_ref, reads the value and turns the client's error into a
 * FederationError. Time, JSON and uuid getters then convert what they got. The _idx_ getters skip
 * the name lookup and word their failures with the position instead.
 */
#include "store/federation/pg_columns.hpp"

#include <cstdint>

#include "json/reader.hpp"
#include "util/fmt.hpp"

namespace quarn::store::fed {
namespace {

using errors::FederationError;

FederationError decode_error(const pg::PgError& e) { return FederationError::backend(e.display); }

// Puts the position in front of the client's bare message, where decode_error passes on the
// client's full display text; position 2 gives "decode column 2: " and the message.
FederationError decode_error_at(int position, const pg::PgError& e) {
  return FederationError::backend(fmt::concat("decode column ", position, ": ", e.message));
}

// T decides how NULL is treated: an optional T takes it as an empty value, a plain T fails on it.
template <class T>
PgFed<T> get(const pg::PgRow& row, std::string_view column) {
  auto v = row.get<T>(pg_column_ref(row, column));
  if (!v) return fail(decode_error(v.error()));
  return std::move(*v);
}

Instant instant(pg::Timestamp t) { return Instant::from_sys_micros(t); }

// The client hands JSON over as text, so a parse failure arises here, and the column name has to
// be added by hand.
PgFed<json::Value> parse_json(std::string_view column, const std::string& text) {
  auto v = json::parse(text);
  if (!v) return fail(FederationError::backend(fmt::concat("decode column ", column, ": ", v.error().message())));
  return std::move(*v);
}

}  // namespace

// A small cache in front of the lookup by name. A hit costs one name comparison; a miss searches
// the row and overwrites the slot, so a collision costs time but never changes the column that is
// found.
pg::ColumnRef pg_column_ref(const pg::PgRow& row, std::string_view column) {
  struct Slot {
    const char* key = nullptr;
    int index = -1;
  };
  // One table per thread, so slots are read and replaced without a lock.
  static thread_local Slot slots[64];
  // Drops the low three address bits and keeps the next six. Addresses 0x1000 and 0x1008 land in
  // slots 0 and 1, while 0x1000 and 0x1200 share slot 0.
  Slot& s = slots[(reinterpret_cast<std::uintptr_t>(column.data()) >> 3) & 63];
  // The same literal can be used on results with different columns, so a matching address alone
  // proves nothing. The index must be within this row before column_name may be asked for it, and
  // the name comparison has the last word, also when a buffer at that address now holds other
  // text.
  if (s.key == column.data() && s.index >= 0 && s.index < row.column_count() && row.column_name(s.index) == column) {
    return pg::ColumnRef(s.index);
  }
  const int index = row.column_index(column);
  // A missing column is not cached; the reference by name makes the following read fail with the
  // client's own wording.
  if (index < 0) return pg::ColumnRef(column);
  s = Slot{column.data(), index};
  return pg::ColumnRef(index);
}

PgFed<std::string> pg_fed_col_string(const pg::PgRow& row, std::string_view column) {
  return get<std::string>(row, column);
}

PgFed<std::optional<std::string>> pg_fed_col_opt_string(const pg::PgRow& row, std::string_view column) {
  return get<std::optional<std::string>>(row, column);
}

PgFed<std::optional<std::vector<std::string>>> pg_fed_col_opt_string_list(const pg::PgRow& row,
                                                                          std::string_view column) {
  return get<std::optional<std::vector<std::string>>>(row, column);
}

PgFed<std::vector<std::uint8_t>> pg_fed_col_bytes(const pg::PgRow& row, std::string_view column) {
  return get<pg::Bytes>(row, column);
}

PgFed<std::optional<std::vector<std::uint8_t>>> pg_fed_col_opt_bytes(const pg::PgRow& row, std::string_view column) {
  return get<std::optional<pg::Bytes>>(row, column);
}

PgFed<Instant> pg_fed_col_datetime(const pg::PgRow& row, std::string_view column) {
  auto t = get<pg::Timestamp>(row, column);
  if (!t) return fail(std::move(t.error()));
  return instant(*t);
}

PgFed<std::optional<Instant>> pg_fed_col_opt_datetime(const pg::PgRow& row, std::string_view column) {
  auto t = get<std::optional<pg::Timestamp>>(row, column);
  if (!t) return fail(std::move(t.error()));
  // Two layers: an empty outer result is a failed read, handled above; an empty inner optional is
  // NULL, which is a success without a value.
  if (!*t) return std::optional<Instant>{};
  return std::optional<Instant>(instant(**t));
}

PgFed<json::Value> pg_fed_col_json(const pg::PgRow& row, std::string_view column) {
  auto j = get<pg::Json>(row, column);
  if (!j) return fail(std::move(j.error()));
  return parse_json(column, j->text);
}

PgFed<std::optional<json::Value>> pg_fed_col_opt_json(const pg::PgRow& row, std::string_view column) {
  auto j = get<std::optional<pg::Json>>(row, column);
  if (!j) return fail(std::move(j.error()));
  // NULL has to leave before the parse, as there is no text to read; a stored JSON null does have
  // text and goes on.
  if (!*j) return std::optional<json::Value>{};
  auto v = parse_json(column, (*j)->text);
  if (!v) return fail(std::move(v.error()));
  return std::optional<json::Value>(std::move(*v));
}

PgFed<std::optional<double>> pg_fed_col_opt_f64(const pg::PgRow& row, std::string_view column) {
  return get<std::optional<double>>(row, column);
}

PgFed<std::int16_t> pg_fed_col_i16(const pg::PgRow& row, std::string_view column) {
  return get<std::int16_t>(row, column);
}

PgFed<std::optional<std::int16_t>> pg_fed_col_opt_i16(const pg::PgRow& row, std::string_view column) {
  return get<std::optional<std::int16_t>>(row, column);
}

PgFed<std::int32_t> pg_fed_col_i32(const pg::PgRow& row, std::string_view column) {
  return get<std::int32_t>(row, column);
}

PgFed<std::int64_t> pg_fed_col_i64(const pg::PgRow& row, std::string_view column) {
  return get<std::int64_t>(row, column);
}

PgFed<bool> pg_fed_col_bool(const pg::PgRow& row, std::string_view column) { return get<bool>(row, column); }

PgFed<std::string> pg_fed_col_uuid(const pg::PgRow& row, std::string_view column) {
  auto u = get<pg::Uuid>(row, column);
  if (!u) return fail(std::move(u.error()));
  return u->to_string();
}

PgFed<std::string> pg_fed_col_idx_string(const pg::PgRow& row, int position) {
  // Calls the row directly rather than through get, whose errors are worded for columns found by
  // name.
  auto v = row.get<std::string>(pg::ColumnRef(position));
  if (!v) return fail(decode_error_at(position, v.error()));
  return std::move(*v);
}

PgFed<Instant> pg_fed_col_idx_datetime(const pg::PgRow& row, int position) {
  auto t = row.get<pg::Timestamp>(pg::ColumnRef(position));
  if (!t) return fail(decode_error_at(position, t.error()));
  return instant(*t);
}

PgFed<std::optional<Instant>> pg_fed_col_idx_opt_datetime(const pg::PgRow& row, int position) {
  auto t = row.get<std::optional<pg::Timestamp>>(pg::ColumnRef(position));
  if (!t) return fail(decode_error_at(position, t.error()));
  // As in the getter by name, NULL is a success holding none, not an error.
  if (!*t) return std::optional<Instant>{};
  return std::optional<Instant>(instant(**t));
}

}  // namespace quarn::store::fed
