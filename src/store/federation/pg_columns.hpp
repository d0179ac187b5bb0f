// Typed column reads of the PostgreSQL federation decoders. Each fails (no such column, NULL for a
// required value, another column type, an undecodable value) with a FederationError of the backend
// kind "decode column {}: {}": the column name (or position, for the _idx_ forms), then the
// client's reason. JSON columns (json or jsonb) are parsed into a JSON value; the numbers keep the
// text the server sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/federation.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "store/postgres/client.hpp"
#include "util/result.hpp"

namespace quarn::store::fed {

template <class T>
using PgFed = Result<T, errors::FederationError>;
using Instant = json::Timestamp;

// Where `column` is in this result: its position, or its name when the result has no such column
// (a read by it then words the failure). Decoders name their columns with string literals, so the
// literal's address finds the position the last result had; one comparison confirms it.
pg::ColumnRef pg_column_ref(const pg::PgRow& row, std::string_view column);

PgFed<std::string> pg_fed_col_string(const pg::PgRow& row, std::string_view column);
PgFed<std::optional<std::string>> pg_fed_col_opt_string(const pg::PgRow& row, std::string_view column);
PgFed<std::optional<std::vector<std::string>>> pg_fed_col_opt_string_list(const pg::PgRow& row,
                                                                          std::string_view column);
PgFed<std::vector<std::uint8_t>> pg_fed_col_bytes(const pg::PgRow& row, std::string_view column);
PgFed<std::optional<std::vector<std::uint8_t>>> pg_fed_col_opt_bytes(const pg::PgRow& row, std::string_view column);
PgFed<Instant> pg_fed_col_datetime(const pg::PgRow& row, std::string_view column);
PgFed<std::optional<Instant>> pg_fed_col_opt_datetime(const pg::PgRow& row, std::string_view column);
PgFed<json::Value> pg_fed_col_json(const pg::PgRow& row, std::string_view column);
// SQL NULL answers none; a stored JSON null a present null value.
PgFed<std::optional<json::Value>> pg_fed_col_opt_json(const pg::PgRow& row, std::string_view column);
PgFed<std::optional<double>> pg_fed_col_opt_f64(const pg::PgRow& row, std::string_view column);
PgFed<std::int16_t> pg_fed_col_i16(const pg::PgRow& row, std::string_view column);
PgFed<std::optional<std::int16_t>> pg_fed_col_opt_i16(const pg::PgRow& row, std::string_view column);
PgFed<std::int32_t> pg_fed_col_i32(const pg::PgRow& row, std::string_view column);
PgFed<std::int64_t> pg_fed_col_i64(const pg::PgRow& row, std::string_view column);
PgFed<bool> pg_fed_col_bool(const pg::PgRow& row, std::string_view column);
// A uuid column as lower-case hyphenated text.
PgFed<std::string> pg_fed_col_uuid(const pg::PgRow& row, std::string_view column);

// By position (from 0); the failure names the position.
PgFed<std::string> pg_fed_col_idx_string(const pg::PgRow& row, int position);
PgFed<Instant> pg_fed_col_idx_datetime(const pg::PgRow& row, int position);
PgFed<std::optional<Instant>> pg_fed_col_idx_opt_datetime(const pg::PgRow& row, int position);

// Any PostgreSQL listing: the rows decoded in order; the first failing row's error, unchanged, is
// the answer and nothing decoded before it is returned.
template <class F>
auto pg_rows_decode(const pg::PgRows& rows, F&& decode)
    -> Result<std::vector<typename std::invoke_result_t<F&, const pg::PgRow&>::value_type>, errors::FederationError> {
  using T = typename std::invoke_result_t<F&, const pg::PgRow&>::value_type;
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto r = decode(rows[i]);
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quarn::store::fed
