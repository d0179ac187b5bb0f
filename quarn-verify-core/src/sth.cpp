/*
 * Converts signed tree heads, witness signatures, consistency proofs and witness sets to or from
 * JSON, mostly by naming the type for the json layer's encoder and decoder. Decoding failures are
 * returned as a json::Error.
 */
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
// Takes a value that is already parsed, for callers holding the proof inside a larger document.
Result<WitnessConsistencyProof, json::Error> witness_consistency_proof_from_value(const json::Value& v) {
  return json::decode_value<WitnessConsistencyProof>(v);
}

// The members go to the consensus substrate's own readers of a witness list and a diversity proof.
bool parse_witness_set(json::Reader& r, WitnessSet& out) { return json::Codec<WitnessSet>::read(r, out); }
Result<WitnessSet, json::Error> deserialize_witness_set(std::string_view text) {
  json::Reader r(text);
  WitnessSet out;
  // finish runs only after a successful read. If either fails, the partly filled set is dropped
  // and the reader's error is handed over.
  if (!parse_witness_set(r, out) || !r.finish()) return quarn::fail(r.take_error());
  return out;
}

}  // namespace quarn::verify
