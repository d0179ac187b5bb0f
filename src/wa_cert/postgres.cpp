// The authority-certificate directory on PostgreSQL: JSON columns are json (their text reads back
// as written), the flags boolean, the times timestamptz; the parent reference is checked when the
// statement's own transaction commits.
#include <array>
#include <string>

#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "wa_cert/bodies.hpp"
#include "wa_cert/columns.hpp"

namespace quarn::wa_cert {
namespace {

namespace pg = store::pg;

}  // namespace

// The two vocabularies first, then the other columns in table order.
constexpr std::array<std::string_view, 23> kReadOrder = {
    "role",         "token_type",      "wa_id",          "name",          "pubkey",         "jwt_kid",
    "password_hash", "api_key_hash",   "oauth_provider", "oauth_external_id", "oauth_links", "veilid_id",
    "auto_minted",  "parent_wa_id",    "parent_signature", "scopes",      "custom_permissions", "adapter_id",
    "adapter_name", "adapter_metadata", "created",        "last_login",    "active"};

template <>
struct WaCertSql<engine::PostgresDialect> : store::rows::PgTable<errors::domain::kWaCert>,
                                            store::rows::PgRowsOf<kWaCertRow, kReadOrder> {
  static constexpr std::string_view kOpUpsertBegin = "upsert_wa_cert";
  static constexpr std::string_view kOpUpsert = "upsert_wa_cert";
  static constexpr std::string_view kOpGet = "get_wa_cert";
  static constexpr std::string_view kOpGetByKid = "get_by_kid";
  static constexpr std::string_view kOpGetByOauth = "get_by_oauth";
  static constexpr std::string_view kOpOauthHolder = "upsert_wa_cert oauth";
  static constexpr std::string_view kOpListByRole = "list_by_role";
  static constexpr std::string_view kOpSetActive = "set_active";
  static constexpr std::string_view kOpLastLogin = "update_last_login";

  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn.wa_cert (" WA_CERT_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, "
      "$22, $23) ON CONFLICT (wa_id) DO UPDATE SET " WA_CERT_UPDATE_SET("EXCLUDED");
  static constexpr std::string_view kSqlGet = "SELECT " WA_CERT_COLUMNS " FROM quarnvorn.wa_cert WHERE wa_id = $1";
  static constexpr std::string_view kSqlGetByKid =
      "SELECT " WA_CERT_COLUMNS " FROM quarnvorn.wa_cert WHERE jwt_kid = $1";
  static constexpr std::string_view kSqlGetByOauth =
      "SELECT " WA_CERT_COLUMNS
      " FROM quarnvorn.wa_cert WHERE oauth_provider = $1 AND oauth_external_id = $2 LIMIT 2";
  // No row lock covers an identity that no row holds yet: an advisory lock of the identity, held to
  // the end of the transaction. The seed keeps it apart from the engine's other advisory locks; two
  // identities that share a hash only wait for each other.
  static constexpr std::string_view kSqlOauthLock =
      "SELECT pg_advisory_xact_lock(hashtextextended($1 || E'\\n' || $2, 5103))";
  static constexpr std::string_view kSqlOauthHolder =
      "SELECT wa_id FROM quarnvorn.wa_cert WHERE oauth_provider = $1 AND oauth_external_id = $2 AND wa_id <> $3 "
      "ORDER BY wa_id LIMIT 1";
  static constexpr std::string_view kSqlListByRole =
      "SELECT " WA_CERT_COLUMNS
      " FROM quarnvorn.wa_cert WHERE role = $1 AND active = TRUE ORDER BY created DESC, wa_id DESC LIMIT $2";
  static constexpr std::string_view kSqlSetActive = "UPDATE quarnvorn.wa_cert SET active = $1 WHERE wa_id = $2";
  static constexpr std::string_view kSqlLastLogin = "UPDATE quarnvorn.wa_cert SET last_login = $1 WHERE wa_id = $2";

  // One transaction for the holder check and the write; its commit checks the deferred parent
  // reference.
  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsert, std::forward<F>(fn));
  }

  static Result<void, TableStoreError> lock_oauth(Session& s, std::string_view provider, std::string_view external_id) {
    auto locked = s.exec(kOpOauthHolder, kSqlOauthLock, provider, external_id);
    if (!locked) return fail(std::move(locked.error()));
    return {};
  }
  static Result<std::string, pg::PgError> wa_id_of(const pg::PgRow& row) { return row.text(0); }

  static pg::PgParam flag(bool b) { return pg::boolean(b); }
};

static_assert(store::rows::lists_columns(kWaCertRow.columns, WA_CERT_COLUMNS), "the select list is the described columns");

template class Store<engine::PostgresDialect>;

}  // namespace quarn::wa_cert
