#include "quarn/verify/sth.hpp"

namespace quarn::verify {

std::string serialize_signed_tree_head(const SignedTreeHead& sth) { return json::encode(sth); }
std::string serialize_witness_signatures(const std::vector<WitnessSignature>& list) { return json::encode(list); }

Result<HybridSignature, json::Error> hybrid_signature_deserialize(std::string_view text) {
  return json::decode<HybridSignature>(text);
}
Result<SignedTreeHead, json::Error> deserialize_signed_tree_head(std::string_view text) {
  return json::decode<SignedTreeHead>(text);
}
Result<std::vector<WitnessSignature>, json::Error> deserialize_witness_signatures(std::string_view text) {
  return json::decode<std::vector<WitnessSignature>>(text);
}
Result<WitnessConsistencyProof, json::Error> deserialize_witness_consistency_proof(std::string_view text) {
  return json::decode<WitnessConsistencyProof>(text);
}
Result<WitnessConsistencyProof, json::Error> witness_consistency_proof_from_value(const json::Value& v) {
  return json::decode_value<WitnessConsistencyProof>(v);
}

}  // namespace quarn::verify
