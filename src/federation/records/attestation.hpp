// A signed statement of one federation key about another, its wire wrapper, its JSON list form and
// its row hash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/records/common.hpp"

namespace quarn::federation {

inline constexpr std::string_view kDefaultAttestationTier = "federation";
inline std::string default_attestation_tier() { return std::string(kDefaultAttestationTier); }

struct Attestation {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;  // written in the shortest round-trip form; non-finite as null
  Timestamp asserted_at;
  std::optional<Timestamp> expires_at;
  json::Value attestation_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  Timestamp scrub_timestamp;
  std::optional<Timestamp> pqc_completed_at;
  std::string dizoziz_row_hash;
  // The members below came later; at their defaults they are left out of the JSON and the hash,
  // so older rows keep their hashes.
  std::vector<std::string> subject_key_ids;
  std::optional<std::uint8_t> withdraws_admission_rule;
  std::string cohort_scope = default_attestation_tier();
  std::string tier = default_attestation_tier();
  std::optional<Timestamp> promoted_at;
  bool operator==(const Attestation&) const = default;
};

struct SignedAttestation {
  Attestation attestation;
  bool operator==(const SignedAttestation&) const = default;
};

// Reads one whole text; times are cut to microseconds. Callers prefix "SignedAttestation JSON decode: ".
ReadResult<SignedAttestation> signed_attestation_from_json(std::string_view text);

std::string attestation_to_json(const Attestation& attestation);
void write_attestation(std::string& out, const Attestation& attestation);
// A JSON array of the records, in list order.
std::string serialize_attestation_list(std::span<const Attestation> attestations);

RowHash attestation_row_hash(const Attestation& attestation);

// "recants", "withdraws" or "supersedes", byte for byte.
bool is_referencing_attestation_type(std::string_view attestation_type);
// The envelope's "references_attestation_id" when it is a string member of an object envelope.
std::optional<std::string_view> envelope_references_attestation_id(const json::Value& envelope);

// Cuts every time of the record to whole microseconds, as a row stores it (the readers already
// do this for what they read; stores do it to times they set themselves).
void cut_times_to_micros(Attestation& record);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::Attestation> {
  using T = quarn::federation::Attestation;
  static constexpr auto def = json::record<T>(
      "Attestation", json::field("attestation_id", &T::attestation_id),
      json::field("attesting_key_id", &T::attesting_key_id), json::field("attested_key_id", &T::attested_key_id),
      json::field("attestation_type", &T::attestation_type), json::field("weight", &T::weight),
      json::field("asserted_at", &T::asserted_at), json::field("expires_at", &T::expires_at),
      json::field("attestation_envelope", &T::attestation_envelope),
      json::field("original_content_hash", &T::original_content_hash),
      json::field("scrub_signature_classical", &T::scrub_signature_classical),
      json::field("scrub_signature_pqc", &T::scrub_signature_pqc), json::field("scrub_key_id", &T::scrub_key_id),
      json::field("scrub_timestamp", &T::scrub_timestamp), json::field("pqc_completed_at", &T::pqc_completed_at),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash),
      json::field("subject_key_ids", &T::subject_key_ids, json::kDefault | json::kSkipIfDefault),
      json::field("withdraws_admission_rule", &T::withdraws_admission_rule),
      json::field("cohort_scope", &T::cohort_scope, json::kDefault | json::kSkipIfDefault),
      json::field("tier", &T::tier, json::kDefault | json::kSkipIfDefault),
      json::field("promoted_at", &T::promoted_at));
};

template <>
struct quarn::json::Describe<quarn::federation::SignedAttestation> {
  using T = quarn::federation::SignedAttestation;
  static constexpr auto def = json::record<T>("SignedAttestation", json::field("attestation", &T::attestation));
};
