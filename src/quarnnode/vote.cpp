/*
 * Carries a vote between its forms: the bytes its voter signs, the JSON payload holding score and
 * rationale, and the envelope rebuilt from a stored row. Verification builds its message again
 * from the envelope, so a signed field altered on the way through a row changes the bytes being
 * checked. The weight arithmetic stands apart and reads only a ledger standing.
 */
#include "quarnnode/vote.hpp"

#include "quarnnode/signed_record.hpp"

namespace quarn::quarnnode {
namespace {

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

// Renaming a key or dropping a null here changes the message, and signatures made over the earlier
// form no longer match.
std::string vote_signing_bytes(const VoteEnvelope& v) {
  json::Object o;
  o.insert_or_assign("vote_id", json::Value(v.vote_id));
  o.insert_or_assign("voter_id", json::Value(v.voter_id));
  o.insert_or_assign("contribution_id", optional_text(v.contribution_id));
  cell_field_to_value(o, "cell", v.cell);
  o.insert_or_assign("score", v.score);
  o.insert_or_assign("rationale", optional_text(v.rationale));
  node_signature_field_to_value(o, v.signature);
  o.insert_or_assign("cast_at", json::Value(json::format_rfc3339(v.cast_at)));
  return node_signing_bytes(json::Value(std::move(o)));
}

Result<void, errors::NodeStoreError> verify_vote_signature(const VoteEnvelope& v) {
  // The voter id is both part of the signed message and the key passed for the check.
  return check_node_signature(vote_signing_bytes(v), v.signature, v.voter_id);
}

json::Value vote_payload(const VoteEnvelope& v) {
  json::Object o;
  o.insert_or_assign("rationale", optional_text(v.rationale));
  o.insert_or_assign("score", v.score);
  return json::Value(std::move(o));
}

std::optional<VoteWeight> vote_weight(std::string contributor_id, std::string domain, std::string language,
                                      std::string subject, const LedgerStanding& s) {
  // IEEE comparisons: a negative zero is zero, a NaN is not.
  if (s.credits == 0.0 && s.expertise == 0.0 && !s.active) return std::nullopt;
  VoteWeight w;
  w.contributor_id = std::move(contributor_id);
  w.domain = std::move(domain);
  w.language = std::move(language);
  w.subject = std::move(subject);
  w.credits = s.credits;
  w.expertise_multiplier = s.expertise * 4.0 + 1.0;
  w.active_tier_multiplier = s.active ? 1.5 : 0.5;
  // With credits 10, expertise 0.5 and an active contributor: 10 x 3 x 1.5 = 45. Zero credits with
  // nonzero expertise still give a result, of weight 0.
  w.weight = (w.credits * w.expertise_multiplier) * w.active_tier_multiplier;
  return w;
}

Result<VoteEnvelope, errors::NodeStoreError> vote_from_row(StoredVote&& row) {
  // Decoded before the other columns are moved out, so a bad payload returns its error with those
  // still in the row.
  auto payload = node_decode_json_column(row.payload_text);
  if (!payload) return fail(std::move(payload.error()));
  VoteEnvelope v;
  v.vote_id = std::move(row.vote_id);
  v.voter_id = std::move(row.voter_id);
  v.contribution_id = std::move(row.contribution_id);
  v.cell = Cell{std::move(row.domain), std::move(row.language), std::move(row.subject)};
  if (const json::Value* score = payload->get("score")) v.score = *score;
  // The null that vote_payload writes for an absent rationale comes back as absent, as does any
  // other value that is not a string.
  if (const json::Value* rationale = payload->get("rationale"); rationale && rationale->is_string()) {
    v.rationale = std::string(*rationale->as_string());
  }
  v.signature = NodeHybridSignature{std::move(row.signature), std::nullopt, row.cast_at};
  v.cast_at = row.cast_at;
  return v;
}

}  // namespace quarn::quarnnode
