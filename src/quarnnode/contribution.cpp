#include "quarnnode/contribution.hpp"

#include "quarnnode/signed_record.hpp"

namespace quarn::quarnnode {

std::string contribution_signing_bytes(const ContributionEnvelope& e) {
  json::Object o;
  o.insert_or_assign("contribution_id", json::Value(e.contribution_id));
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

}  // namespace quarn::quarnnode
