/*
 * Turns a contribution envelope into the bytes its author signs, and a stored row back into an
 * envelope. Verification rebuilds those bytes from the envelope's current members, so a restored
 * envelope verifies only if every signed member comes back with the value it had at signing.
 */
#include "quarnnode/contribution.hpp"

#include "quarn/verify/sth.hpp"
#include "quarnnode/signed_record.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode {

std::string contribution_signing_bytes(const ContributionEnvelope& e) {
  json::Object o;
  o.insert_or_assign("contribution_id", json::Value(e.contribution_id));
  // The type is signed as its wire name, the same text contribution_from_row parses, so changing a
  // wire name would invalidate existing signatures and make stored rows unreadable.
  o.insert_or_assign("contribution_type", json::Value(std::string(json::wire_name(e.contribution_type))));
  o.insert_or_assign("author_id", json::Value(e.author_id));
  cell_field_to_value(o, "subject", e.subject);
  o.insert_or_assign("payload", e.payload);
  witness_set_field_to_value(o, e.witness_set);
  node_signature_field_to_value(o, e.signature);
  o.insert_or_assign("submitted_at", json::Value(json::format_rfc3339(e.submitted_at)));
  return node_signing_bytes(json::Value(std::move(o)));
}

Result<void, errors::NodeStoreError> verify_contribution_signature(const ContributionEnvelope& e) {
  return check_node_signature(contribution_signing_bytes(e), e.signature, e.author_id);
}

Result<ContributionEnvelope, errors::NodeStoreError> contribution_from_row(StoredContribution&& row) {
  using errors::NodeStoreError;
  auto payload = node_decode_json_column(row.payload_text);
  if (!payload) return fail(std::move(payload.error()));
  std::optional<WitnessSet> witnesses;
  // An absent column leaves the set empty and is no error; text that is present but does not
  // decode fails the whole row.
  if (row.witness_text) {
    auto set = verify::deserialize_witness_set(*row.witness_text);
    if (!set) return fail(NodeStoreError::backend(fmt::concat("witness_set decode: ", set.error().message())));
    witnesses = std::move(*set);
  }
  const auto type = json::from_wire_name<ContributionType>(row.contribution_type);
  if (!type) return fail(NodeStoreError::backend(fmt::concat("unknown contribution_type: ", row.contribution_type)));
  ContributionEnvelope e;
  // Moving out of the row starts only here, after the payload, witness and type checks have
  // passed, because the error for an unknown type still needs the row's text.
  e.contribution_id = std::move(row.contribution_id);
  e.contribution_type = *type;
  e.author_id = std::move(row.author_id);
  e.subject = Cell{std::move(row.domain), std::move(row.language), std::move(row.subject_kind)};
  e.payload = std::move(*payload);
  e.witness_set = std::move(witnesses);
  // Only the Ed25519 half is stored; the time of signing is not, and reads as the submission time.
  e.signature = NodeHybridSignature{std::move(row.signature), std::nullopt, row.submitted_at};
  e.submitted_at = row.submitted_at;
  return e;
}

}  // namespace quarn::quarnnode
