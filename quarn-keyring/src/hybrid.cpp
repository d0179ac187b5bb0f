/*
 * Thin named entry points over the JSON codec for signature types and algorithm names, plus a
 * conversion from text to a fixed-size kind tag; parse failures come back as json::Error values.
 */
#include "quarn/keyring/hybrid.hpp"

#include "quarn/keyring/algorithms.hpp"

namespace quarn::keyring {

std::string_view name(ClassicalAlgorithm v) { return json::wire_name(v); }
std::string_view name(PqcAlgorithm v) { return json::wire_name(v); }
std::string_view name(SignatureMode v) { return json::wire_name(v); }

// Never fails: extra characters are dropped and a short text leaves zero bytes at the end, so "AB"
// gives 0x41, 0x42, then zeros. Callers that need an exact length must check it themselves.
CryptoKind crypto_kind_from_text(std::string_view four_ascii) {
  CryptoKind out{};
  for (std::size_t i = 0; i < out.size() && i < four_ascii.size(); ++i)
    out[i] = static_cast<std::uint8_t>(four_ascii[i]);
  return out;
}

std::string hybrid_signature_serialize(const HybridSignature& sig) { return json::encode(sig); }

quarn::Result<HybridSignature, json::Error> deserialize_stream_hybrid_signature(std::string_view text) {
  return json::decode<HybridSignature>(text);
}

quarn::Result<TaggedClassicalSignature, json::Error> tagged_classical_signature_from_json(std::string_view text) {
  return json::decode<TaggedClassicalSignature>(text);
}

quarn::Result<TaggedPqcSignature, json::Error> tagged_pqc_signature_from_json(std::string_view text) {
  return json::decode<TaggedPqcSignature>(text);
}

quarn::Result<SignatureMode, json::Error> signature_mode_from_json(std::string_view text) {
  return json::decode<SignatureMode>(text);
}

}  // namespace quarn::keyring
