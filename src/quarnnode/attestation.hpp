// The signed attestation records of the consensus substrate: moderation events (an accuser's
// charge against a contributor), slashing attestations (an adjudicator's outcome of a stored
// event), reconsideration requests (contesting a slashing) and reconsideration attestations (the
// adjudicated answer to a request).
//
// Every record names its signer by its Ed25519 public key (Base64). The signed message is the
// canonical form of the record without `signature`; identifiers enter as received, times in the
// canonical RFC 3339 form. All four share one row shape: their own id, what they refer to, the
// signer, a free JSON payload, one instant and the Ed25519 signature text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/node.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarnnode/records/node_signature.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

struct ModerationEvent {
  std::string moderation_id;
  std::string target_contributor;
  std::string accuser_id;
  json::Value payload;  // any JSON value, null included
  json::Timestamp filed_at;
  NodeHybridSignature signature;
};

struct SlashingAttestation {
  std::string slashing_id;
  std::string moderation_id;
  std::string adjudicator_id;
  json::Value payload;
  json::Timestamp attested_at;
  NodeHybridSignature signature;
};

struct ReconsiderationRequest {
  std::string request_id;
  std::string slashing_id;
  std::string requester_id;
  json::Value payload;
  json::Timestamp requested_at;
  NodeHybridSignature signature;
};

struct ReconsiderationAttestation {
  std::string reconsideration_id;
  std::string request_id;
  std::string adjudicator_id;
  json::Value payload;
  json::Timestamp attested_at;
  NodeHybridSignature signature;
};

// The record classes a promotion can make canonical (reconsideration requests cannot be promoted).
enum class PromotionTargetKind : std::uint8_t {
  Contribution,
  Vote,
  ModerationEvent,
  SlashingAttestation,
  ReconsiderationAttestation,
};

// The signed decision that rows of one class are canonical. `target_ids` are kept as signed: any
// UUID spelling, a repeat included.
struct PromotionAttestation {
  std::string attestation_id;
  PromotionTargetKind target_kind{};
  std::vector<std::string> target_ids;
  std::string attested_by;
  json::Value aggregate_evidence;
  json::Timestamp attested_at;
  NodeHybridSignature signature;
};

// The members the four chained records share, under each record's own names: its id, what it
// refers to (the previous record's id, or a moderation event's accused contributor), its signer,
// the payload, its instant and its signature. The signing bytes and the stored row are both made
// from this one view.
struct AttestationMembers {
  std::string_view id_name, id;
  std::string_view ref_name, ref;
  std::string_view signer_name, signer;
  const json::Value* payload = nullptr;
  std::string_view time_name;
  const json::Timestamp* time = nullptr;
  const NodeHybridSignature* signature = nullptr;
};
AttestationMembers attestation_members(const ModerationEvent& e);
AttestationMembers attestation_members(const SlashingAttestation& a);
AttestationMembers attestation_members(const ReconsiderationRequest& r);
AttestationMembers attestation_members(const ReconsiderationAttestation& a);

// The canonical signed bytes of each record, and its signature check with the signer member as
// the key (the check of every node record: signature kind, the verifier's text).
std::string moderation_event_signing_bytes(const ModerationEvent& e);
std::string slashing_attestation_signing_bytes(const SlashingAttestation& a);
std::string reconsideration_request_signing_bytes(const ReconsiderationRequest& r);
std::string reconsideration_attestation_signing_bytes(const ReconsiderationAttestation& a);
std::string promotion_attestation_signing_bytes(const PromotionAttestation& a);

Result<void, errors::NodeStoreError> verify_moderation_event_signature(const ModerationEvent& e);
Result<void, errors::NodeStoreError> verify_slashing_attestation_signature(const SlashingAttestation& a);
Result<void, errors::NodeStoreError> verify_reconsideration_request_signature(const ReconsiderationRequest& r);
Result<void, errors::NodeStoreError> verify_reconsideration_attestation_signature(const ReconsiderationAttestation& a);
Result<void, errors::NodeStoreError> verify_promotion_attestation_signature(const PromotionAttestation& a);

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::ModerationEvent> {
  using T = quarn::quarnnode::ModerationEvent;
  static constexpr auto def = json::record<T>(
      "ModerationEvent", json::field("moderation_id", &T::moderation_id),
      json::field("target_contributor", &T::target_contributor), json::field("accuser_id", &T::accuser_id),
      json::field("payload", &T::payload), json::field("filed_at", &T::filed_at),
      json::field("signature", &T::signature));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::SlashingAttestation> {
  using T = quarn::quarnnode::SlashingAttestation;
  static constexpr auto def = json::record<T>(
      "SlashingAttestation", json::field("slashing_id", &T::slashing_id),
      json::field("moderation_id", &T::moderation_id), json::field("adjudicator_id", &T::adjudicator_id),
      json::field("payload", &T::payload), json::field("attested_at", &T::attested_at),
      json::field("signature", &T::signature));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::ReconsiderationRequest> {
  using T = quarn::quarnnode::ReconsiderationRequest;
  static constexpr auto def = json::record<T>(
      "ReconsiderationRequest", json::field("request_id", &T::request_id),
      json::field("slashing_id", &T::slashing_id), json::field("requester_id", &T::requester_id),
      json::field("payload", &T::payload), json::field("requested_at", &T::requested_at),
      json::field("signature", &T::signature));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::ReconsiderationAttestation> {
  using T = quarn::quarnnode::ReconsiderationAttestation;
  static constexpr auto def = json::record<T>(
      "ReconsiderationAttestation", json::field("reconsideration_id", &T::reconsideration_id),
      json::field("request_id", &T::request_id), json::field("adjudicator_id", &T::adjudicator_id),
      json::field("payload", &T::payload), json::field("attested_at", &T::attested_at),
      json::field("signature", &T::signature));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::PromotionTargetKind> {
  using E = quarn::quarnnode::PromotionTargetKind;
  static constexpr auto def = json::string_enum<E>(
      "PromotionTargetKind", json::wire("contribution", E::Contribution), json::wire("vote", E::Vote),
      json::wire("moderation_event", E::ModerationEvent), json::wire("slashing_attestation", E::SlashingAttestation),
      json::wire("reconsideration_attestation", E::ReconsiderationAttestation));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::PromotionAttestation> {
  using T = quarn::quarnnode::PromotionAttestation;
  static constexpr auto def = json::record<T>(
      "PromotionAttestation", json::field("attestation_id", &T::attestation_id),
      json::field("target_kind", &T::target_kind), json::field("target_ids", &T::target_ids),
      json::field("attested_by", &T::attested_by), json::field("aggregate_evidence", &T::aggregate_evidence),
      json::field("attested_at", &T::attested_at), json::field("signature", &T::signature));
};
