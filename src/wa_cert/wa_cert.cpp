/*
 * Checks certificates before they are stored, converts the role and token-type words, and writes
 * certificates as JSON. Validation and truncation work on the record alone and touch no storage,
 * so they belong before a write. The words and the JSON both come from the descriptions in the
 * header, so a change there changes parsing and output together.
 */
#include "wa_cert/wa_cert.hpp"

#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"

namespace quarn::wa_cert {
namespace {

using errors::TableStoreError;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(errors::domain::kWaCert, std::move(message));
}

// An absent field passes; only a present value is searched.
bool has_nul(const std::optional<std::string>& s) { return s && text_contains_nul(*s); }
bool has_nul(const std::optional<json::Value>& v) { return v && json_contains_nul(*v); }

}  // namespace

std::string_view wa_role_text(WaRole r) { return json::wire_name(r); }
std::string_view wa_token_type_text(WaTokenType t) { return json::wire_name(t); }
std::optional<WaRole> parse_wa_role(std::string_view text) { return json::from_wire_name<WaRole>(text); }
std::optional<WaTokenType> parse_wa_token_type(std::string_view text) {
  return json::from_wire_name<WaTokenType>(text);
}

// Returns the first problem found: missing required texts, then U+0000, then length. A new text or
// JSON field must be added to the U+0000 test by hand, and an indexed one to the length list as
// well.
Result<void, TableStoreError> validate_wa_cert(const WaCert& c) {
  if (c.wa_id.empty()) return fail(invalid("wa_id required"));
  if (c.name.empty()) return fail(invalid("name required"));
  if (c.pubkey.empty()) return fail(invalid("pubkey required"));
  if (c.jwt_kid.empty()) return fail(invalid("jwt_kid required"));
  // PostgreSQL text and json cannot hold U+0000 and a bound text would be cut there; both backends
  // refuse it alike, before any storage work.
  if (text_contains_nul(c.wa_id) || text_contains_nul(c.name) || text_contains_nul(c.pubkey) ||
      text_contains_nul(c.jwt_kid) || has_nul(c.password_hash) || has_nul(c.api_key_hash) ||
      has_nul(c.oauth_provider) || has_nul(c.oauth_external_id) || has_nul(c.oauth_links) || has_nul(c.veilid_id) ||
      has_nul(c.parent_wa_id) || has_nul(c.parent_signature) || json_contains_nul(c.scopes) ||
      has_nul(c.custom_permissions) || has_nul(c.adapter_id) || has_nul(c.adapter_name) ||
      has_nul(c.adapter_metadata)) {
    return fail(invalid("certificate contains U+0000"));
  }
  // The texts the certificate's indexes hold.
  for (const auto& too_long :
       {store::key_text_too_long({{"wa_id", c.wa_id}, {"jwt_kid", c.jwt_kid}}),
        store::key_text_too_long("oauth_provider", c.oauth_provider),
        store::key_text_too_long("oauth_external_id", c.oauth_external_id),
        store::key_text_too_long("parent_wa_id", c.parent_wa_id), store::key_text_too_long("adapter_id", c.adapter_id)}) {
    // Each entry is empty or holds a finished message; the first one set, in list order, is
    // reported.
    if (too_long) return fail(invalid(*too_long));
  }
  return {};
}

// Takes the certificate by value and returns the changed copy; an absent last_login stays absent.
WaCert truncated_to_micros(WaCert c) {
  c.created = c.created.truncated_to_micros();
  if (c.last_login) c.last_login = c.last_login->truncated_to_micros();
  return c;
}

std::string serialize_wa_cert(const WaCert& c) {
  std::string out;
  // Only a starting capacity: longer output makes the string grow.
  out.reserve(256);
  json::encode_into(out, c);
  return out;
}

std::string serialize_wa_cert_list(const std::vector<WaCert>& certs) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, certs);
  return out;
}

}  // namespace quarn::wa_cert
