// The forms the organization readers read the host's JSON into (organizations.cpp), with the
// declarations they are read by; the method reference describes the three signed records from them.
//
// The records' own declarations read times with the strict two-digit reader the rest of the engine
// uses. These records take the lenient form, so they are read into mirror types whose time fields
// read leniently, and then moved into the records. The mirrors carry the records' names, so every
// message ("struct Organization with 15 elements") is the record's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/organizations/organizations.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarn/verify/threshold.hpp"

namespace quarn::federation::organizations {

constexpr std::string_view kTimeExpectation = "an RFC 3339 formatted date and time string";

// A time field of these records: read leniently and cut to the microsecond as it enters.
struct LenientTime {
  Timestamp t;
};

}  // namespace quarn::federation::organizations

template <>
struct quarn::json::Codec<quarn::federation::organizations::LenientTime> {
  static bool read(Reader& r, quarn::federation::organizations::LenientTime& out) {
    if (r.peek() != Token::String) return r.fail_invalid_type(quarn::federation::organizations::kTimeExpectation);
    std::string scratch;
    std::string_view s;
    if (!r.read_string_view(s, scratch)) return false;
    auto t = quarn::federation::organizations::parse_lenient_time(s);
    if (!t) return r.fail(std::move(t.error()));
    out.t = t->truncated_to_micros();
    return true;
  }
  static void write(std::string& out, const quarn::federation::organizations::LenientTime& v) {
    Codec<Timestamp>::write(out, v.t);
  }
};

template <>
struct quarn::json::TypeWording<quarn::federation::organizations::LenientTime> {
  static std::string text(ShapeSet&) { return "string (date and time, read leniently)"; }
};

namespace quarn::federation::organizations {

using OptTime = std::optional<LenientTime>;

struct OrganizationIn {
  std::string attestation_id, org_id, name, org_type;
  std::optional<std::string> parent_org_id, partner_id;
  std::string status;
  LenientTime asserted_at;
  OptTime valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  OptTime withdrawn_at;
  std::string dizoziz_row_hash;
};

struct OrgMembershipIn {
  std::string attestation_id, user_id, org_id, role, status;
  LenientTime asserted_at;
  OptTime valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  OptTime withdrawn_at;
  std::string dizoziz_row_hash;
};

struct PartnerRecordIn {
  std::string attestation_id, license_id, partner_id, org_id, license_type, max_autonomy_tier;
  bool requires_supervisor = false;
  std::uint32_t deployment_limit = 0;
  std::uint32_t offline_grace_hours = 0;
  std::string status;
  std::uint64_t revision = 0;
  LenientTime issued_at, expires_at, asserted_at;
  json::Value signed_envelope;
  OptTime withdrawn_at;
  std::string dizoziz_row_hash;
};

struct SignedOrganizationIn {
  OrganizationIn organization;
};
struct SignedOrgMembershipIn {
  OrgMembershipIn org_membership;
};
struct SignedPartnerRecordIn {
  PartnerRecordIn partner_record;
  std::vector<ThresholdSignature> steward_signatures;
  std::uint64_t threshold = 0;
};

}  // namespace quarn::federation::organizations

template <>
struct quarn::json::Describe<quarn::federation::organizations::OrganizationIn> {
  using T = quarn::federation::organizations::OrganizationIn;
  static constexpr auto def = json::record<T>(
      "Organization", json::field("attestation_id", &T::attestation_id), json::field("org_id", &T::org_id),
      json::field("name", &T::name), json::field("org_type", &T::org_type),
      json::field("parent_org_id", &T::parent_org_id), json::field("partner_id", &T::partner_id),
      json::field("status", &T::status), json::field("asserted_at", &T::asserted_at),
      json::field("valid_until", &T::valid_until), json::field("attesting_key_id", &T::attesting_key_id),
      json::field("signed_envelope", &T::signed_envelope),
      json::field("ed25519_signature_base64", &T::ed25519_signature_base64),
      json::field("mldsa65_signature_base64", &T::mldsa65_signature_base64),
      json::field("withdrawn_at", &T::withdrawn_at),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::federation::organizations::OrgMembershipIn> {
  using T = quarn::federation::organizations::OrgMembershipIn;
  static constexpr auto def = json::record<T>(
      "OrgMembership", json::field("attestation_id", &T::attestation_id), json::field("user_id", &T::user_id),
      json::field("org_id", &T::org_id), json::field("role", &T::role), json::field("status", &T::status),
      json::field("asserted_at", &T::asserted_at), json::field("valid_until", &T::valid_until),
      json::field("attesting_key_id", &T::attesting_key_id), json::field("signed_envelope", &T::signed_envelope),
      json::field("ed25519_signature_base64", &T::ed25519_signature_base64),
      json::field("mldsa65_signature_base64", &T::mldsa65_signature_base64),
      json::field("withdrawn_at", &T::withdrawn_at),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::federation::organizations::PartnerRecordIn> {
  using T = quarn::federation::organizations::PartnerRecordIn;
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
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::federation::organizations::SignedOrganizationIn> {
  using T = quarn::federation::organizations::SignedOrganizationIn;
  static constexpr auto def = json::record<T>("SignedOrganization", json::field("organization", &T::organization));
};

template <>
struct quarn::json::Describe<quarn::federation::organizations::SignedOrgMembershipIn> {
  using T = quarn::federation::organizations::SignedOrgMembershipIn;
  static constexpr auto def =
      json::record<T>("SignedOrgMembership", json::field("org_membership", &T::org_membership));
};

template <>
struct quarn::json::Describe<quarn::federation::organizations::SignedPartnerRecordIn> {
  using T = quarn::federation::organizations::SignedPartnerRecordIn;
  static constexpr auto def = json::record<T>(
      "SignedPartnerRecord", json::field("partner_record", &T::partner_record),
      json::field("steward_signatures", &T::steward_signatures), json::field("threshold", &T::threshold));
};
