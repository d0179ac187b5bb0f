// The audit entry: one signed statement of a tenant's hash chain, its JSON forms, its canonical
// bytes, its entry hash and the check of its Ed25519 signature.
//
// The byte forms are part of every stored chain and Merkle leaf: the canonical object is the
// entry's twelve members without "signature", keys sorted, no white space, non-ASCII escaped. The
// hash pre-image is that object for a copy whose entry_hash is empty (the member stays, with ""),
// the signing bytes are it for the entry as submitted. Changing either breaks every stored chain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/audit.hpp"
#include "json/any_year_time.hpp"
#include "json/base64_bytes.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::audit {

using errors::AuditError;

// Bytes carried in JSON as standard base64 with '=' padding (canonical padding, zero trailing bits).
using Base64Bytes = json::Base64Bytes;

struct AuditEntry {
  std::string entry_id;
  std::int64_t sequence_number = 0;
  std::string tenant_id;
  std::string actor_id;
  std::string action_type;
  std::string subject_kind;
  std::string subject_id;
  json::Value payload;
  Base64Bytes prev_hash;
  Base64Bytes entry_hash;
  // Read in any year: the append refuses one outside 0001-9999 with its own message.
  json::AnyYearTimestamp recorded_at;
  std::string signature;
  bool operator==(const AuditEntry&) const = default;
};

// A Merkle leaf's payload: the entry and the id of its chain event (its sequence number).
struct AuditLeaf {
  AuditEntry entry;
  std::int64_t chain_event_id = 0;
  bool operator==(const AuditLeaf&) const = default;
};

// ---- JSON forms -----------------------------------------------------------------------------------
// A whole text; only white space may follow the entry.
Result<AuditEntry, json::Error> audit_entry_from_json(std::string_view text);
void serialize_audit_entry(const AuditEntry& e, std::string& out);
std::string serialize_audit_entry(const AuditEntry& e);
// {"entry":{...},"chain_event_id":N}
std::vector<std::uint8_t> serialize_audit_leaf(const AuditLeaf& leaf);
// The leaf text as the Merkle store keeps it; only white space may follow.
Result<AuditLeaf, json::Error> read_audit_leaf(std::string_view text);
// The entry as a JSON object value (members sorted by name, like every object value).
json::Value audit_entry_to_value(const AuditEntry& e);

// ---- bytes, hash and signature --------------------------------------------------------------------
// Both byte forms written in one pass: they differ only in entry_hash ("" in the pre-image).
struct EntryByteForms {
  std::string preimage;
  std::string signing;
};
EntryByteForms entry_byte_forms(const AuditEntry& e);
// The canonical bytes of the entry as given (its "signature" member removed).
Result<std::string, AuditError> audit_entry_canonical_bytes(const AuditEntry& e);
// The canonical bytes of a copy with entry_hash and signature emptied.
Result<std::string, AuditError> audit_entry_hash_preimage(const AuditEntry& e);
// SHA-256 of the hash pre-image.
Result<std::vector<std::uint8_t>, AuditError> compute_entry_hash(const AuditEntry& e);
// Ed25519 over the signing bytes with actor_id as the key; texts as the verifier reports them.
Result<void, AuditError> verify_entry_signature(const AuditEntry& e);
// The same over signing bytes already written (entry_byte_forms(e).signing).
Result<void, AuditError> verify_entry_signature_over(const AuditEntry& e, std::string_view signing_bytes);

}  // namespace quarn::audit

template <>
struct quarn::json::Describe<quarn::audit::AuditEntry> {
  using T = quarn::audit::AuditEntry;
  static constexpr auto def = json::record<T>(
      "AuditEntry", json::field("entry_id", &T::entry_id), json::field("sequence_number", &T::sequence_number),
      json::field("tenant_id", &T::tenant_id), json::field("actor_id", &T::actor_id),
      json::field("action_type", &T::action_type), json::field("subject_kind", &T::subject_kind),
      json::field("subject_id", &T::subject_id), json::field("payload", &T::payload),
      json::field("prev_hash", &T::prev_hash), json::field("entry_hash", &T::entry_hash),
      json::field("recorded_at", &T::recorded_at), json::field("signature", &T::signature));
};

template <>
struct quarn::json::Describe<quarn::audit::AuditLeaf> {
  using T = quarn::audit::AuditLeaf;
  static constexpr auto def =
      json::record<T>("AuditLeaf", json::field("entry", &T::entry), json::field("chain_event_id", &T::chain_event_id));
};
