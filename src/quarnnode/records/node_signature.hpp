// The two small records inside every signed record of the consensus substrate: the node signature
// (an Ed25519 signature, an optional ML-DSA-65 signature and the time of signing) and the consensus
// cell (domain, language, optional subject).
//
// NodeHybridSignature is not the four-member HybridSignature of the key store; nothing converts one
// into the other. Its reader's messages still call it "struct HybridSignature"; its shape is
// published as NodeHybridSignature, so that the method reference describes both records.
//
// Readers take an object (members in any order, other members read and discarded, a repeated one
// refused) or the positional array of all three members, the optional one included (null for
// none). Text readers report " at line L column C"; value readers report no position. Nothing is
// trimmed or validated here: an empty `ed25519` reads fine and is refused by the signature check.
//
// Times are kept to the nanosecond as read: a witness's `signed_at` lies inside bytes an author
// signed, so cutting it would break that signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

struct NodeHybridSignature {
  std::string ed25519;                   // Base64 when verified; any text on reading
  std::optional<std::string> ml_dsa_65;  // absent or null: none; written as null
  json::Timestamp signed_at;
  bool operator==(const NodeHybridSignature&) const = default;
};

struct Cell {
  std::string domain;
  std::string language;
  std::optional<std::string> subject;  // a contribution's subject kind; written as null when none
  bool operator==(const Cell&) const = default;
};

// Readers of one value inside a larger text; the reader is left after the value. On failure the
// reader holds the error.
bool parse_node_hybrid_signature(json::Reader& r, NodeHybridSignature& out);
bool parse_cell(json::Reader& r, Cell& out);

// Readers of an already parsed value (a stored JSON column).
Result<NodeHybridSignature, json::Error> node_hybrid_signature_from_value(const json::Value& v);

// Writers into an object value under construction; a member of the same name is replaced.
// The signature always goes under "signature"; the cell under the name given.
void node_signature_field_to_value(json::Object& object, const NodeHybridSignature& signature);
void cell_field_to_value(json::Object& object, std::string name, const Cell& cell);

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::NodeHybridSignature> {
  using T = quarn::quarnnode::NodeHybridSignature;
  static constexpr std::string_view shape_name = "NodeHybridSignature";
  static constexpr auto def =
      json::record<T>("HybridSignature", json::field("ed25519", &T::ed25519),
                      json::field("ml_dsa_65", &T::ml_dsa_65, json::kWriteNull | json::kInEveryArray),
                      json::field("signed_at", &T::signed_at));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::Cell> {
  using T = quarn::quarnnode::Cell;
  static constexpr auto def =
      json::record<T>("Cell", json::field("domain", &T::domain), json::field("language", &T::language),
                      json::field("subject", &T::subject, json::kWriteNull | json::kInEveryArray));
};
