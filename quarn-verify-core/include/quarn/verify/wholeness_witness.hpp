// Wholeness witnesses: a peer's signed claim about its own log at one epoch (the claim namespaces,
// the Merkle root over their leaves, the leaf count, the instant of observation).
//
// A witness is signed over a binary, length-prefixed, big-endian, domain-separated preimage, never
// over JSON, so that producers in any language agree on the bytes without a canonical form. Nodes
// keep the last few witnesses of every peer and compare them: two roots for the same peer, epoch
// and namespace set are an equivocation.
//
// Everything here is a pure function of its arguments; any thread, no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

namespace quarn::verify {

using WitnessRoot = std::array<std::uint8_t, 32>;

inline constexpr std::uint16_t kWitnessVersion = 1;
// Witnesses kept per peer in the corpus; a fixed number of the system.
inline constexpr std::int64_t kWitnessRetention = 8;

struct WholenessWitness {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  WitnessRoot merkle_root{};
  std::uint32_t leaf_count = 0;
  std::vector<std::string> claim_namespaces;  // producer's order, duplicates and case unchanged
  std::uint64_t observed_at_unix_ms = 0;
  std::uint16_t witness_version = kWitnessVersion;
  bool operator==(const WholenessWitness&) const = default;
};

// An admitted witness as stored: the root as lower-case hex, the signature texts as received.
struct WholenessWitnessRow {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  std::string merkle_root;
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = kWitnessVersion;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
  bool operator==(const WholenessWitnessRow&) const = default;
};

// The signed bytes: "WW-PREIMAGE-v1\0\0", peer_id, epoch, root, leaf count, namespace count, the
// namespaces sorted bytewise (duplicates kept), observed_at, version.
std::string wholeness_witness_preimage(const WholenessWitness& w);

// The root over a list of leaf texts: sorted bytewise, SHA-256 leaves, SHA-256(left || right)
// levels with an odd last node paired with itself, no prefix bytes. No leaves: SHA-256("WW-v1-empty").
WitnessRoot wholeness_merkle_root(std::vector<std::string> leaves);

// The hybrid check over a message: Ed25519 (strict) first, then ML-DSA-65 over message || the 64
// Ed25519 signature bytes.
enum class BoundHybridOutcome : std::uint8_t { BothVerified, ClassicalOnly, ClassicalFailed, MalformedKey };
BoundHybridOutcome verify_bound_hybrid(crypto::ByteView message, crypto::ByteView ed25519_sig,
                                       std::optional<crypto::ByteView> ml_dsa_65_sig, crypto::ByteView ed25519_pub,
                                       crypto::ByteView ml_dsa_65_pub);

// The library's admission: namespace rule, hybrid signature, then the root over disclosed leaves.
struct WitnessAdmission {
  enum class Kind : std::uint8_t { Admitted, ClassicalFailed, ClassicalOnly, MalformedKey, Reason };
  Kind kind = Kind::Admitted;
  std::string reason;  // "ww_namespace", "ww_root_mismatch", "ww_leaf_count" for Kind::Reason
};
WitnessAdmission admit_wholeness_witness(const WholenessWitness& w, std::string_view preimage,
                                         crypto::ByteView ed25519_sig, std::optional<crypto::ByteView> ml_dsa_65_sig,
                                         crypto::ByteView ed25519_pub, crypto::ByteView ml_dsa_65_pub,
                                         const std::optional<std::vector<std::string>>& disclosed_leaves);

// The engine's gate: every witness passes it before it is stored. Keys are the caller's; nothing
// is looked up.
Result<WholenessWitnessRow, errors::WitnessAdmitError> verify_wholeness_witness_signature(
    const WholenessWitness& w, std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    std::string_view pqc_key_id, std::string_view ed25519_pubkey_b64,
    std::optional<std::string_view> ml_dsa_65_pubkey_b64,
    const std::optional<std::vector<std::string>>& disclosed_leaves);

struct WitnessEquivocation {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::vector<std::string> claim_namespaces;  // sorted bytewise, duplicates removed
  WitnessRoot root_a{};                       // root_a < root_b
  WitnessRoot root_b{};
  bool operator==(const WitnessEquivocation&) const = default;
};

struct WitnessVerdict {
  enum class Kind : std::uint8_t { Consistent, Divergent, Equivocation };
  Kind kind = Kind::Consistent;
  std::vector<WitnessEquivocation> equivocations;  // Kind::Equivocation only, in comparison order
  bool operator==(const WitnessVerdict&) const = default;
};

WitnessVerdict classify_wholeness_witnesses(const std::vector<WholenessWitness>& witnesses);

// Stored rows back to witnesses (signatures dropped) and compared; a root that is not 64 hex
// digits fails the whole call with MalformedRoot.
Result<WitnessVerdict, errors::WitnessAdmitError> witness_rows_to_records(const std::vector<WholenessWitnessRow>& rows);

// The hard case reporting one equivocation. The id is derived from the equivocation alone, so
// finding it again records nothing new.
struct WitnessHardCase {
  std::string event_id;
  std::string kind;
  std::optional<std::string> target_key_id;
  std::optional<std::string> subject_key_id;
  json::Value detail;
  json::Timestamp emitted_at;
};
WitnessHardCase witness_equivocation_hard_case(const WitnessEquivocation& e, json::Timestamp detected_at);

}  // namespace quarn::verify
