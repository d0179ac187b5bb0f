// The witness set a node contribution may carry: the witnesses (each with its jurisdiction,
// operator, software stack, expertise in the cell and its own node signature) and the submitter's
// claim about their diversity.
//
// The set is carried, signed and stored as submitted: nothing here verifies a witness signature or
// compares the diversity proof with the witnesses.
//
// Reading follows the node record rules (node_signature.hpp): objects with members in any order,
// unknown members dropped (so they are neither stored nor signed), repeats refused, the first
// missing member in declared order named, or the positional array of all members. `witnesses` and
// `jurisdictions` must be arrays; the two counters are integers 0..4294967295 (no fraction, no
// exponent); `cell_expertise` is any JSON number, an integer read as that float.
//
// Writing: compact text in declared member order (the SQLite column), or an object value whose
// members sort by name (the PostgreSQL column and the signing bytes). `cell_expertise` is written
// as the shortest text that reads back as the same double, always with a fraction ("1.0") and in
// exponent form below 1e-5 or from 1e16 on ("1e-7", "1.5e+16").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarnnode/records/node_signature.hpp"

namespace quarn::quarnnode {

struct Witness {
  std::string witness_id;
  std::string jurisdiction;
  std::string operator_;  // member "operator"
  std::string software_stack;
  double cell_expertise = 0;
  NodeHybridSignature signature;
  bool operator==(const Witness&) const = default;
};

struct DiversityProof {
  std::vector<std::string> jurisdictions;
  std::uint32_t operators_distinct = 0;
  std::uint32_t software_stacks_distinct = 0;
  bool cell_expertise_floor_met = false;
  bool operator==(const DiversityProof&) const = default;
};

struct WitnessSet {
  std::vector<Witness> witnesses;  // submitted order; may be empty
  DiversityProof diversity_proof;
  bool operator==(const WitnessSet&) const = default;
};

// Readers of one value inside a larger text; the reader is left after the value. On failure the
// reader holds the error. The whole-text reader of a set is verify::deserialize_witness_set.
bool parse_witnesses(json::Reader& r, std::vector<Witness>& out);
bool parse_diversity_proof(json::Reader& r, DiversityProof& out);

// Readers of an already parsed value (the PostgreSQL column); failures carry no position.
Result<WitnessSet, json::Error> witness_set_from_value(const json::Value& v);
Result<std::vector<Witness>, json::Error> witnesses_from_value(const json::Value& v);
Result<DiversityProof, json::Error> diversity_proof_from_value(const json::Value& v);

// Writers.
json::Value witness_set_to_value(const WitnessSet& set);
// Sets member "witness_set" of the object to the set's value, or to null when there is none.
void witness_set_field_to_value(json::Object& object, const std::optional<WitnessSet>& set);
// Compact text, members in declared order.
std::string witness_set_serialize(const WitnessSet& set);

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::Witness> {
  using T = quarn::quarnnode::Witness;
  static constexpr auto def = json::record<T>(
      "Witness", json::field("witness_id", &T::witness_id), json::field("jurisdiction", &T::jurisdiction),
      json::field("operator", &T::operator_), json::field("software_stack", &T::software_stack),
      json::field("cell_expertise", &T::cell_expertise), json::field("signature", &T::signature));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::DiversityProof> {
  using T = quarn::quarnnode::DiversityProof;
  static constexpr auto def = json::record<T>(
      "DiversityProof", json::field("jurisdictions", &T::jurisdictions),
      json::field("operators_distinct", &T::operators_distinct),
      json::field("software_stacks_distinct", &T::software_stacks_distinct),
      json::field("cell_expertise_floor_met", &T::cell_expertise_floor_met));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::WitnessSet> {
  using T = quarn::quarnnode::WitnessSet;
  static constexpr auto def = json::record<T>("WitnessSet", json::field("witnesses", &T::witnesses),
                                              json::field("diversity_proof", &T::diversity_proof));
};
