/*
 * Reads witness sets and writes them in two forms. Reading and the compact text follow the
 * Describe specializations, while object values are built by hand from the inside out: the
 * witnesses and the diversity proof become values first, then the set wraps them.
 */
#include "quarnnode/records/witness_set.hpp"

#include <utility>

namespace quarn::quarnnode {

namespace {

json::Value witness_to_value(const Witness& w) {
  // Bytewise name order for adopt_sorted, not declared order: witness_id is declared first but
  // stands last here.
  json::Object o = json::Object::adopt_sorted({
      {"cell_expertise", json::Value::from_double(w.cell_expertise)},
      {"jurisdiction", json::Value(w.jurisdiction)},
      {"operator", json::Value(w.operator_)},
      {"software_stack", json::Value(w.software_stack)},
      {"witness_id", json::Value(w.witness_id)},
  });
  // Inserted once the object exists, since this writer works on an object; that is why signature
  // is not in the list above.
  node_signature_field_to_value(o, w.signature);
  return json::Value(std::move(o));
}

json::Value diversity_proof_to_value(const DiversityProof& p) {
  json::Array jurisdictions(p.jurisdictions.begin(), p.jurisdictions.end());
  return json::Value(json::Object::adopt_sorted({
      {"cell_expertise_floor_met", json::Value(p.cell_expertise_floor_met)},
      {"jurisdictions", json::Value(std::move(jurisdictions))},
      {"operators_distinct", json::Value(p.operators_distinct)},
      {"software_stacks_distinct", json::Value(p.software_stacks_distinct)},
  }));
}

}  // namespace

bool parse_witnesses(json::Reader& r, std::vector<Witness>& out) {
  return json::Codec<std::vector<Witness>>::read(r, out);
}

bool parse_diversity_proof(json::Reader& r, DiversityProof& out) {
  return json::Codec<DiversityProof>::read(r, out);
}

Result<WitnessSet, json::Error> witness_set_from_value(const json::Value& v) {
  return json::decode_value<WitnessSet>(v);
}

Result<std::vector<Witness>, json::Error> witnesses_from_value(const json::Value& v) {
  return json::decode_value<std::vector<Witness>>(v);
}

Result<DiversityProof, json::Error> diversity_proof_from_value(const json::Value& v) {
  return json::decode_value<DiversityProof>(v);
}

json::Value witness_set_to_value(const WitnessSet& set) {
  json::Array witnesses;
  witnesses.reserve(set.witnesses.size());
  for (const Witness& w : set.witnesses) witnesses.push_back(witness_to_value(w));
  return json::Value(json::Object::adopt_sorted({
      {"diversity_proof", diversity_proof_to_value(set.diversity_proof)},
      {"witnesses", json::Value(std::move(witnesses))},
  }));
}

void witness_set_field_to_value(json::Object& object, const std::optional<WitnessSet>& set) {
  object.insert_or_assign("witness_set", set ? witness_set_to_value(*set) : json::Value(nullptr));
}

// Follows declared order, so witnesses comes before diversity_proof, the reverse of
// witness_set_to_value. The two forms of one set differ in their bytes and cannot replace each
// other where bytes are compared.
std::string witness_set_serialize(const WitnessSet& set) { return json::encode(set); }

}  // namespace quarn::quarnnode
