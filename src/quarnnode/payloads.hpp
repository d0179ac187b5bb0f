// The payload rules of a contribution's subject kind. Each rule applies to exactly one subject kind
// (compared byte for byte) and answers "not applicable" (nullopt) for every other one without
// looking at the payload; it reads its own copy of the payload, so the stored payload is the one
// submitted, unknown members included. Refusals are invalid_argument, except the announcement
// authority rule (federation_announcement_authority_mismatch).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/node.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarnnode/vocabulary.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

using errors::NodeStoreError;

// ---- key grant ("key_grant") ------------------------------------------------------------------

struct KeyValidityWindow {
  json::Timestamp not_before;
  json::Timestamp not_after;
};

struct KeyGrantPayload {
  std::string recipient_key_id;
  std::optional<std::string> content_sha256;
  std::optional<std::string> stream_id;
  std::optional<std::uint64_t> stream_epoch;
  std::string wrapped_dek_base64;
  WrapAlgorithm wrap_algorithm = WrapAlgorithm::HpkeV1;
  std::uint32_t rizuror_version = 0;
  KeyValidityWindow key_validity_window;
  KeyGrantScope scope = KeyGrantScope::SingleContent;
  std::string scope_id;
  std::vector<std::string> rotation_chain;
};

// Exactly 64 bytes of lower-case hex: "{} must be 64 lowercase-hex chars (got len={})" for a wrong
// length or a non-hex byte, then "{} must be lowercase hex" for an upper-case digit.
Result<void, NodeStoreError> check_sha256_hex(std::string_view field, std::string_view value);

// Shape ("key_grant payload shape: {}"), non-empty recipient and scope id, the wrapped key's
// Base64, the validity window, then exactly one addressing mode (a content hash, or a stream
// epoch that uses the v2 wrap and the stream_epoch scope).
Result<std::optional<KeyGrantPayload>, NodeStoreError> validate_key_grant_payload(std::string_view subject_kind,
                                                                                   const json::Value& payload);

// ---- takedown notice ("takedown_notice") ---------------------------------------------------------

struct TakedownNoticePayload {
  std::string content_sha256;
  std::optional<std::string> perceptual_hash;
  std::vector<std::string> content_holder_key_ids;
  std::string claimant_key_id;
  LegalBasis legal_basis = LegalBasis::Dmca512;
  std::string jurisdiction;
  std::string good_faith_statement;
  std::string claim_text;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> counter_notice_channel;
  json::Timestamp asserted_at;
  json::Timestamp expires_at;
};

// Shape ("takedown_notice payload shape: {}"), the content hash, non-empty claimant, jurisdiction,
// claim text and good-faith statement (in that order), then expires_at after asserted_at.
Result<std::optional<TakedownNoticePayload>, NodeStoreError> validate_takedown_notice_payload(
    std::string_view subject_kind, const json::Value& payload);

// The moderation gate's target: the string members "content_sha256" and "community_id" of an
// object payload, each empty when absent or not a string.
std::pair<std::string, std::string> content_and_community_ids(const json::Value& payload);

// ---- federation announcement ("federation_announcement") -------------------------------------------

struct TovrelCarrier {
  std::vector<std::uint8_t> payload_bytes;
  std::optional<std::string> rationale;
};

struct FederationAnnouncementPayload {
  AnnouncementPriority priority = AnnouncementPriority::Informational;
  AnnouncementKind kind;
  std::string title;
  std::string body;
  AuthorityClass authority_class = AuthorityClass::BootstrapSeed;
  std::optional<TovrelCarrier> tovrel_payload;
  std::optional<std::string> supersedes;
  json::Timestamp expires_at;
  std::vector<std::string> evidence_refs;
};

// Shape ("federation_announcement payload shape: {}"), then the authority rule: the tovrel_carrier
// priority, the humanity_tovrel authority class and the tovrel_carrier kind go together.
Result<std::optional<FederationAnnouncementPayload>, NodeStoreError> check_federation_announcement(
    std::string_view subject_kind, const json::Value& payload);

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::KeyValidityWindow> {
  using T = quarn::quarnnode::KeyValidityWindow;
  static constexpr auto def = json::record<T>("KeyValidityWindow", json::field("not_before", &T::not_before),
                                              json::field("not_after", &T::not_after));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::KeyGrantPayload> {
  using T = quarn::quarnnode::KeyGrantPayload;
  static constexpr auto def = json::record<T>(
      "KeyGrantPayload", json::field("recipient_key_id", &T::recipient_key_id),
      json::field("content_sha256", &T::content_sha256), json::field("stream_id", &T::stream_id),
      json::field("stream_epoch", &T::stream_epoch), json::field("wrapped_dek_base64", &T::wrapped_dek_base64),
      json::field("wrap_algorithm", &T::wrap_algorithm), json::field("rizuror_version", &T::rizuror_version),
      json::field("key_validity_window", &T::key_validity_window), json::field("scope", &T::scope),
      json::field("scope_id", &T::scope_id),
      json::field("rotation_chain", &T::rotation_chain, json::kDefault | json::kSkipIfDefault));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::TakedownNoticePayload> {
  using T = quarn::quarnnode::TakedownNoticePayload;
  static constexpr auto def = json::record<T>(
      "TakedownNoticePayload", json::field("content_sha256", &T::content_sha256),
      json::field("perceptual_hash", &T::perceptual_hash),
      json::field("content_holder_key_ids", &T::content_holder_key_ids, json::kDefault),
      json::field("claimant_key_id", &T::claimant_key_id), json::field("legal_basis", &T::legal_basis),
      json::field("jurisdiction", &T::jurisdiction), json::field("good_faith_statement", &T::good_faith_statement),
      json::field("claim_text", &T::claim_text), json::field("evidence_refs", &T::evidence_refs, json::kDefault),
      json::field("counter_notice_channel", &T::counter_notice_channel),
      json::field("asserted_at", &T::asserted_at), json::field("expires_at", &T::expires_at));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::TovrelCarrier> {
  using T = quarn::quarnnode::TovrelCarrier;
  static constexpr auto def = json::record<T>("TovrelCarrier", json::field("payload_bytes", &T::payload_bytes),
                                              json::field("rationale", &T::rationale));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::FederationAnnouncementPayload> {
  using T = quarn::quarnnode::FederationAnnouncementPayload;
  static constexpr auto def = json::record<T>(
      "FederationAnnouncementPayload", json::field("priority", &T::priority), json::field("kind", &T::kind),
      json::field("title", &T::title), json::field("body", &T::body),
      json::field("authority_class", &T::authority_class), json::field("tovrel_payload", &T::tovrel_payload),
      json::field("supersedes", &T::supersedes), json::field("expires_at", &T::expires_at),
      json::field("evidence_refs", &T::evidence_refs, json::kDefault));
};
