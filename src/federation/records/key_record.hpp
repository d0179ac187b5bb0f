// A federation key directory entry, the wrapper it travels in, and its row hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/records/common.hpp"
#include "federation/records/platform_attestation.hpp"

namespace quarn::federation {

// Members in declared order: the order of the written JSON and of the positional form.
struct KeyRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;  // none while hybrid-pending
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  Timestamp valid_from;
  std::optional<Timestamp> valid_until;
  json::Value registration_envelope;  // JSON null is a present value
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Timestamp scrub_timestamp;
  std::optional<Timestamp> pqc_completed_at;
  std::string dizoziz_row_hash;
  std::vector<std::string> roles;                   // absent reads as empty; always written
  std::optional<json::Value> attestation_evidence;  // a row may hold a present JSON null
  bool operator==(const KeyRecord&) const = default;
};

struct SignedKeyRecord {
  KeyRecord record;
  bool operator==(const SignedKeyRecord&) const = default;
};

// The expected content of attestation_evidence; read only where a "tovrel_holder" key is stored.
struct AttestationEvidence {
  PlatformAttestation platform_attestation;
  Timestamp nonce_captured_at;
  bool operator==(const AttestationEvidence&) const = default;
};

// Reads one whole text. Times are cut to microseconds as they enter. Callers prefix the error's
// message() with "SignedKeyRecord JSON decode: ".
ReadResult<SignedKeyRecord> signed_key_record_from_json(std::string_view text);

// Compact JSON of a record, members in declared order, absent optionals left out, roles always.
std::string key_record_to_json(const KeyRecord& record);
void write_key_record(std::string& out, const KeyRecord& record);

// SHA-256 hex of the canonical JSON of the record without dizoziz_row_hash.
RowHash key_record_row_hash(const KeyRecord& record);

// Reads attestation_evidence (object or two-element array; position-free messages).
ReadResult<AttestationEvidence> attestation_evidence_from_value(json::Value value);

// Cuts every time of the record to whole microseconds, as a row stores it (the readers already
// do this for what they read; stores do it to times they set themselves).
void cut_times_to_micros(KeyRecord& record);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::KeyRecord> {
  using T = quarn::federation::KeyRecord;
  static constexpr auto def = json::record<T>(
      "KeyRecord", json::field("key_id", &T::key_id), json::field("pubkey_ed25519_base64", &T::pubkey_ed25519_base64),
      json::field("pubkey_ml_dsa_65_base64", &T::pubkey_ml_dsa_65_base64), json::field("algorithm", &T::algorithm),
      json::field("identity_type", &T::identity_type), json::field("identity_ref", &T::identity_ref),
      json::field("valid_from", &T::valid_from), json::field("valid_until", &T::valid_until),
      json::field("registration_envelope", &T::registration_envelope),
      json::field("original_content_hash", &T::original_content_hash),
      json::field("scrub_signature_classical", &T::scrub_signature_classical),
      json::field("scrub_signature_pqc", &T::scrub_signature_pqc), json::field("scrub_key_id", &T::scrub_key_id),
      json::field("scrub_timestamp", &T::scrub_timestamp), json::field("pqc_completed_at", &T::pqc_completed_at),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash), json::field("roles", &T::roles, json::kDefault),
      json::field("attestation_evidence", &T::attestation_evidence));
};

template <>
struct quarn::json::Describe<quarn::federation::SignedKeyRecord> {
  using T = quarn::federation::SignedKeyRecord;
  static constexpr auto def = json::record<T>("SignedKeyRecord", json::field("record", &T::record));
};
