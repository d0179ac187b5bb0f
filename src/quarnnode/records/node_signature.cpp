/*
 * Turns signature and cell records into JSON values and reads them back. Reading is left to the
 * JSON codec, which follows the Describe specializations, while the writers list the members by
 * hand, so a member added to a record has to be added in both places.
 */
#include "quarnnode/records/node_signature.hpp"

#include <utility>
#include <vector>

namespace quarn::quarnnode {

namespace {

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

bool parse_node_hybrid_signature(json::Reader& r, NodeHybridSignature& out) {
  return json::Codec<NodeHybridSignature>::read(r, out);
}

bool parse_cell(json::Reader& r, Cell& out) { return json::Codec<Cell>::read(r, out); }

Result<NodeHybridSignature, json::Error> node_hybrid_signature_from_value(const json::Value& v) {
  return json::decode_value<NodeHybridSignature>(v);
}

void node_signature_field_to_value(json::Object& object, const NodeHybridSignature& signature) {
  std::vector<json::Member> m;
  m.reserve(3);
  // Pushed in bytewise name order, because adopt_sorted takes the list as already sorted; a new
  // member goes in at its sorted place, not at the end.
  m.push_back({"ed25519", json::Value(signature.ed25519)});
  m.push_back({"ml_dsa_65", optional_text(signature.ml_dsa_65)});
  m.push_back({"signed_at", json::Value(json::format_rfc3339(signature.signed_at))});
  object.insert_or_assign("signature", json::Value(json::Object::adopt_sorted(std::move(m))));
}

void cell_field_to_value(json::Object& object, std::string name, const Cell& cell) {
  std::vector<json::Member> m;
  m.reserve(3);
  m.push_back({"domain", json::Value(cell.domain)});
  m.push_back({"language", json::Value(cell.language)});
  m.push_back({"subject", optional_text(cell.subject)});
  object.insert_or_assign(std::move(name), json::Value(json::Object::adopt_sorted(std::move(m))));
}

}  // namespace quarn::quarnnode
