// The JSON form of trust-grant rows, the listing filter's reader and the listing on the engine's
// backend (the audit store's list_trust_grants).
#include "audit/trust_grants.hpp"

#include "audit/store.hpp"
#include "audit/trust_grant_shapes.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/sth.hpp"

namespace quarn::json {
// Drives the decode in trust_grant_payload_from_value. The field order is also the positional
// order of the array form, so moving a field changes which value lands in it. The written form
// doesn't follow this order: trust_grant_payload_to_value sets its own.
template <>
struct Describe<audit::TrustGrantPayload> {
  using T = audit::TrustGrantPayload;
  static constexpr auto def = json::record<T>(
      "TrustGrantPayload", json::field("grantee_key", &T::grantee_key), json::field("purpose", &T::purpose),
      json::field("scope", &T::scope), json::field("expires_at", &T::expires_at, kInEveryArray),
      json::field("rationale", &T::rationale));
};
}  // namespace quarn::json

namespace quarn::audit {
namespace {

// Writes the comma first, so the object must already hold a member. The value is always written as
// a JSON string; numbers and nested objects have to be appended by hand.
void member(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  json::write_string(out, name);
  out.push_back(':');
  json::write_string(out, value);
}

}  // namespace

// Appends to `out` without clearing it, which lets the array writer reuse it for each element. The
// member order is fixed here by hand and has to stay in step with the declaration in
// trust_grant_shapes.hpp.
void write_trust_grant_row(std::string& out, const TrustGrantRow& row) {
  out.append("{\"grant_id\":");
  json::write_string(out, uuid_text(row.grant_id));
  member(out, "grantee_key", row.grantee_key);
  member(out, "granter_key", row.granter_key);
  member(out, "purpose", trust_purpose_word(row.purpose));
  member(out, "scope", row.scope);
  member(out, "granted_at", format_rfc3339_z(row.granted_at));
  if (row.expires_at) member(out, "expires_at", format_rfc3339_z(*row.expires_at));
  if (row.revoked_at) member(out, "revoked_at", format_rfc3339_z(*row.revoked_at));
  if (row.revoked_by) member(out, "revoked_by", *row.revoked_by);
  out.append(",\"chain_event_id\":");
  out.append(std::to_string(row.chain_event_id));
  member(out, "chain_event_hash", crypto::base64_encode(row.chain_event_hash));
  member(out, "tenant_id", row.tenant_id);
  out.push_back('}');
}

std::string serialize_trust_grant_row(const TrustGrantRow& row) {
  std::string out;
  out.reserve(320);
  write_trust_grant_row(out, row);
  return out;
}

// Gives "[]" for an empty span. The 320 bytes per row are only a size hint; longer rows make the
// string grow.
std::string serialize_trust_grant_rows(std::span<const TrustGrantRow> rows) {
  std::string out;
  out.reserve(2 + rows.size() * 320);
  out.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    write_trust_grant_row(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

// Members are added in name order. An absent expires_at is left out rather than written as null,
// so the object then has four members.
json::Value trust_grant_payload_to_value(const TrustGrantPayload& p) {
  std::vector<json::Member> members;
  members.reserve(5);
  if (p.expires_at) members.emplace_back("expires_at", json::Value(json::format_rfc3339(*p.expires_at)));
  members.emplace_back("grantee_key", json::Value(p.grantee_key));
  members.emplace_back("purpose", json::Value(trust_purpose_word(p.purpose)));
  members.emplace_back("rationale", json::Value(p.rationale));
  members.emplace_back("scope", json::Value(p.scope));
  return json::Value(json::Object::from_unsorted(std::move(members)));
}

Result<TrustGrantPayload, json::Error> trust_grant_payload_from_value(const json::Value& value) {
  // The positional form has exactly five values (expires_at given as null when absent); any other
  // length is refused up front, before a value lands in the wrong field.
  if (const json::Array* a = value.if_array(); a && a->size() != 5) {
    json::Error e;
    e.reason = "invalid length " + std::to_string(a->size()) +
               ", expected struct TrustGrantPayload with 5 elements";
    return fail(std::move(e));
  }
  auto payload = json::decode_value<TrustGrantPayload>(value);
  if (!payload) return fail(std::move(payload.error()));
  // Drops digits below the microsecond, so .123456789 becomes .123456; callers never see the finer
  // value that the text held.
  if (payload->expires_at) *payload->expires_at = payload->expires_at->truncated_to_micros();
  return std::move(*payload);
}

std::string serialize_trust_grant_receipt(const TrustGrantReceipt& r) {
  std::string out;
  out.reserve(1024);
  out.append("{\"grant_id\":");
  json::write_string(out, uuid_text(r.grant_id));
  out.append(",\"chain_event_id\":");
  out.append(std::to_string(r.chain_event_id));
  member(out, "chain_event_hash", crypto::base64_encode(r.chain_event_hash));
  member(out, "tenant_id", r.tenant_id);
  out.append(",\"tree_size_at_emit\":");
  out.append(std::to_string(r.tree_size_at_emit));
  out.append(",\"sth\":");
  // The head is already JSON text and goes in as it stands; passing it through `member` would turn
  // the object into a quoted string.
  out.append(verify::serialize_signed_tree_head(r.sth));
  out.push_back('}');
  return out;
}

Result<TrustGrantFilter, json::Error> trust_grant_filter_from_json(std::string_view text) {
  return json::decode<TrustGrantFilter>(text);
}

// Builds a LIKE pattern that matches the prefix literally: "a_b" becomes "a\_b%", and an empty
// prefix becomes "%", which matches any text. The backslash itself is escaped too, or it would
// swallow the character after it. SQLite has no default escape character, so a query there needs
// an ESCAPE '\' clause for this to work.
std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 2);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

Result<std::vector<TrustGrantRow>, AuditError> list_trust_grants(const engine::BackendDispatch& backend,
                                                                 const TrustGrantFilter& filter) {
  // The generic lambda is compiled for each dialect's store. `now` is not passed, so it defaults
  // to the time of this call.
  return engine::with_store<Store>(backend, [&](auto& s) { return s.list_trust_grants(filter); });
}

Result<std::string, AuditError> list_trust_grants_json(const engine::BackendDispatch& backend,
                                                       const TrustGrantFilter& filter) {
  return engine::with_store<Store>(backend, [&](auto& s) { return s.list_trust_grants_json(filter); });
}

}  // namespace quarn::audit
