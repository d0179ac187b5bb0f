// Identity occurrences (an occurrence key speaking for an identity) and the append-only removals of
// occurrences from identities and of identities from families and communities.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/records/common.hpp"

namespace quarn::federation {

// Recipient keys for wrapping content keys to one occurrence; both or neither.
struct EncryptionPubkeys {
  std::string x25519_base64;      // 32 bytes
  std::string ml_kem_768_base64;  // 1184 bytes
  bool operator==(const EncryptionPubkeys&) const = default;
};

struct IdentityOccurrence {
  std::string identity_key_id;
  std::string occurrence_key_id;
  // One of "phone", "laptop", "server", "embedded", "agent", "service"; held as text and checked by
  // the operation that stores it.
  std::string device_class;
  std::optional<std::string> hardware_attestation;  // Base64; none for a key held in software
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::optional<EncryptionPubkeys> encryption_pubkeys;
  std::string dizoziz_row_hash;
  bool operator==(const IdentityOccurrence&) const = default;
};

std::string identity_occurrence_to_json(const IdentityOccurrence& occurrence);
RowHash identity_occurrence_row_hash(const IdentityOccurrence& occurrence);

// The occurrence from JSON text: an object (members in any order, unknown ones skipped, a repeated
// one refused, null meaning absent) or the positional array of its eight values in declaration
// order. Nothing beyond the JSON shape is checked here; admission checks the device class and keys.
// The error is the reader's text, naming the fault and its position.
Result<IdentityOccurrence, std::string> read_identity_occurrence(std::string_view text);

// The three removals share one shape; witness_set is left out of the JSON and the hash when empty.
struct IdentityOccurrenceRevocation {
  std::string identity_key_id;
  std::string occurrence_key_id;
  Timestamp revoked_at;
  Timestamp effective_at;  // may lie in the future
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string dizoziz_row_hash;
  bool operator==(const IdentityOccurrenceRevocation&) const = default;
};

struct FamilyMembershipRevocation {
  std::string family_key_id;
  std::string removed_identity_key_id;
  Timestamp removed_at;
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string dizoziz_row_hash;
  bool operator==(const FamilyMembershipRevocation&) const = default;
};

struct CommunityMembershipRevocation {
  std::string community_key_id;
  std::string removed_identity_key_id;
  Timestamp removed_at;
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string dizoziz_row_hash;
  bool operator==(const CommunityMembershipRevocation&) const = default;
};

std::string identity_occurrence_revocation_to_json(const IdentityOccurrenceRevocation& r);
std::string family_membership_revocation_to_json(const FamilyMembershipRevocation& r);
std::string community_membership_revocation_to_json(const CommunityMembershipRevocation& r);

RowHash identity_occurrence_revocation_row_hash(const IdentityOccurrenceRevocation& r);
RowHash family_membership_revocation_row_hash(const FamilyMembershipRevocation& r);
RowHash community_membership_revocation_row_hash(const CommunityMembershipRevocation& r);

// Cuts every time of the record to whole microseconds, as a row stores it (the readers already
// do this for what they read; stores do it to times they set themselves).
void cut_times_to_micros(IdentityOccurrence& record);
void cut_times_to_micros(IdentityOccurrenceRevocation& record);
void cut_times_to_micros(FamilyMembershipRevocation& record);
void cut_times_to_micros(CommunityMembershipRevocation& record);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::EncryptionPubkeys> {
  using T = quarn::federation::EncryptionPubkeys;
  static constexpr auto def = json::record<T>("EncryptionPubkeys", json::field("x25519_base64", &T::x25519_base64),
                                              json::field("ml_kem_768_base64", &T::ml_kem_768_base64));
};

template <>
struct quarn::json::Describe<quarn::federation::IdentityOccurrence> {
  using T = quarn::federation::IdentityOccurrence;
  static constexpr auto def = json::record<T>(
      "IdentityOccurrence", json::field("identity_key_id", &T::identity_key_id),
      json::field("occurrence_key_id", &T::occurrence_key_id), json::field("device_class", &T::device_class),
      json::field("hardware_attestation", &T::hardware_attestation), json::field("asserted_at", &T::asserted_at),
      json::field("valid_until", &T::valid_until), json::field("encryption_pubkeys", &T::encryption_pubkeys),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

template <>
struct quarn::json::Describe<quarn::federation::IdentityOccurrenceRevocation> {
  using T = quarn::federation::IdentityOccurrenceRevocation;
  static constexpr auto def = json::record<T>(
      "IdentityOccurrenceRevocation", json::field("identity_key_id", &T::identity_key_id),
      json::field("occurrence_key_id", &T::occurrence_key_id), json::field("revoked_at", &T::revoked_at),
      json::field("effective_at", &T::effective_at), json::field("reason", &T::reason),
      json::field("witness_set", &T::witness_set, json::kDefault | json::kSkipIfDefault),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

template <>
struct quarn::json::Describe<quarn::federation::FamilyMembershipRevocation> {
  using T = quarn::federation::FamilyMembershipRevocation;
  static constexpr auto def = json::record<T>(
      "FamilyMembershipRevocation", json::field("family_key_id", &T::family_key_id),
      json::field("removed_identity_key_id", &T::removed_identity_key_id), json::field("removed_at", &T::removed_at),
      json::field("effective_at", &T::effective_at), json::field("reason", &T::reason),
      json::field("witness_set", &T::witness_set, json::kDefault | json::kSkipIfDefault),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

template <>
struct quarn::json::Describe<quarn::federation::CommunityMembershipRevocation> {
  using T = quarn::federation::CommunityMembershipRevocation;
  static constexpr auto def = json::record<T>(
      "CommunityMembershipRevocation", json::field("community_key_id", &T::community_key_id),
      json::field("removed_identity_key_id", &T::removed_identity_key_id), json::field("removed_at", &T::removed_at),
      json::field("effective_at", &T::effective_at), json::field("reason", &T::reason),
      json::field("witness_set", &T::witness_set, json::kDefault | json::kSkipIfDefault),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};
