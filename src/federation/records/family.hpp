// Families and communities: the federation's rostered groups, their members, the per-member
// threshold signatures that authorise group changes, and their row hashes.
//
// Groups are read from parsed JSON values (a stored snapshot, a PostgreSQL jsonb column), so their
// readers take a json::Value and answer position-free messages.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/records/common.hpp"

namespace quarn::federation {

struct FamilyMember {
  std::string key_id;
  Timestamp joined_at;
  std::optional<std::string> role;  // free text; "" is a present role
  bool operator==(const FamilyMember&) const = default;
};

// Same fields and rules as FamilyMember; a distinct type so the two rosters cannot be mixed up.
struct CommunityMember {
  std::string key_id;
  Timestamp joined_at;
  std::optional<std::string> role;
  bool operator==(const CommunityMember&) const = default;
};

struct Family {
  std::string family_key_id;
  std::string family_name;
  std::vector<FamilyMember> members;
  Timestamp founded_at;
  std::string consensus_protocol;  // carried unchanged; its form is checked where groups are stored
  bool consensus_protocol_entrenched = false;
  std::string dizoziz_row_hash;
  bool operator==(const Family&) const = default;
};

struct Community {
  std::string community_key_id;
  std::string community_name;
  std::vector<CommunityMember> members;
  Timestamp founded_at;
  std::string consensus_protocol;
  // Readers give none for null; a row decoded from storage may hold a present JSON null.
  std::optional<json::Value> policy_blob;
  std::string dizoziz_row_hash;
  bool operator==(const Community&) const = default;
};

// One member's hybrid signature over a group change or a partner record. Only ever written here.
struct ThresholdSignature {
  std::string member_id;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  bool operator==(const ThresholdSignature&) const = default;
};

// Readers. Times are cut to microseconds as they enter.
ReadResult<Family> family_from_value(json::Value value);
ReadResult<Community> community_from_value(json::Value value);
ReadResult<std::vector<FamilyMember>> family_members_from_value(json::Value value);
ReadResult<std::vector<CommunityMember>> community_members_from_value(json::Value value);
// A member list stored as JSON text (the SQLite members column): one array, white space around it.
ReadResult<std::vector<FamilyMember>> family_members_from_json_text(std::string_view text);
ReadResult<std::vector<CommunityMember>> community_members_from_json_text(std::string_view text);

// Writers to JSON values (the hash input, snapshots, the PostgreSQL members column).
json::Value members_to_value(std::span<const FamilyMember> members);
json::Value members_to_value(std::span<const CommunityMember> members);
json::Value threshold_signatures_to_value(std::span<const ThresholdSignature> signatures);
json::Value family_to_value(const Family& family);
json::Value community_to_value(const Community& community);

// Writers to compact JSON text in declared member order (the engine's answers, the SQLite members
// column).
std::string family_serialize(const Family& family);
std::string community_serialize(const Community& community);
std::string members_to_json_text(std::span<const FamilyMember> members);
std::string members_to_json_text(std::span<const CommunityMember> members);

RowHash family_row_hash(const Family& family);
RowHash community_row_hash(const Community& community);

// Cuts every time of the record to whole microseconds, as a row stores it (the readers already
// do this for what they read; stores do it to times they set themselves).
void cut_times_to_micros(Family& record);
void cut_times_to_micros(Community& record);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::FamilyMember> {
  using T = quarn::federation::FamilyMember;
  static constexpr auto def = json::record<T>("FamilyMember", json::field("key_id", &T::key_id),
                                              json::field("joined_at", &T::joined_at), json::field("role", &T::role));
};

template <>
struct quarn::json::Describe<quarn::federation::CommunityMember> {
  using T = quarn::federation::CommunityMember;
  static constexpr auto def = json::record<T>("CommunityMember", json::field("key_id", &T::key_id),
                                              json::field("joined_at", &T::joined_at), json::field("role", &T::role));
};

template <>
struct quarn::json::Describe<quarn::federation::Family> {
  using T = quarn::federation::Family;
  static constexpr auto def = json::record<T>(
      "Family", json::field("family_key_id", &T::family_key_id), json::field("family_name", &T::family_name),
      json::field("members", &T::members), json::field("founded_at", &T::founded_at),
      json::field("consensus_protocol", &T::consensus_protocol),
      json::field("consensus_protocol_entrenched", &T::consensus_protocol_entrenched, json::kDefault),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

template <>
struct quarn::json::Describe<quarn::federation::Community> {
  using T = quarn::federation::Community;
  static constexpr auto def = json::record<T>(
      "Community", json::field("community_key_id", &T::community_key_id),
      json::field("community_name", &T::community_name), json::field("members", &T::members),
      json::field("founded_at", &T::founded_at), json::field("consensus_protocol", &T::consensus_protocol),
      json::field("policy_blob", &T::policy_blob), json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

template <>
struct quarn::json::Describe<quarn::federation::ThresholdSignature> {
  using T = quarn::federation::ThresholdSignature;
  static constexpr auto def = json::record<T>(
      "ThresholdSignature", json::field("member_id", &T::member_id),
      json::field("ed25519_signature_base64", &T::ed25519_signature_base64),
      json::field("mldsa65_signature_base64", &T::mldsa65_signature_base64));
};
