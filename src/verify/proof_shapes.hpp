// The RFC 6962 proofs as merkle_proof_to_json and consistency_proof_to_json write them, declared
// for json/describe.hpp so the method reference can say what each text holds. The writers work by
// hand, so these declarations only describe what they give (WrittenOnly): hashes as arrays of byte
// values, a path step as [sibling on the right, hash]. Only the shape declarations beside the
// methods that give a proof include this header.
#pragma once

#include <string>
#include <type_traits>

#include "json/describe.hpp"
#include "json/record.hpp"
#include "quarn/verify/transparency.hpp"

template <>
struct quarn::json::TypeWording<quarn::verify::MerklePathStep> {
  static std::string text(ShapeSet& s) {
    return "array [boolean (the sibling is on the right), " + wording<quarn::verify::Hash32>(s) + "]";
  }
};

template <>
struct quarn::json::Describe<quarn::verify::MerkleProof> {
  using T = quarn::verify::MerkleProof;
  static constexpr auto def =
      json::record<T>("MerkleProof", json::field("entry_index", &T::entry_index),
                      json::field("leaf_hash", &T::leaf_hash), json::field("siblings", &T::siblings),
                      json::field("root", &T::root));
};
template <>
struct quarn::json::WrittenOnly<quarn::verify::MerkleProof> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::verify::ConsistencyProof> {
  using T = quarn::verify::ConsistencyProof;
  static constexpr auto def = json::record<T>("ConsistencyProof", json::field("old_tree_size", &T::old_tree_size),
                                              json::field("new_tree_size", &T::new_tree_size),
                                              json::field("proof_hashes", &T::proof_hashes));
};
template <>
struct quarn::json::WrittenOnly<quarn::verify::ConsistencyProof> : std::true_type {};
