// Records that need a set of keys behind them: the M-of-N hybrid threshold check, the partner-record
// steward quorum, the sorted-set rule for multi-signer arrays, and the organization role-authority
// resolver. Pure functions over values in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/verify/error.hpp"
#include "util/result.hpp"

namespace quarn::verify {

enum class ThresholdRole : std::uint8_t { Founder, Member };

struct ThresholdMember {
  std::string member_id;
  std::string ed25519_public_key_base64;
  std::optional<std::string> mldsa65_public_key_base64;
  std::optional<ThresholdRole> role;
  bool operator==(const ThresholdMember&) const = default;
};

struct ThresholdSignature {
  std::string member_id;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  bool operator==(const ThresholdSignature&) const = default;
};

struct ThresholdError {
  enum class Kind : std::uint8_t { ZeroThreshold, ThresholdExceedsMembers, Insufficient };
  Kind kind;
  std::uint64_t a = 0;  // ThresholdExceedsMembers: threshold; Insufficient: valid
  std::uint64_t b = 0;  // ThresholdExceedsMembers: members; Insufficient: threshold
  std::string display() const;
  std::string debug() const;
};

// The number of distinct members whose hybrid signatures verify over `message` (at least
// `threshold`). Only hybrid signatures count; each member, and each Ed25519 key, counts once.
Result<std::uint64_t, ThresholdError> verify_threshold(crypto::ByteView message,
                                                       const std::vector<ThresholdMember>& roster,
                                                       const std::vector<ThresholdSignature>& signatures,
                                                       std::uint64_t threshold);

// Founders of the roster signing the record's JCS bytes, at least `threshold` of them.
Result<std::uint64_t, VerifyError> verify_partner_record_quorum(const json::Value& record,
                                                                const std::vector<ThresholdMember>& steward_roster,
                                                                const std::vector<ThresholdSignature>& signatures,
                                                                std::uint64_t threshold);

// Arrays of strings named in `array_names` must be in ascending bytewise order.
Result<void, VerifyError> check_set_semantics_sorted(const json::Value& record,
                                                     const std::vector<std::string>& array_names);

enum class OrgRole : std::uint8_t { OrgAdmin, KeyManager, Operator, Viewer };
std::optional<OrgRole> org_role_from_str(std::string_view s);

struct MembershipGrant {
  json::Value envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
};

enum class AuthorityReason : std::uint8_t { Authorized, NoQualifyingGrant, ChainNotAnchored };
std::string_view authority_reason_debug(AuthorityReason r);

struct AuthorityVerdict {
  bool authorized = false;
  AuthorityReason reason = AuthorityReason::NoQualifyingGrant;
  std::optional<std::string> attesting_key_id;
};

// Whether `actor` holds an active grant of `required` (or org_admin) in `org_id` whose chain of
// hybrid-verified attesting keys ends at a root steward. Never fails; problems show in the verdict.
AuthorityVerdict verify_org_record_roots(std::string_view actor, std::string_view org_id, OrgRole required,
                                         const std::vector<MembershipGrant>& grants,
                                         const std::vector<ThresholdMember>& directory,
                                         const std::vector<std::string>& root_stewards);

}  // namespace quarn::verify

template <>
struct quarn::json::Describe<quarn::verify::ThresholdRole> {
  using E = quarn::verify::ThresholdRole;
  static constexpr auto def =
      json::string_enum<E>("ThresholdRole", json::wire("founder", E::Founder), json::wire("member", E::Member));
};

template <>
struct quarn::json::Describe<quarn::verify::ThresholdMember> {
  using T = quarn::verify::ThresholdMember;
  static constexpr auto def = json::record<T>(
      "ThresholdMember", json::field("member_id", &T::member_id),
      json::field("ed25519_public_key_base64", &T::ed25519_public_key_base64),
      json::field("mldsa65_public_key_base64", &T::mldsa65_public_key_base64), json::field("role", &T::role));
};

template <>
struct quarn::json::Describe<quarn::verify::ThresholdSignature> {
  using T = quarn::verify::ThresholdSignature;
  static constexpr auto def = json::record<T>(
      "ThresholdSignature", json::field("member_id", &T::member_id),
      json::field("ed25519_signature_base64", &T::ed25519_signature_base64),
      json::field("mldsa65_signature_base64", &T::mldsa65_signature_base64));
};
