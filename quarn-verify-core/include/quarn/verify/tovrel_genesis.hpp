// Group (family or community) membership changes: a roster changes only with the consent of the
// roster it has now. The builder writes the envelope the current members cosign (over its JCS
// bytes); the check enforces distinct key ids, strict-majority quorums, one seat per key, that an
// entrenched protocol stays entrenched, the anti-replay binding to the prior roster, and the hybrid
// quorum of the prior roster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "quarn/verify/threshold.hpp"
#include "util/result.hpp"

namespace quarn::verify {

class GenesisError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,
    DuplicateKeyId,
    SharedPublicKey,
    QuorumNotMet,
    QuorumRejected,
    Canonicalize,
    NoPinnedEntry,
    NotStrictMajority,
  };
  static GenesisError malformed(std::string t) { return text(Kind::Malformed, std::move(t)); }
  static GenesisError duplicate_key_id(std::string key_id) { return text(Kind::DuplicateKeyId, std::move(key_id)); }
  static GenesisError shared_public_key(std::string member_id) { return text(Kind::SharedPublicKey, std::move(member_id)); }
  static GenesisError quorum_not_met(std::uint64_t valid, std::uint64_t needed);
  static GenesisError quorum_rejected(std::string t) { return text(Kind::QuorumRejected, std::move(t)); }
  static GenesisError canonicalize(std::string t) { return text(Kind::Canonicalize, std::move(t)); }
  static GenesisError no_pinned_entry(std::string key_id) { return text(Kind::NoPinnedEntry, std::move(key_id)); }
  static GenesisError not_strict_majority(std::uint64_t m, std::uint64_t count);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return text_; }
  std::string display() const;

 private:
  static GenesisError text(Kind k, std::string t) {
    GenesisError e;
    e.kind_ = k;
    e.text_ = std::move(t);
    return e;
  }
  Kind kind_ = Kind::Malformed;
  std::string text_;
  std::uint64_t a_ = 0, b_ = 0;
};

// The envelope for a proposed roster. Never fails; a basis it cannot read gives the defaults.
json::Value build_membership_change(const json::Value& basis, const std::vector<std::string>& new_member_key_ids,
                                    ThresholdRole role, bool entrenched,
                                    std::optional<std::string_view> consensus_protocol);

// Whether the cosigned envelope is authorized by the basis (the group as it is now).
Result<void, GenesisError> verify_membership_change(const json::Value& basis, const json::Value& envelope,
                                                    const std::vector<ThresholdSignature>& signatures,
                                                    const std::vector<ThresholdMember>& directory);

}  // namespace quarn::verify
