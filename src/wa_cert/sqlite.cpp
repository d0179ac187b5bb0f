// The authority-certificate directory on SQLite: JSON columns hold compact JSON text, the flags 0
// or 1, the times "YYYY-MM-DDTHH:MM:SS.ffffffZ" text.
#include <array>
#include <string>

#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "wa_cert/bodies.hpp"
#include "wa_cert/columns.hpp"

namespace quarn::wa_cert {
// The flags and the vocabularies first, then the texts, each JSON text parsed after the columns
// before it were read and the times last: a broken row reports its first unreadable column in
// this order.
constexpr std::array<store::rows::Step, 29> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  return std::array<store::rows::Step, 29>{
      "role", "token_type", "auto_minted", "active", fetch("oauth_links"), fetch("scopes"),
      fetch("custom_permissions"), fetch("adapter_metadata"), fetch("created"), fetch("last_login"), "wa_id",
      "name", "pubkey", "jwt_kid", "password_hash", "api_key_hash", "oauth_provider", "oauth_external_id",
      finish("oauth_links"), "veilid_id", "parent_wa_id", "parent_signature", finish("scopes"),
      finish("custom_permissions"), "adapter_id", "adapter_name", finish("adapter_metadata"), finish("created"),
      finish("last_login")};
}();

template <>
struct WaCertSql<engine::SqliteDialect>
    : store::rows::SqliteTable<errors::domain::kWaCert, store::rows::SqliteMapping::ByCode>,
      store::rows::SqliteRowsOf<kWaCertRow, kReadSteps> {
  static constexpr std::string_view kOpUpsertBegin = "upsert_wa_cert begin";
  static constexpr std::string_view kOpUpsert = "upsert_wa_cert insert";
  static constexpr std::string_view kOpUpsertCommit = "upsert_wa_cert commit";
  static constexpr std::string_view kOpGet = "get_wa_cert";
  static constexpr std::string_view kOpGetByKid = "get_by_kid";
  // The OAuth lookup and the role listing are prepared afresh for every call.
  static constexpr store::StepNames kOpGetByOauth = store::StepNames::same("get_by_oauth", true);
  static constexpr std::string_view kOpOauthHolder = "upsert_wa_cert oauth";
  static constexpr store::StepNames kOpListByRole{"list_by_role prepare", "list_by_role query", "list_by_role row",
                                                  true};
  static constexpr std::string_view kOpSetActive = "set_active";
  static constexpr std::string_view kOpLastLogin = "update_last_login";

  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn_wa_cert (" WA_CERT_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
      "?22, ?23) ON CONFLICT(wa_id) DO UPDATE SET " WA_CERT_UPDATE_SET("excluded");
  static constexpr std::string_view kSqlGet = "SELECT " WA_CERT_COLUMNS " FROM quarnvorn_wa_cert WHERE wa_id = ?1";
  static constexpr std::string_view kSqlGetByKid =
      "SELECT " WA_CERT_COLUMNS " FROM quarnvorn_wa_cert WHERE jwt_kid = ?1";
  static constexpr std::string_view kSqlGetByOauth =
      "SELECT " WA_CERT_COLUMNS
      " FROM quarnvorn_wa_cert WHERE oauth_provider = ?1 AND oauth_external_id = ?2 LIMIT 2";
  static constexpr std::string_view kSqlOauthHolder =
      "SELECT wa_id FROM quarnvorn_wa_cert WHERE oauth_provider = ?1 AND oauth_external_id = ?2 AND wa_id <> ?3 "
      "ORDER BY wa_id LIMIT 1";
  static constexpr std::string_view kSqlListByRole =
      "SELECT " WA_CERT_COLUMNS
      " FROM quarnvorn_wa_cert WHERE role = ?1 AND active = 1 ORDER BY created DESC, wa_id DESC LIMIT ?2";
  static constexpr std::string_view kSqlSetActive = "UPDATE quarnvorn_wa_cert SET active = ?1 WHERE wa_id = ?2";
  static constexpr std::string_view kSqlLastLogin = "UPDATE quarnvorn_wa_cert SET last_login = ?1 WHERE wa_id = ?2";

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }

  // BEGIN IMMEDIATE holds the database's write lock from before the holder is read.
  static Result<void, TableStoreError> lock_oauth(Session&, std::string_view, std::string_view) { return {}; }
  static Result<std::string, store::SqliteError> wa_id_of(store::SqliteRow& row) { return row.text(0); }

  static std::int64_t flag(bool b) { return b ? 1 : 0; }
};

static_assert(store::rows::lists_columns(kWaCertRow.columns, WA_CERT_COLUMNS), "the select list is the described columns");

template class Store<engine::SqliteDialect>;

}  // namespace quarn::wa_cert
