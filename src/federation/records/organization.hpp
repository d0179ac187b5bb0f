// Organizations, memberships of users in them, and partner (licence) records, with their row
// hashes. Each arrives inside a signed envelope that the record keeps whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "federation/records/common.hpp"

namespace quarn::federation {

// Carries its evidence with it: the attesting key, the signed envelope and one or two signatures.
// A member added here also needs a json::field in the Describe below, or it stays out of both the
// JSON and the row hash.
struct Organization {
  std::string attestation_id;
  std::string org_id;
  std::string name;
  std::string org_type;
  std::optional<std::string> parent_org_id;
  std::optional<std::string> partner_id;
  // Plain text; neither the type nor its JSON description limits the values.
  std::string status;
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::string attesting_key_id;
  // Written and hashed as part of the record. Cutting the record's times does not reach times
  // inside the envelope, so its content stays as it was signed.
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<Timestamp> withdrawn_at;
  // Left out of the hash input, since a hash cannot cover itself. Nothing updates it when another
  // member changes; it has to be computed again and set.
  std::string dizoziz_row_hash;
  // Compares every member, the row hash and full time precision included. A record with a time
  // ending in .1234567 seconds differs from its stored copy ending in .123456.
  bool operator==(const Organization&) const = default;
};

// Has the same evidence members as Organization, but links a user to an organization. user_id and
// org_id are both strings, so the compiler does not notice when they are swapped.
struct OrgMembership {
  std::string attestation_id;
  std::string user_id;
  std::string org_id;
  std::string role;
  std::string status;
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<Timestamp> withdrawn_at;
  std::string dizoziz_row_hash;
  bool operator==(const OrgMembership&) const = default;
};

// The steward signatures that admit a partner record travel beside it, not in it.
struct PartnerRecord {
  std::string attestation_id;
  std::string license_id;
  std::string partner_id;
  std::string org_id;
  std::string license_type;
  std::string max_autonomy_tier;
  // The initialisers here and below only set the value of a fresh C++ record. The JSON description
  // does not mark these members json::kDefault, so false or 0 is not declared as the reading of an
  // absent member.
  bool requires_supervisor = false;
  std::uint32_t deployment_limit = 0;
  std::uint32_t offline_grace_hours = 0;
  std::string status;
  // JSON readers that hold numbers as doubles lose exactness above 9007199254740991, although this
  // type goes further.
  std::uint64_t revision = 0;
  Timestamp issued_at;
  // Required, unlike valid_until in the two types above: a partner record cannot be held without
  // an end time.
  Timestamp expires_at;
  Timestamp asserted_at;
  json::Value signed_envelope;
  std::optional<Timestamp> withdrawn_at;
  std::string dizoziz_row_hash;
  // Steward signatures take no part in this comparison or in the row hash, because the record has
  // no member for them.
  bool operator==(const PartnerRecord&) const = default;
};

// The text includes dizoziz_row_hash just as the record holds it, so set it before writing.
// Optional members that are none are left out.
std::string organization_to_json(const Organization& r);
std::string org_membership_to_json(const OrgMembership& r);
std::string partner_record_to_json(const PartnerRecord& r);

// Covers the signatures and withdrawn_at too, so withdrawing a record changes its hash. Times are
// hashed at microsecond precision, so cutting them before or after this call gives the same
// result.
RowHash organization_row_hash(const Organization& r);
RowHash org_membership_row_hash(const OrgMembership& r);
RowHash partner_record_row_hash(const PartnerRecord& r);

// Cuts every time of the record to whole microseconds, as a row stores it (the readers already
// do this for what they read; stores do it to times they set themselves).
void cut_times_to_micros(Organization& record);
void cut_times_to_micros(OrgMembership& record);
// Cuts issued_at, expires_at, asserted_at and, when present, withdrawn_at. The fraction is
// dropped, not rounded: .1234567 becomes .123456.
void cut_times_to_micros(PartnerRecord& record);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::Organization> {
  using T = quarn::federation::Organization;
  // The order follows the struct and sets the order of the written members. Two fields of the same
  // type with their names exchanged would still compile.
  static constexpr auto def = json::record<T>(
      "Organization", json::field("attestation_id", &T::attestation_id), json::field("org_id", &T::org_id),
      json::field("name", &T::name), json::field("org_type", &T::org_type),
      json::field("parent_org_id", &T::parent_org_id), json::field("partner_id", &T::partner_id),
      json::field("status", &T::status), json::field("asserted_at", &T::asserted_at),
      json::field("valid_until", &T::valid_until), json::field("attesting_key_id", &T::attesting_key_id),
      json::field("signed_envelope", &T::signed_envelope),
      json::field("ed25519_signature_base64", &T::ed25519_signature_base64),
      json::field("mldsa65_signature_base64", &T::mldsa65_signature_base64),
      json::field("withdrawn_at", &T::withdrawn_at), json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

template <>
struct quarn::json::Describe<quarn::federation::OrgMembership> {
  using T = quarn::federation::OrgMembership;
  // This specialisation must be visible wherever the type is encoded, which is why it sits in the
  // header beside the struct.
  static constexpr auto def = json::record<T>(
      "OrgMembership", json::field("attestation_id", &T::attestation_id), json::field("user_id", &T::user_id),
      json::field("org_id", &T::org_id), json::field("role", &T::role), json::field("status", &T::status),
      json::field("asserted_at", &T::asserted_at), json::field("valid_until", &T::valid_until),
      json::field("attesting_key_id", &T::attesting_key_id), json::field("signed_envelope", &T::signed_envelope),
      json::field("ed25519_signature_base64", &T::ed25519_signature_base64),
      json::field("mldsa65_signature_base64", &T::mldsa65_signature_base64),
      json::field("withdrawn_at", &T::withdrawn_at), json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

template <>
struct quarn::json::Describe<quarn::federation::PartnerRecord> {
  using T = quarn::federation::PartnerRecord;
  // Renaming a string here changes the written JSON and the row hash of every partner record, even
  // though the C++ member keeps its name.
  static constexpr auto def = json::record<T>(
      "PartnerRecord", json::field("attestation_id", &T::attestation_id), json::field("license_id", &T::license_id),
      json::field("partner_id", &T::partner_id), json::field("org_id", &T::org_id),
      json::field("license_type", &T::license_type), json::field("max_autonomy_tier", &T::max_autonomy_tier),
      json::field("requires_supervisor", &T::requires_supervisor),
      json::field("deployment_limit", &T::deployment_limit),
      json::field("offline_grace_hours", &T::offline_grace_hours), json::field("status", &T::status),
      json::field("revision", &T::revision), json::field("issued_at", &T::issued_at),
      json::field("expires_at", &T::expires_at), json::field("asserted_at", &T::asserted_at),
      json::field("signed_envelope", &T::signed_envelope), json::field("withdrawn_at", &T::withdrawn_at),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};
