// The two-half signature record: a classical signature beside a post-quantum one whose signed
// message is the signed bytes followed by the classical signature bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn/crypto/bytes.hpp"
#include "quarn/keyring/hybrid.hpp"

namespace quarn::verify {

// The hybrid signature record is the key store's; verification reads the same type.
using keyring::ClassicalAlgorithm;
using keyring::PqcAlgorithm;
using keyring::SignatureMode;

std::string_view classical_algorithm_name(ClassicalAlgorithm a);
std::string_view pqc_algorithm_name(PqcAlgorithm a);
std::string_view signature_mode_name(SignatureMode m);
std::optional<ClassicalAlgorithm> classical_algorithm_from_name(std::string_view name);
std::optional<PqcAlgorithm> pqc_algorithm_from_name(std::string_view name);
std::optional<SignatureMode> signature_mode_from_name(std::string_view name);

using keyring::CryptoKind;
using keyring::HybridSignature;
using keyring::TaggedClassicalSignature;
using keyring::TaggedPqcSignature;
inline constexpr CryptoKind kCryptoKindQrn1 = {'Q', 'R', 'N', '1'};

}  // namespace quarn::verify
