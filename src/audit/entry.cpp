// Audit entry JSON forms, canonical bytes, entry hash and signature check.
#include "audit/entry.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/hybrid.hpp"

namespace quarn::audit {

Result<AuditEntry, json::Error> audit_entry_from_json(std::string_view text) { return json::decode<AuditEntry>(text); }

// Appends to out without clearing it, so several entries can be written into one buffer.
void serialize_audit_entry(const AuditEntry& e, std::string& out) { out.append(json::encode(e)); }

std::string serialize_audit_entry(const AuditEntry& e) { return json::encode(e); }

// Unlike the signed byte forms, this text keeps the signature, so read_audit_leaf can rebuild the
// whole entry from it.
std::vector<std::uint8_t> serialize_audit_leaf(const AuditLeaf& leaf) {
  std::string text;
  text.reserve(128);
  text.append(json::encode(leaf));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<AuditLeaf, json::Error> read_audit_leaf(std::string_view text) { return json::decode<AuditLeaf>(text); }

// Each name and text form is spelled out by hand here, so a member added to AuditEntry has to be
// added here too, as well as in its Describe record and in write_byte_forms. Both hashes become
// base64 text and recorded_at RFC 3339 text; sequence_number stays a number.
json::Value audit_entry_to_value(const AuditEntry& e) {
  json::Object o;
  o.insert_or_assign("entry_id", json::Value(e.entry_id));
  o.insert_or_assign("sequence_number", json::Value(e.sequence_number));
  o.insert_or_assign("tenant_id", json::Value(e.tenant_id));
  o.insert_or_assign("actor_id", json::Value(e.actor_id));
  o.insert_or_assign("action_type", json::Value(e.action_type));
  o.insert_or_assign("subject_kind", json::Value(e.subject_kind));
  o.insert_or_assign("subject_id", json::Value(e.subject_id));
  o.insert_or_assign("payload", e.payload);
  o.insert_or_assign("prev_hash", json::Value(crypto::base64_encode(e.prev_hash.bytes)));
  o.insert_or_assign("entry_hash", json::Value(crypto::base64_encode(e.entry_hash.bytes)));
  o.insert_or_assign("recorded_at", json::Value(json::format_rfc3339(e.recorded_at)));
  o.insert_or_assign("signature", json::Value(e.signature));
  return json::Value(std::move(o));
}

namespace {

// The pre-image, the signing bytes, or both: they share every member but entry_hash.
EntryByteForms write_byte_forms(const AuditEntry& e, bool preimage, bool signing) {
  // Members in bytewise key order, "signature" left out; the canonical writer escapes every
  // character outside 0x20-0x7E.
  std::string head;
  head.reserve(160);
  head.append("{\"action_type\":");
  verify::write_canonical_string(head, e.action_type);
  head.append(",\"actor_id\":");
  verify::write_canonical_string(head, e.actor_id);
  // Sorted order puts entry_hash third, so the text before its value (head) and after it (tail) is
  // the same in both forms and is written once. The key is written here and its value is left open
  // until the forms are assembled below.
  head.append(",\"entry_hash\":");
  std::string tail;
  tail.reserve(256);
  tail.append(",\"entry_id\":");
  verify::write_canonical_string(tail, e.entry_id);
  tail.append(",\"payload\":");
  verify::write_canonical_value(tail, e.payload);
  tail.append(",\"prev_hash\":");
  verify::write_canonical_string(tail, crypto::base64_encode(e.prev_hash.bytes));
  tail.append(",\"recorded_at\":");
  verify::write_canonical_string(tail, json::format_rfc3339(e.recorded_at));
  tail.append(",\"sequence_number\":");
  // Written as a bare decimal without quotes: 42 gives "sequence_number":42. Quoting it would
  // change the bytes that are hashed and signed.
  tail.append(std::to_string(e.sequence_number));
  tail.append(",\"subject_id\":");
  verify::write_canonical_string(tail, e.subject_id);
  tail.append(",\"subject_kind\":");
  verify::write_canonical_string(tail, e.subject_kind);
  tail.append(",\"tenant_id\":");
  verify::write_canonical_string(tail, e.tenant_id);
  tail.push_back('}');
  EntryByteForms out;
  if (preimage) {
    // The 2 is for the pair of quotes that stands as the empty entry_hash.
    out.preimage.reserve(head.size() + 2 + tail.size());
    out.preimage.append(head).append("\"\"").append(tail);
  }
  if (signing) {
    // A 32-byte hash takes 44 base64 characters, 46 with its quotes, so 48 leaves room without
    // another allocation.
    out.signing.reserve(head.size() + 48 + tail.size());
    out.signing.append(head);
    verify::write_canonical_string(out.signing, crypto::base64_encode(e.entry_hash.bytes));
    out.signing.append(tail);
  }
  return out;
}

}  // namespace

EntryByteForms entry_byte_forms(const AuditEntry& e) { return write_byte_forms(e, true, true); }

// Neither this nor the pre-image below has a failing path of its own; the string is moved out of
// the temporary pair.
Result<std::string, AuditError> audit_entry_canonical_bytes(const AuditEntry& e) {
  return std::move(write_byte_forms(e, false, true).signing);
}

Result<std::string, AuditError> audit_entry_hash_preimage(const AuditEntry& e) {
  return std::move(write_byte_forms(e, true, false).preimage);
}

// The value in e.entry_hash does not affect the digest, so this works both before the hash is
// filled in and when checking a stored one. The signing bytes do contain entry_hash, so it has to
// be set before they are written and signed.
Result<std::vector<std::uint8_t>, AuditError> compute_entry_hash(const AuditEntry& e) {
  auto pre = audit_entry_hash_preimage(e);
  if (!pre) return fail(std::move(pre.error()));
  auto digest = crypto::sha256(crypto::as_bytes(*pre));
  return std::vector<std::uint8_t>(digest.begin(), digest.end());
}

// The caller must pass bytes made from this same entry, since only its signature and actor_id are
// read here. The entry hash is not recomputed, so whether it matches the members is a separate
// check with compute_entry_hash.
Result<void, AuditError> verify_entry_signature_over(const AuditEntry& e, std::string_view signing_bytes) {
  if (e.signature.empty()) return fail(AuditError::signature("signature missing"));
  if (e.actor_id.empty()) return fail(AuditError::invalid_argument("actor_id missing"));
  auto r = verify::verify_hybrid(crypto::as_bytes(signing_bytes), e.signature, std::nullopt, e.actor_id, std::nullopt,
                                 verify::PolicyEd25519Fallback{}, std::nullopt);
  if (!r) return fail(AuditError::signature(r.error().display()));
  return {};
}

Result<void, AuditError> verify_entry_signature(const AuditEntry& e) {
  // Tested here as well, so that an unsigned entry is refused before its canonical bytes are
  // built.
  if (e.signature.empty()) return fail(AuditError::signature("signature missing"));
  return verify_entry_signature_over(e, write_byte_forms(e, false, true).signing);
}

}  // namespace quarn::audit
