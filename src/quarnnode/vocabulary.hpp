// The closed vocabularies of the consensus substrate. Each value is exchanged as the JSON string of
// its name; the announcement kind also has a custom form, the object {"custom": "<text>"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace quarn::quarnnode {

// The JSON strings are paired with these enumerators in the Describe specialisation below, so a
// new enumerator needs its own pair there.
enum class ContributionType : std::uint8_t {
  DeferralRequest,
  DeferralResponse,
  Proposal,
  WaCandidacy,
  ExpertiseAttestation,
  ModerationEvent,
  ReconsiderationRequest,
};

// The string "tovrel_carrier" belongs both to this enum and to AnnouncementKindName. They are
// separate types, so a value of one does not set or imply the other.
enum class AnnouncementPriority : std::uint8_t { Informational, Advisory, Urgent, TovrelCarrier };
enum class AuthorityClass : std::uint8_t { BootstrapSeed, RootWa, WaQuorum, HumanityTovrel };

// The name alone, without the custom text. This enum's own codec takes a bare "custom", which the
// codec of AnnouncementKind then refuses, so a field that needs the text must use the struct.
enum class AnnouncementKindName : std::uint8_t {
  Deprecation,
  PolicyUpdate,
  MissionUpdate,
  ThreatAdvisory,
  KeyRotation,
  PilotPhaseChange,
  TovrelCarrier,
  Custom,
};

// A named kind, or a custom one carrying its text.
struct AnnouncementKind {
  // A default-constructed kind is a real Deprecation, so an unset kind cannot be told from a
  // chosen one.
  AnnouncementKindName name = AnnouncementKindName::Deprecation;
  // May be empty even for Custom, since {"custom": ""} is accepted. Equality compares it for every
  // name, so {Deprecation, "x"} differs from {Deprecation, ""} although both are written as
  // "deprecation".
  std::string custom;  // Custom only
  bool operator==(const AnnouncementKind&) const = default;
};

// Digits get their own underscore in the JSON names: Dmca512 is "dmca_512" and DsaArticle16 is
// "dsa_article_16".
enum class LegalBasis : std::uint8_t {
  Dmca512,
  DsaArticle16,
  TvecTerrorist,
  NcmecCsam,
  GifctCip,
  CommunityStandards,
  PerceptualHashCsam,
  OsaIllegalContent,
  AvmsdAgeInappropriate,
  CourtOrder,
};

// The enumerators are short labels; the JSON strings spell out the whole suite, X25519 alone for
// HpkeV1 and X25519 with ML-KEM-768 for HybridV2.
enum class WrapAlgorithm : std::uint8_t { HpkeV1, HybridV2 };
enum class KeyGrantScope : std::uint8_t { SingleContent, GroupMember, SubscriptionTier, StreamEpoch };

// The JSON value of a kind: its name as a string, or {"custom": text}.
json::Value announcement_kind_to_value(const AnnouncementKind& kind);

}  // namespace quarn::quarnnode

// These specialisations stay in the header because a template specialisation must be declared
// before the first use that would instantiate it, in each translation unit that uses it.
template <>
struct quarn::json::Describe<quarn::quarnnode::ContributionType> {
  using E = quarn::quarnnode::ContributionType;
  // The string is the exchanged form: renaming an enumerator leaves the JSON alone, while changing
  // a string changes what is read and written.
  static constexpr auto def = json::string_enum<E>(
      "ContributionType", json::wire("deferral_request", E::DeferralRequest),
      json::wire("deferral_response", E::DeferralResponse), json::wire("proposal", E::Proposal),
      json::wire("wa_candidacy", E::WaCandidacy), json::wire("expertise_attestation", E::ExpertiseAttestation),
      json::wire("moderation_event", E::ModerationEvent),
      json::wire("reconsideration_request", E::ReconsiderationRequest));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::AnnouncementPriority> {
  using E = quarn::quarnnode::AnnouncementPriority;
  static constexpr auto def = json::string_enum<E>(
      "AnnouncementPriority", json::wire("informational", E::Informational), json::wire("advisory", E::Advisory),
      json::wire("urgent", E::Urgent), json::wire("tovrel_carrier", E::TovrelCarrier));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::AuthorityClass> {
  using E = quarn::quarnnode::AuthorityClass;
  static constexpr auto def = json::string_enum<E>(
      "AuthorityClass", json::wire("bootstrap_seed", E::BootstrapSeed), json::wire("root_wa", E::RootWa),
      json::wire("wa_quorum", E::WaQuorum), json::wire("humanity_tovrel", E::HumanityTovrel));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::AnnouncementKindName> {
  using E = quarn::quarnnode::AnnouncementKindName;
  // The label is the name of the struct, not of this enum, and matches the "enum AnnouncementKind"
  // in the codec's refusals. "custom" has to stay in the table: the string path recognises it by
  // name before refusing it, and the unknown-name message for objects lists these strings.
  static constexpr auto def = json::string_enum<E>(
      "AnnouncementKind", json::wire("deprecation", E::Deprecation), json::wire("policy_update", E::PolicyUpdate),
      json::wire("mission_update", E::MissionUpdate), json::wire("threat_advisory", E::ThreatAdvisory),
      json::wire("key_rotation", E::KeyRotation), json::wire("pilot_phase_change", E::PilotPhaseChange),
      json::wire("tovrel_carrier", E::TovrelCarrier), json::wire("custom", E::Custom));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::LegalBasis> {
  using E = quarn::quarnnode::LegalBasis;
  static constexpr auto def = json::string_enum<E>(
      "LegalBasis", json::wire("dmca_512", E::Dmca512), json::wire("dsa_article_16", E::DsaArticle16),
      json::wire("tvec_terrorist", E::TvecTerrorist), json::wire("ncmec_csam", E::NcmecCsam),
      json::wire("gifct_cip", E::GifctCip), json::wire("community_standards", E::CommunityStandards),
      json::wire("perceptual_hash_csam", E::PerceptualHashCsam),
      json::wire("osa_illegal_content", E::OsaIllegalContent),
      json::wire("avmsd_age_inappropriate", E::AvmsdAgeInappropriate), json::wire("court_order", E::CourtOrder));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::WrapAlgorithm> {
  using E = quarn::quarnnode::WrapAlgorithm;
  // Neither string can be derived from its enumerator, so both must be kept exactly as written for
  // stored or exchanged values to be read again.
  static constexpr auto def =
      json::string_enum<E>("WrapAlgorithm", json::wire("hpke_rfc9180_base_x25519_aes_gcm", E::HpkeV1),
                           json::wire("x25519_mlkem768_aes256_gcm_hkdf_sha256", E::HybridV2));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::KeyGrantScope> {
  using E = quarn::quarnnode::KeyGrantScope;
  static constexpr auto def = json::string_enum<E>(
      "KeyGrantScope", json::wire("single_content", E::SingleContent), json::wire("group_member", E::GroupMember),
      json::wire("subscription_tier", E::SubscriptionTier), json::wire("stream_epoch", E::StreamEpoch));
};

// A kind: a name other than "custom" as a string, or an object whose one member is "custom"
// holding a string.
template <>
struct quarn::json::Codec<quarn::quarnnode::AnnouncementKind> {
  // Returns false on refusal with the failure left in the reader. `out` is assigned only just
  // before a true return, so a refused value leaves it as it was.
  static bool read(Reader& r, quarn::quarnnode::AnnouncementKind& out);
  static void write(std::string& out, const quarn::quarnnode::AnnouncementKind& v);
};
