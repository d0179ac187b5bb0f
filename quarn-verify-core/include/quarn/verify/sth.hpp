// JSON of a transparency log's signed state: the two-half signature record, signed tree heads and
// the witness signatures a tree head may carry; also the whole-text reader of the witness set that
// accompanies node contributions (its records are the consensus substrate's, quarnnode/records).
//
// Written compactly with members in declared order; byte strings are arrays of decimal integers
// 0-255 (hashes exactly 32 of them, the crypto kind exactly 4). Readers take an object (members in
// any order, unknown ones skipped, repeats refused) or an array of the member values in order.
// A tree head's signature covers sth_signing_bytes (transparency.hpp) and nothing else; witness
// signatures ride along unverified.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"
#include "quarn/verify/hybrid_signature.hpp"
#include "quarn/verify/transparency.hpp"
#include "quarnnode/records/witness_set.hpp"

namespace quarn::verify {

struct WitnessConsistencyProof {
  std::uint64_t prior_tree_size = 0;
  Hash32 prior_root_hash{};
  std::vector<Hash32> consistency_path;
  bool operator==(const WitnessConsistencyProof&) const = default;
};

struct WitnessSignature {
  std::string witness_id;
  HybridSignature signature;
  WitnessConsistencyProof consistency_proof;
  bool operator==(const WitnessSignature&) const = default;
};

struct SignedTreeHead {
  std::string log_id;
  std::uint64_t tree_size = 0;
  Hash32 root_hash{};
  json::Timestamp timestamp;
  HybridSignature signature;
  std::vector<WitnessSignature> witness_signatures;  // absent on reading: empty; always written
  bool operator==(const SignedTreeHead&) const = default;

  // The bytes `signature` covers.
  std::vector<std::uint8_t> signing_bytes() const {
    return sth_signing_bytes(log_id, tree_size, root_hash, timestamp);
  }
};

// Writers.
using keyring::hybrid_signature_serialize;
std::string serialize_signed_tree_head(const SignedTreeHead& sth);
// The JSON array of a witness-signature list (the stored witness column).
std::string serialize_witness_signatures(const std::vector<WitnessSignature>& list);

// Readers; failures carry the reader's message with its position.
Result<HybridSignature, json::Error> hybrid_signature_deserialize(std::string_view text);
Result<SignedTreeHead, json::Error> deserialize_signed_tree_head(std::string_view text);
Result<std::vector<WitnessSignature>, json::Error> deserialize_witness_signatures(std::string_view text);
Result<WitnessConsistencyProof, json::Error> deserialize_witness_consistency_proof(std::string_view text);
Result<WitnessConsistencyProof, json::Error> witness_consistency_proof_from_value(const json::Value& v);

// A witness set: an object with `witnesses` and `diversity_proof` (both required, each once, other
// members dropped) or the array of the two. parse_witness_set reads one value inside a larger
// text and leaves the reader after it; deserialize_witness_set reads a whole text (a stored SQLite
// column), refusing anything but white space after the value.
using quarnnode::WitnessSet;
bool parse_witness_set(json::Reader& r, WitnessSet& out);
Result<WitnessSet, json::Error> deserialize_witness_set(std::string_view text);

}  // namespace quarn::verify

template <>
struct quarn::json::Describe<quarn::verify::WitnessConsistencyProof> {
  using T = quarn::verify::WitnessConsistencyProof;
  static constexpr auto def = json::record<T>("WitnessConsistencyProof",
                                              json::field("prior_tree_size", &T::prior_tree_size),
                                              json::field("prior_root_hash", &T::prior_root_hash),
                                              json::field("consistency_path", &T::consistency_path));
};

template <>
struct quarn::json::Describe<quarn::verify::WitnessSignature> {
  using T = quarn::verify::WitnessSignature;
  static constexpr auto def =
      json::record<T>("WitnessSignature", json::field("witness_id", &T::witness_id),
                      json::field("signature", &T::signature), json::field("consistency_proof", &T::consistency_proof));
};

template <>
struct quarn::json::Describe<quarn::verify::SignedTreeHead> {
  using T = quarn::verify::SignedTreeHead;
  static constexpr auto def = json::record<T>(
      "SignedTreeHead", json::field("log_id", &T::log_id), json::field("tree_size", &T::tree_size),
      json::field("root_hash", &T::root_hash), json::field("timestamp", &T::timestamp),
      json::field("signature", &T::signature), json::field("witness_signatures", &T::witness_signatures, json::kDefault));
};
