// Records the directory hands out and never takes in: trust rows, group references and group
// versions. Write-only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/records/common.hpp"
#include "federation/records/family.hpp"

namespace quarn::federation {

// The wire texts stand in the Describe table below, not here. A new enumerator needs an entry
// there so that it can be written and read back by text.
enum class TrustType : std::uint8_t { Temporary, Partnered, Anonymous };
enum class TrustRelationship : std::uint8_t { Direct, Registry };
// Tells which kind of group a GroupRef or GroupVersion is about, and so what its group_key_id
// refers to: group_ref_of puts a family's or a community's key id there, self_group_ref the key id
// it is given.
enum class CohortKind : std::uint8_t { Self, Family, Community };

std::string_view trust_type_text(TrustType t);
// Returns an optional because the text may match no wire name, so callers have to handle the empty
// result.
std::optional<TrustType> trust_type_from_text(std::string_view text);
std::string_view trust_relationship_text(TrustRelationship r);
std::optional<TrustRelationship> trust_relationship_from_text(std::string_view text);
std::string_view cohort_kind_text(CohortKind k);
std::optional<CohortKind> cohort_kind_from_text(std::string_view text);

// A default-made row is Temporary and Direct with empty strings, so a producer has to set the key,
// trusted_by and the times itself.
struct TrustRow {
  std::string key;  // written as "key", not "key_id"
  TrustType trust_type = TrustType::Temporary;
  TrustRelationship trust_relationship = TrustRelationship::Direct;
  // Absent and empty are two different states, and equality tells them apart as well.
  std::optional<std::vector<std::string>> trust_domains;  // a present empty list is written as []
  std::string trusted_by;
  Timestamp trusted_at;
  std::optional<Timestamp> expires_at;
  bool operator==(const TrustRow&) const = default;
};

// Member order is part of the contract: group_ref_of and self_group_ref fill this by position.
// name and consensus_protocol are both optional strings, so swapping them would still compile and
// would exchange their values.
struct GroupRef {
  CohortKind cohort = CohortKind::Self;
  std::string group_key_id;
  std::optional<std::string> name;
  std::optional<std::string> consensus_protocol;
  // Copied from the family or community record, and absent for a self reference.
  std::optional<Timestamp> founded_at;
  bool operator==(const GroupRef&) const = default;
};

// One version of a group's record. The cohort defaults to Family here, unlike in GroupRef, where
// it is Self.
struct GroupVersion {
  CohortKind cohort = CohortKind::Family;
  std::string group_key_id;
  std::uint32_t version = 0;
  // Held as a JSON value rather than a typed record, so the same field can serve any kind of
  // group.
  json::Value snapshot;
  std::optional<json::Value> authorization;  // only on superseded versions that stored one
  std::optional<Timestamp> superseded_at;    // only on superseded versions
  // Stored on its own and not derived from superseded_at, so whoever fills the record must keep
  // the two in agreement.
  bool is_current = false;
  bool operator==(const GroupVersion&) const = default;
};

GroupRef group_ref_of(const Family& family);
GroupRef group_ref_of(const Community& community);
// Takes the string by value and moves it into the reference, so a caller done with its key id can
// move it in without a copy.
GroupRef self_group_ref(std::string key_id);

// Each appends one compact JSON object.
void serialize_trust_row(std::string& out, const TrustRow& row);
void serialize_group_ref(std::string& out, const GroupRef& ref);
void serialize_group_version(std::string& out, const GroupVersion& version);
// Appends the member "cohort":"<kind>", no separator.
void serialize_cohort_member(std::string& out, CohortKind kind);

// JSON arrays of the records, in list order.
std::string serialize_trust_rows(std::span<const TrustRow> rows);
std::string serialize_group_refs(std::span<const GroupRef> refs);
// An empty span gives [], not an empty string, as with the two list functions above.
std::string serialize_group_versions(std::span<const GroupVersion> versions);

}  // namespace quarn::federation

// These specializations stand outside quarn::federation because the language allows them only in a
// namespace that encloses quarn::json::Describe.
template <>
struct quarn::json::Describe<quarn::federation::TrustType> {
  using E = quarn::federation::TrustType;
  static constexpr auto def =
      json::string_enum<E>("TrustType", json::wire("temporary", E::Temporary), json::wire("partnered", E::Partnered),
                           json::wire("anonymous", E::Anonymous));
};

template <>
struct quarn::json::Describe<quarn::federation::TrustRelationship> {
  using E = quarn::federation::TrustRelationship;
  // Texts are lower case while the enumerators are capitalized: Direct is written as "direct".
  static constexpr auto def = json::string_enum<E>("TrustRelationship", json::wire("direct", E::Direct),
                                                   json::wire("registry", E::Registry));
};

template <>
struct quarn::json::Describe<quarn::federation::CohortKind> {
  using E = quarn::federation::CohortKind;
  // serialize_cohort_member writes these same texts, so changing one here changes both that member
  // and the cohort field of the records below.
  static constexpr auto def = json::string_enum<E>("CohortKind", json::wire("self", E::Self),
                                                   json::wire("family", E::Family),
                                                   json::wire("community", E::Community));
};

template <>
struct quarn::json::Describe<quarn::federation::TrustRow> {
  using T = quarn::federation::TrustRow;
  // The names given here are the JSON member names, independent of the C++ ones. Renaming a struct
  // member leaves the output alone, while editing a string changes what readers receive.
  static constexpr auto def = json::record<T>(
      "TrustRow", json::field("key", &T::key), json::field("trust_type", &T::trust_type),
      json::field("trust_relationship", &T::trust_relationship), json::field("trust_domains", &T::trust_domains),
      json::field("trusted_by", &T::trusted_by), json::field("trusted_at", &T::trusted_at),
      json::field("expires_at", &T::expires_at));
};

template <>
struct quarn::json::Describe<quarn::federation::GroupRef> {
  using T = quarn::federation::GroupRef;
  static constexpr auto def = json::record<T>(
      "GroupRef", json::field("cohort", &T::cohort), json::field("group_key_id", &T::group_key_id),
      json::field("name", &T::name), json::field("consensus_protocol", &T::consensus_protocol),
      json::field("founded_at", &T::founded_at));
};

template <>
struct quarn::json::Describe<quarn::federation::GroupVersion> {
  using T = quarn::federation::GroupVersion;
  // A field added to GroupVersion is not written until it is listed here as well.
  static constexpr auto def = json::record<T>(
      "GroupVersion", json::field("cohort", &T::cohort), json::field("group_key_id", &T::group_key_id),
      json::field("version", &T::version), json::field("snapshot", &T::snapshot),
      json::field("authorization", &T::authorization), json::field("superseded_at", &T::superseded_at),
      json::field("is_current", &T::is_current));
};
