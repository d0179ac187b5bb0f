// The service-token revocation list on SQLite: revoked_at is "YYYY-MM-DDTHH:MM:SS.ffffffZ" text.
#include <array>
#include <string>

#include "service_token_revocation/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"

namespace quarn::service_token_revocation {
// Five steps for four columns: revoked_at is fetched in its column position and finished after
// reason. The order of the columns must stay that of the SELECT lists below.
constexpr std::array<store::rows::Step, 5> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  return std::array<store::rows::Step, 5>{"token_hash", fetch("revoked_at"), "revoked_by", "reason",
                                          finish("revoked_at")};
}();

template <>
struct RevocationSql<engine::SqliteDialect>
    : store::rows::SqliteTable<errors::domain::kServiceTokenRevocation, store::rows::SqliteMapping::ByCode>,
      store::rows::SqliteRowsOf<kRevocationRow, kReadSteps> {
  static constexpr std::string_view kOpRecord = "record_revocation";
  static constexpr std::string_view kOpCheck = "check_revocation query";
  // Listing has a separate name for each of its steps, so a failure tells whether preparing,
  // running or reading a row went wrong. Recording and checking use one name throughout, by way of
  // same_steps.
  static constexpr store::StepNames kOpList{"list_revocations prepare", "list_revocations query",
                                            "list_revocations row", true};

  // The numbered parameters match the order of binding in record(). A second revocation of a
  // digest inserts nothing and reports no error, so the earlier revoked_at, revoked_by and reason
  // remain.
  static constexpr std::string_view kSqlRecord =
      "INSERT INTO quarnvorn_revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (token_hash) DO NOTHING";
  static constexpr std::string_view kSqlCheck =
      "SELECT token_hash, revoked_at, revoked_by, reason FROM quarnvorn_revoked_service_tokens WHERE token_hash = ?1";
  // No collation is named, so the column's own applies; SQLite's default, BINARY, compares bytes.
  static constexpr std::string_view kSqlList =
      "SELECT token_hash, revoked_at, revoked_by, reason FROM quarnvorn_revoked_service_tokens ORDER BY token_hash";
};

// Must follow the specialisation above, whose statements and decoder the members use.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::service_token_revocation
