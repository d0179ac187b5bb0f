#include "federation/directory/revocations/row_hash.hpp"

#include <algorithm>
#include <string_view>

#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"

namespace quarn::federation {
namespace {

// Printable ASCII other than the quote and the backslash: written and read back unchanged, and its
// canonical form is the text in quotes.
bool plain(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || b == '"' || b == '\\') return false;
  }
  return true;
}

// The nesting depth of a value (a scalar is 0, an empty container 1).
int depth_of(const json::Value& v, int limit) {
  if (limit <= 0) return 0;
  int deepest = 0;
  if (const json::Object* o = v.if_object()) {
    for (const auto& m : *o) deepest = std::max(deepest, depth_of(m.value, limit - 1));
    return deepest + 1;
  }
  if (const json::Array* a = v.if_array()) {
    for (const auto& e : *a) deepest = std::max(deepest, depth_of(e, limit - 1));
    return deepest + 1;
  }
  return 0;
}

// Well inside the reader's limit: the envelope is read at one level deeper inside the record than
// alone, and neither reading comes near the limit.
constexpr int kDirectDepthLimit = 64;

void member(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void text_member(std::string& out, std::string_view key, std::string_view value) {
  member(out, key);
  out.push_back('"');
  out.append(value);
  out.push_back('"');
}

void time_member(std::string& out, std::string_view key, Timestamp t) {
  member(out, key);
  out.push_back('"');
  json::append_rfc3339(out, t.truncated_to_micros());
  out.push_back('"');
}

}  // namespace

RowHash revocation_row_hash_direct(const Revocation& r) {
  const bool texts_plain = plain(r.revocation_id) && plain(r.revoked_key_id) && plain(r.revoking_key_id) &&
                           (!r.reason || plain(*r.reason)) && plain(r.original_content_hash) &&
                           plain(r.scrub_signature_classical) && (!r.scrub_signature_pqc || plain(*r.scrub_signature_pqc)) &&
                           plain(r.scrub_key_id) && plain(r.observed_region) && plain(r.dizoziz_row_hash);
  if (!texts_plain || depth_of(r.revocation_envelope, kDirectDepthLimit + 1) > kDirectDepthLimit) {
    return revocation_row_hash(r);
  }
  // The envelope as the record's text holds it, read back.
  auto envelope = json::parse(json::to_text(r.revocation_envelope));
  if (!envelope) return revocation_row_hash(r);
  // The members in bytewise key order, the row hash member left out; times as stored (whole
  // microseconds), optional members only when present, the region only when not the default.
  std::string out;
  out.reserve(512 + r.scrub_signature_classical.size() + (r.scrub_signature_pqc ? r.scrub_signature_pqc->size() : 0));
  out.push_back('{');
  time_member(out, "effective_at", r.effective_at);
  if (!is_default_observed_region(r.observed_region)) text_member(out, "observed_region", r.observed_region);
  text_member(out, "original_content_hash", r.original_content_hash);
  if (r.pqc_completed_at) time_member(out, "pqc_completed_at", *r.pqc_completed_at);
  if (r.reason) text_member(out, "reason", *r.reason);
  member(out, "revocation_envelope");
  verify::write_canonical_value(out, *envelope);
  text_member(out, "revocation_id", r.revocation_id);
  time_member(out, "revoked_at", r.revoked_at);
  text_member(out, "revoked_key_id", r.revoked_key_id);
  text_member(out, "revoking_key_id", r.revoking_key_id);
  text_member(out, "scrub_key_id", r.scrub_key_id);
  text_member(out, "scrub_signature_classical", r.scrub_signature_classical);
  if (r.scrub_signature_pqc) text_member(out, "scrub_signature_pqc", *r.scrub_signature_pqc);
  time_member(out, "scrub_timestamp", r.scrub_timestamp);
  out.push_back('}');
  return crypto::sha256_hex(crypto::as_bytes(out));
}

}  // namespace quarn::federation
