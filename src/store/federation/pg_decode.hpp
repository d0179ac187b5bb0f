// How the federation tables' rows read on PostgreSQL: the wordings the one PostgreSQL decoder of
// the column descriptions (store/postgres/table_rows.hpp) takes for them, and that decoder under
// the names these tables' decoders call.
//
// A federation table's failure is a FederationError of the backend kind: the typed getters'
// "decode column {}: {}" (pg_columns.hpp), a JSON text that is not one value "decode column
// <column>: <message>", a value its column's reader refuses "<the column's refusal><message>".
// Columns are found by name; the transport destinations' are read by position, and their failures
// name the position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "store/common/row_columns.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/postgres/table_rows.hpp"
#include "util/fmt.hpp"

namespace quarn::store::fed {

// The federation tables' Wording (see rows::PgTableStoreWording for what one has): columns found
// by name.
struct FederationPgWording {
  using Error = errors::FederationError;

  static pg::ColumnRef ref(const pg::PgRow& row, int, std::string_view name) { return pg_column_ref(row, name); }
  template <class C>
  static Error read_failure(std::string_view, const C&, int, const pg::PgError& e) {
    return Error::backend(e.display);
  }
  // As the getter of a required json column words it.
  template <class C>
  static Error null_json(std::string_view, const C& c) {
    return Error::backend(pg::PgError::decode(c.name, "unexpected NULL").display);
  }
  template <class C>
  static Error json_failure(std::string_view, const C& c, std::string_view message) {
    return Error::backend(fmt::concat("decode column ", c.name, ": ", message));
  }
  template <class C>
  static Error refusal(std::string_view, const C& c, std::string_view message) {
    std::string out(c.pg_refusal);
    out.append(message);
    return Error::backend(std::move(out));
  }
  template <class C>
  static Error word_failure(std::string_view, const C& c, std::string_view text) {
    return Error::backend(rows::word_failure(typename C::codec{}, c.name, text));
  }
};

// The same with column i of the description read at position i of the result; a getter's failure
// names the position.
struct FederationPgPositionWording : FederationPgWording {
  static pg::ColumnRef ref(const pg::PgRow&, int place, std::string_view) { return pg::ColumnRef(place); }
  template <class C>
  static Error read_failure(std::string_view, const C&, int place, const pg::PgError& e) {
    return Error::backend(fmt::concat("decode column ", place, ": ", e.message));
  }
};

// The record of one row, its columns read in the description's order.
template <const auto& Columns>
Result<rows::record_of<Columns>, errors::FederationError> pg_decode(const pg::PgRow& row) {
  return rows::pg_decode<Columns, rows::kDescribedOrder<Columns>, FederationPgWording>(row);
}

// The same, its columns read in the order of `Names` (every column once).
template <const auto& Columns, const auto& Names>
Result<rows::record_of<Columns>, errors::FederationError> pg_decode(const pg::PgRow& row) {
  return rows::pg_decode<Columns, Names, FederationPgWording>(row);
}

// The same, column i of the description read at position i of the result.
template <const auto& Columns>
Result<rows::record_of<Columns>, errors::FederationError> pg_decode_by_position(const pg::PgRow& row) {
  return rows::pg_decode<Columns, rows::kDescribedOrder<Columns>, FederationPgPositionWording>(row);
}

}  // namespace quarn::store::fed
