// HybridSignature: a classical and a post-quantum signature carried together, and its JSON form.
//
// JSON: {"crypto_kind":[4 integers],"classical":{"algorithm":"Ed25519","signature":[...],
// "public_key":[...]},"pqc":{...},"mode":"HybridRequired"}; byte strings are arrays of integers
// 0-255, algorithms and mode by variant name. The readers accept each record also as an array of its
// values in declared order, skip unknown members, and refuse repeated or missing ones.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/keyring/algorithms.hpp"

namespace quarn::keyring {

using CryptoKind = std::array<std::uint8_t, 4>;

// The algorithm travels beside the bytes because neither byte string says which scheme made it.
// The struct itself does not tie lengths to the algorithm, so a reader of the fields cannot assume
// that they fit.
struct TaggedClassicalSignature {
  ClassicalAlgorithm algorithm = ClassicalAlgorithm::Ed25519;
  crypto::Bytes signature;
  crypto::Bytes public_key;
  bool operator==(const TaggedClassicalSignature&) const = default;
};

// Same shape as the classical half but a type of its own, so the two halves cannot be swapped by
// mistake when a HybridSignature is filled.
struct TaggedPqcSignature {
  PqcAlgorithm algorithm = PqcAlgorithm::MlDsa65;
  crypto::Bytes signature;
  crypto::Bytes public_key;
  bool operator==(const TaggedPqcSignature&) const = default;
};

// Both halves are plain members, not optional ones, so each is present whatever the mode says. A
// default-constructed value has four zero bytes as its kind, empty signatures and the mode
// HybridRequired. Equality compares all of it, public keys and mode included.
struct HybridSignature {
  CryptoKind crypto_kind{};
  TaggedClassicalSignature classical;
  TaggedPqcSignature pqc;
  SignatureMode mode = SignatureMode::HybridRequired;
  bool operator==(const HybridSignature&) const = default;
};

// The four bytes of a crypto kind written as ASCII ("QRN1").
CryptoKind crypto_kind_from_text(std::string_view four_ascii);

// The kind is written as numbers, not as text: "QRN1" becomes [81,82,78,49].
std::string hybrid_signature_serialize(const HybridSignature& sig);
// Bad input comes back as a json::Error in the result, so callers must test it before using the
// value.
quarn::Result<HybridSignature, json::Error> deserialize_stream_hybrid_signature(std::string_view text);
quarn::Result<TaggedClassicalSignature, json::Error> tagged_classical_signature_from_json(std::string_view text);
quarn::Result<TaggedPqcSignature, json::Error> tagged_pqc_signature_from_json(std::string_view text);
quarn::Result<SignatureMode, json::Error> signature_mode_from_json(std::string_view text);

}  // namespace quarn::keyring

// The specialisations stand outside quarn::keyring because C++ allows them only in a namespace
// that encloses the template. They must also be visible before the first use of Describe for these
// types, which is why they share the header with the structs.
template <>
struct quarn::json::Describe<quarn::keyring::ClassicalAlgorithm> {
  using E = quarn::keyring::ClassicalAlgorithm;
  static constexpr auto def = quarn::json::string_enum<E>(
      "ClassicalAlgorithm", quarn::json::wire("EcdsaP256", E::EcdsaP256), quarn::json::wire("Ed25519", E::Ed25519),
      quarn::json::wire("EcdsaP384", E::EcdsaP384));
};

template <>
struct quarn::json::Describe<quarn::keyring::PqcAlgorithm> {
  using E = quarn::keyring::PqcAlgorithm;
  // JSON carries these strings and not the enum's numbers: SlhDsaSha2_128s is written by name,
  // never as 10. Renaming a string breaks stored signatures, and a new enumerator needs an entry
  // here to have a JSON form.
  static constexpr auto def = quarn::json::string_enum<E>(
      "PqcAlgorithm", quarn::json::wire("MlDsa44", E::MlDsa44), quarn::json::wire("MlDsa65", E::MlDsa65),
      quarn::json::wire("MlDsa87", E::MlDsa87), quarn::json::wire("SlhDsaSha2_128s", E::SlhDsaSha2_128s),
      quarn::json::wire("SlhDsaSha2_256s", E::SlhDsaSha2_256s));
};

template <>
struct quarn::json::Describe<quarn::keyring::SignatureMode> {
  using E = quarn::keyring::SignatureMode;
  static constexpr auto def = quarn::json::string_enum<E>(
      "SignatureMode", quarn::json::wire("ClassicalOnly", E::ClassicalOnly),
      quarn::json::wire("HybridRequired", E::HybridRequired), quarn::json::wire("PqcOnly", E::PqcOnly));
};

template <>
struct quarn::json::Describe<quarn::keyring::TaggedClassicalSignature> {
  using T = quarn::keyring::TaggedClassicalSignature;
  // The order of the fields is part of the format, since the array form is matched by position:
  // algorithm, signature, public_key. Swapping the last two would still compile, as both are byte
  // strings, but would exchange their contents when an array is read.
  static constexpr auto def = quarn::json::record<T>(
      "TaggedClassicalSignature", quarn::json::field("algorithm", &T::algorithm),
      quarn::json::field("signature", &T::signature), quarn::json::field("public_key", &T::public_key));
};

template <>
struct quarn::json::Describe<quarn::keyring::TaggedPqcSignature> {
  using T = quarn::keyring::TaggedPqcSignature;
  static constexpr auto def = quarn::json::record<T>(
      "TaggedPqcSignature", quarn::json::field("algorithm", &T::algorithm),
      quarn::json::field("signature", &T::signature), quarn::json::field("public_key", &T::public_key));
};

template <>
struct quarn::json::Describe<quarn::keyring::HybridSignature> {
  using T = quarn::keyring::HybridSignature;
  // Relies on the descriptions above for the nested records and the mode, so a change to one of
  // them changes this format too.
  static constexpr auto def =
      quarn::json::record<T>("HybridSignature", quarn::json::field("crypto_kind", &T::crypto_kind),
                             quarn::json::field("classical", &T::classical), quarn::json::field("pqc", &T::pqc),
                             quarn::json::field("mode", &T::mode));
};
