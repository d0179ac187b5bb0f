// The service-token revocation list on PostgreSQL: token_hash compares bytewise (COLLATE "C"), so
// the listing's order is SQLite's.
#include <array>
#include <string>

#include "service_token_revocation/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"

namespace quarn::service_token_revocation {
namespace {

namespace pg = store::pg;

}  // namespace

// The same order as the column lists of both SELECT statements below. A column added or moved in
// one has to change in the others too.
constexpr std::array<std::string_view, 4> kReadOrder = {"token_hash", "revoked_at", "revoked_by", "reason"};

// The bodies in bodies.hpp reach PostgreSQL through this specialisation alone, so it must be
// complete before the Store is instantiated at the end of the file.
template <>
struct RevocationSql<engine::PostgresDialect> : store::rows::PgTable<errors::domain::kServiceTokenRevocation>,
                                                store::rows::PgRowsOf<kRevocationRow, kReadOrder> {
  static constexpr std::string_view kOpRecord = "record_revocation";
  static constexpr std::string_view kOpCheck = "check_revocation";
  static constexpr std::string_view kOpList = "list_revocations";

  // The parameters follow the order in which record() binds them: digest, instant, revoker,
  // reason. On a repeated digest no row is inserted and the statement still succeeds, which keeps
  // the first revocation.
  static constexpr std::string_view kSqlRecord =
      "INSERT INTO quarnvorn.revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) "
      "VALUES ($1, $2, $3, $4) ON CONFLICT (token_hash) DO NOTHING";
  // The conflict target above needs a unique index on token_hash, so this finds one row at most.
  static constexpr std::string_view kSqlCheck =
      "SELECT token_hash, revoked_at, revoked_by, reason FROM quarnvorn.revoked_service_tokens WHERE token_hash = $1";
  static constexpr std::string_view kSqlList =
      "SELECT token_hash, revoked_at, revoked_by, reason FROM quarnvorn.revoked_service_tokens ORDER BY token_hash";
};

// The headers declare this instantiation extern, so other files link against the one made here.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::service_token_revocation
