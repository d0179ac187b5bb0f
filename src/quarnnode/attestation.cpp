/*
 * Builds the bytes that the node's moderation, slashing, reconsideration and promotion records are
 * signed over, and checks their signatures against them. Four record kinds share one layout:
 * attestation_members maps each to its wire names and values, and signing_bytes turns that into a
 * JSON object and then its canonical form. The promotion record has a different layout and builds
 * its object directly. Each verify function recomputes the bytes from the record it is given, then
 * passes them to check_node_signature with the record's signature and the signer's id.
 */
#include "quarnnode/attestation.hpp"

#include "quarnnode/signed_record.hpp"

namespace quarn::quarnnode {
namespace {

// The canonical form of the members with `signature` (written and then dropped by the canonical
// form, as for every node record).
std::string signing_bytes(const AttestationMembers& m) {
  // Member names come from the mapping, not from this function, so a changed name there changes
  // the signed bytes and signatures made over the old form no longer match.
  json::Object o;
  o.insert_or_assign(std::string(m.id_name), json::Value(std::string(m.id)));
  o.insert_or_assign(std::string(m.ref_name), json::Value(std::string(m.ref)));
  o.insert_or_assign(std::string(m.signer_name), json::Value(std::string(m.signer)));
  o.insert_or_assign("payload", *m.payload);
  o.insert_or_assign(std::string(m.time_name), json::Value(json::format_rfc3339(*m.time)));
  node_signature_field_to_value(o, *m.signature);
  return node_signing_bytes(json::Value(std::move(o)));
}

}  // namespace

// The result points into the event for its payload, time and signature, so the event must outlive
// it. The callers here use it within a single expression.
AttestationMembers attestation_members(const ModerationEvent& e) {
  return {"moderation_id", e.moderation_id, "target_contributor", e.target_contributor, "accuser_id", e.accuser_id,
          &e.payload, "filed_at", &e.filed_at, &e.signature};
}

// The reference member links each record to the one it answers: a slashing names a moderation, a
// request names a slashing, and a reconsideration names a request.
AttestationMembers attestation_members(const SlashingAttestation& a) {
  return {"slashing_id", a.slashing_id, "moderation_id", a.moderation_id, "adjudicator_id", a.adjudicator_id,
          &a.payload, "attested_at", &a.attested_at, &a.signature};
}

AttestationMembers attestation_members(const ReconsiderationRequest& r) {
  return {"request_id", r.request_id, "slashing_id", r.slashing_id, "requester_id", r.requester_id, &r.payload,
          "requested_at", &r.requested_at, &r.signature};
}

AttestationMembers attestation_members(const ReconsiderationAttestation& a) {
  return {"reconsideration_id", a.reconsideration_id, "request_id", a.request_id, "adjudicator_id", a.adjudicator_id,
          &a.payload, "attested_at", &a.attested_at, &a.signature};
}

std::string moderation_event_signing_bytes(const ModerationEvent& e) { return signing_bytes(attestation_members(e)); }

std::string slashing_attestation_signing_bytes(const SlashingAttestation& a) {
  return signing_bytes(attestation_members(a));
}

std::string reconsideration_request_signing_bytes(const ReconsiderationRequest& r) {
  return signing_bytes(attestation_members(r));
}

std::string reconsideration_attestation_signing_bytes(const ReconsiderationAttestation& a) {
  return signing_bytes(attestation_members(a));
}

std::string promotion_attestation_signing_bytes(const PromotionAttestation& a) {
  // This record has a target kind and a list of targets where the others have a single reference,
  // so it cannot go through AttestationMembers.
  json::Object o;
  o.insert_or_assign("attestation_id", json::Value(a.attestation_id));
  o.insert_or_assign("target_kind", json::Value(std::string(json::wire_name(a.target_kind))));
  json::Array ids;
  ids.reserve(a.target_ids.size());
  // The ids go in as the record lists them, with no sorting and no removal of repeats.
  for (const auto& id : a.target_ids) ids.emplace_back(id);
  o.insert_or_assign("target_ids", json::Value(std::move(ids)));
  o.insert_or_assign("attested_by", json::Value(a.attested_by));
  o.insert_or_assign("aggregate_evidence", a.aggregate_evidence);
  o.insert_or_assign("attested_at", json::Value(json::format_rfc3339(a.attested_at)));
  node_signature_field_to_value(o, a.signature);
  return node_signing_bytes(json::Value(std::move(o)));
}

Result<void, errors::NodeStoreError> verify_moderation_event_signature(const ModerationEvent& e) {
  // The id handed over as the signer, accuser_id, is also one of the signed members, so changing
  // it in the record changes the bytes too.
  return check_node_signature(moderation_event_signing_bytes(e), e.signature, e.accuser_id);
}

Result<void, errors::NodeStoreError> verify_slashing_attestation_signature(const SlashingAttestation& a) {
  return check_node_signature(slashing_attestation_signing_bytes(a), a.signature, a.adjudicator_id);
}

Result<void, errors::NodeStoreError> verify_reconsideration_request_signature(const ReconsiderationRequest& r) {
  return check_node_signature(reconsideration_request_signing_bytes(r), r.signature, r.requester_id);
}

Result<void, errors::NodeStoreError> verify_reconsideration_attestation_signature(
    const ReconsiderationAttestation& a) {
  return check_node_signature(reconsideration_attestation_signing_bytes(a), a.signature, a.adjudicator_id);
}

Result<void, errors::NodeStoreError> verify_promotion_attestation_signature(const PromotionAttestation& a) {
  return check_node_signature(promotion_attestation_signing_bytes(a), a.signature, a.attested_by);
}

}  // namespace quarn::quarnnode
