// The identity sequences on PostgreSQL: the issuing upsert takes the server's NOW(), and the
// conflicting insert's row lock makes concurrent callers on one pair draw consecutive values.
#include <string>
#include <vector>

#include "sequence/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"

namespace quarn::sequence {
namespace {

namespace pg = store::pg;

}  // namespace

template <>
struct SequenceSql<engine::PostgresDialect> : store::rows::PgTable<errors::domain::kSequence> {
  static constexpr std::string_view kOpNext = "next_sequence";
  static constexpr std::string_view kOpPeek = "peek_sequence";

  // The bump stops below 2^63-1, where BIGINT would overflow; no row comes back then.
  static constexpr std::string_view kSqlNext =
      "INSERT INTO quarnvorn.identity_sequences (identity, stream, next_value, updated_at) VALUES ($1, $2, 1, NOW()) "
      "ON CONFLICT (identity, stream) DO UPDATE SET next_value = quarnvorn.identity_sequences.next_value + 1, "
      "updated_at = NOW() WHERE quarnvorn.identity_sequences.next_value < 9223372036854775807 RETURNING next_value";
  static constexpr std::string_view kSqlPeek =
      "SELECT next_value FROM quarnvorn.identity_sequences WHERE identity = $1 AND stream = $2";

  static std::vector<pg::PgParam> next_params(std::string_view identity, std::string_view stream, UtcTime) {
    return {pg::text(identity), pg::text(stream)};
  }

  static Result<std::int64_t, TableStoreError> value(const pg::PgRow& row) {
    auto v = row.i64(0);
    if (!v) return fail(TableStoreError::backend(errors::domain::kSequence, "decode next_value: " + v.error().display));
    return *v;
  }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::sequence
