// The identity sequences on SQLite: the issuing upsert stamps updated_at with the host clock.
#include <string>
#include <vector>

#include "sequence/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"

namespace quarn::sequence {
template <>
struct SequenceSql<engine::SqliteDialect>
    : store::rows::SqliteTable<errors::domain::kSequence, store::rows::SqliteMapping::ByCode> {
  static constexpr std::string_view kOpNext = "next_sequence";
  static constexpr std::string_view kOpPeek = "peek_sequence";

  // The bump stops below 2^63-1: past it SQLite would turn the sum into a REAL and store it.
  static constexpr std::string_view kSqlNext =
      "INSERT INTO quarnvorn_identity_sequences (identity, stream, next_value, updated_at) VALUES (?1, ?2, 1, ?3) "
      "ON CONFLICT (identity, stream) DO UPDATE SET next_value = next_value + 1, updated_at = ?3 "
      "WHERE next_value < 9223372036854775807 RETURNING next_value";
  static constexpr std::string_view kSqlPeek =
      "SELECT next_value FROM quarnvorn_identity_sequences WHERE identity = ?1 AND stream = ?2";

  static std::vector<store::SqlValue> next_params(std::string_view identity, std::string_view stream, UtcTime now) {
    return {std::string(identity), std::string(stream), format_sqlite_time(now)};
  }

  // A value that is not an integer fails with the statement's own context.
  static Result<std::int64_t, store::SqliteError> value(store::SqliteRow& row) { return row.i64(0); }
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::sequence
