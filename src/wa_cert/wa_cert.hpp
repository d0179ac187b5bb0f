// The authority certificate record: 23 fields, the role and token-type vocabularies, the JSON forms
// (read strictly, written compactly in declaration order with absent optionals left out) and the
// column description. Nothing here signs, verifies or interprets the keys, hashes and scopes: they
// are kept and returned as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "store/common/row_columns.hpp"

namespace quarn::wa_cert {

enum class WaRole : std::uint8_t { Root, Authority, Observer };
enum class WaTokenType : std::uint8_t { Standard, Session, ApiKey, OAuth, Service };

std::string_view wa_role_text(WaRole r);
std::string_view wa_token_type_text(WaTokenType t);
// The whole text, byte for byte; anything else gives none.
std::optional<WaRole> parse_wa_role(std::string_view text);
std::optional<WaTokenType> parse_wa_token_type(std::string_view text);

struct WaCert {
  std::string wa_id;
  std::string name;
  WaRole role = WaRole::Observer;
  std::string pubkey;
  std::string jwt_kid;
  std::optional<std::string> password_hash;
  std::optional<std::string> api_key_hash;
  std::optional<std::string> oauth_provider;
  std::optional<std::string> oauth_external_id;
  std::optional<json::Value> oauth_links;
  std::optional<std::string> veilid_id;
  bool auto_minted = false;
  std::optional<std::string> parent_wa_id;
  std::optional<std::string> parent_signature;  // kept as given, never verified
  json::Value scopes;
  std::optional<json::Value> custom_permissions;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_name;
  std::optional<json::Value> adapter_metadata;
  WaTokenType token_type = WaTokenType::Standard;
  json::Timestamp created;
  std::optional<json::Timestamp> last_login;
  bool active = true;
};

// The four required ids non-empty (blanks pass), no U+0000 in any text or JSON string.
Result<void, errors::TableStoreError> validate_wa_cert(const WaCert& c);
// The record's times cut to whole microseconds, as both backends store them.
WaCert truncated_to_micros(WaCert c);

std::string serialize_wa_cert(const WaCert& c);
std::string serialize_wa_cert_list(const std::vector<WaCert>& certs);

}  // namespace quarn::wa_cert

template <>
struct quarn::json::Describe<quarn::wa_cert::WaRole> {
  using R = quarn::wa_cert::WaRole;
  static constexpr auto def = json::string_enum<R>("WaRole", json::wire("root", R::Root),
                                                   json::wire("authority", R::Authority),
                                                   json::wire("observer", R::Observer))
                                  .with_unit_object();
};

template <>
struct quarn::json::Describe<quarn::wa_cert::WaTokenType> {
  using T = quarn::wa_cert::WaTokenType;
  static constexpr auto def = json::string_enum<T>(
      "WaTokenType", json::wire("standard", T::Standard), json::wire("session", T::Session),
      json::wire("api_key", T::ApiKey), json::wire("oauth", T::OAuth), json::wire("service", T::Service))
                                  .with_unit_object();
};

template <>
struct quarn::json::Describe<quarn::wa_cert::WaCert> {
  using T = quarn::wa_cert::WaCert;
  static constexpr auto def = json::record<T>(
      "WaCert", json::field("wa_id", &T::wa_id), json::field("name", &T::name), json::field("role", &T::role),
      json::field("pubkey", &T::pubkey), json::field("jwt_kid", &T::jwt_kid),
      json::field("password_hash", &T::password_hash), json::field("api_key_hash", &T::api_key_hash),
      json::field("oauth_provider", &T::oauth_provider), json::field("oauth_external_id", &T::oauth_external_id),
      json::field("oauth_links", &T::oauth_links), json::field("veilid_id", &T::veilid_id),
      json::field("auto_minted", &T::auto_minted, json::kDefault), json::field("parent_wa_id", &T::parent_wa_id),
      json::field("parent_signature", &T::parent_signature), json::field("scopes", &T::scopes),
      json::field("custom_permissions", &T::custom_permissions), json::field("adapter_id", &T::adapter_id),
      json::field("adapter_name", &T::adapter_name), json::field("adapter_metadata", &T::adapter_metadata),
      json::field("token_type", &T::token_type, json::kDefault), json::field("created", &T::created),
      json::field("last_login", &T::last_login), json::field("active", &T::active, json::kDefault));
};

namespace quarn::wa_cert {

// A stored certificate, in the order every statement selects its columns (kColumns in the dialect
// files).
inline constexpr auto kWaCertRow = [] {
  namespace r = store::rows;
  using T = WaCert;
  return r::describe(
      errors::domain::kWaCert, "created", "wa_id", r::col<r::Text>("wa_id", &T::wa_id),
      r::col<r::Text>("name", &T::name),
      r::col<r::Word<&parse_wa_role, r::WordFailure::Vocabulary>>("role", &T::role),
      r::col<r::Text>("pubkey", &T::pubkey), r::col<r::Text>("jwt_kid", &T::jwt_kid),
      r::col<r::OptText>("password_hash", &T::password_hash), r::col<r::OptText>("api_key_hash", &T::api_key_hash),
      r::col<r::OptText>("oauth_provider", &T::oauth_provider),
      r::col<r::OptText>("oauth_external_id", &T::oauth_external_id),
      r::col<r::OptJson>("oauth_links", &T::oauth_links), r::col<r::OptText>("veilid_id", &T::veilid_id),
      r::col<r::Bool>("auto_minted", &T::auto_minted), r::col<r::OptText>("parent_wa_id", &T::parent_wa_id),
      r::col<r::OptText>("parent_signature", &T::parent_signature), r::col<r::Json>("scopes", &T::scopes),
      r::col<r::OptJson>("custom_permissions", &T::custom_permissions),
      r::col<r::OptText>("adapter_id", &T::adapter_id), r::col<r::OptText>("adapter_name", &T::adapter_name),
      r::col<r::OptJson>("adapter_metadata", &T::adapter_metadata),
      r::col<r::Word<&parse_wa_token_type, r::WordFailure::Vocabulary>>("token_type", &T::token_type),
      r::col<r::Time>("created", &T::created),
      r::col<r::OptTime>("last_login", &T::last_login), r::col<r::Bool>("active", &T::active));
}();

}  // namespace quarn::wa_cert
