// The checks of fountain content and aggregation tiers. Pure: no storage, no clock, no logging.
//
//   verify_fountain_admission   the gate every content unit passes before anything of it is written
//   check_against_held          offered symbols against the manifests already held for the content id
//   build_fountain_read         re-authentication of read symbols and the full / partial / envelope-only state
//   verify_aggregation_meta     the composite's AGG-META-v1 hybrid signature and member commitment
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fountain/records.hpp"

namespace quarn::fountain {

using errors::AggregationMetaError;
using errors::FountainManifestError;

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string symbol_sha256_hex(std::span<const std::uint8_t> bytes);

// The canonical JSON the producer signs: the ten signed members of the manifest, keys sorted,
// ASCII-only, the envelope's numbers as the producer wrote them.
std::string fountain_manifest_signing_bytes(const FountainManifestV1& m);

// Checks, in order: the envelope's Ed25519 key, the version, a post-quantum signature present, the
// hybrid signature (Strict), the hash list's length (summed in 64 bits), then each symbol in the
// given order (content id, id range, repeats, SHA-256 against the signed hash). The answer is the
// computed hash of each offered symbol, in the given order, for the checks that follow.
Result<std::vector<std::string>, FountainManifestError> verify_fountain_admission(
    const FountainManifestV1& manifest, const std::vector<FountainSymbolV1>& symbols);

// Symbols are keyed by content id alone, so every manifest already held for that content id must
// authenticate each offered symbol too: its id inside that manifest's hash list and an equal hash.
// Otherwise the offered symbols would replace held ones that the held manifests can no longer
// verify. `computed` is the answer of verify_fountain_admission.
std::optional<FountainManifestError> check_against_held(const std::vector<std::vector<std::string>>& held_hash_lists,
                                                        const std::vector<FountainSymbolV1>& symbols,
                                                        const std::vector<std::string>& computed);

// Symbols in ascending symbol_id order. The first symbol without a signed hash, or whose bytes do
// not hash to it, fails the whole read (fountain integrity); otherwise the state by count.
Result<FountainContentRead, StoreError> build_fountain_read(FountainManifestV1 manifest,
                                                            std::vector<FountainSymbolV1> symbols);

// Two hex digits a byte, either case, exactly 32 bytes.
Result<std::array<std::uint8_t, 32>, AggregationMetaError> decode_member_commitment(std::string_view hex);

// The AGG-META-v1 bytes the aggregator signs (76 bytes plus the four texts).
std::string aggregation_meta_canonical_bytes(const AggregationMetaVerifyInputsV1& inputs,
                                             const std::array<std::uint8_t, 32>& commitment);

// The commitment binding, the envelope's keys, the Base64 inputs, the commitment's decoding, then the
// bound hybrid signature over AGG-META-v1 by the composite manifest's keys.
std::optional<AggregationMetaError> verify_aggregation_meta(const AggregationMetaV1& meta,
                                                            const FountainManifestV1& manifest);

}  // namespace quarn::fountain
