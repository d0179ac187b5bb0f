// The algorithm vocabularies of signers and hybrid signatures; the numeric values are the wire codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarn::keyring {

enum class ClassicalAlgorithm : std::uint8_t { EcdsaP256 = 1, Ed25519 = 2, EcdsaP384 = 3 };

enum class PqcAlgorithm : std::uint8_t {
  MlDsa44 = 1,
  MlDsa65 = 2,
  MlDsa87 = 3,
  SlhDsaSha2_128s = 10,
  SlhDsaSha2_256s = 11,
};

enum class SignatureMode : std::uint8_t { ClassicalOnly = 1, HybridRequired = 2, PqcOnly = 3 };

// Variant names ("EcdsaP256", "MlDsa65", "HybridRequired", ...); empty for a value outside the set.
std::string_view name(ClassicalAlgorithm v);
std::string_view name(PqcAlgorithm v);
std::string_view name(SignatureMode v);

}  // namespace quarn::keyring
