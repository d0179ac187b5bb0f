// The public keys of recent revocation signers, as a write last read them. A hint, never an answer:
// a write that uses one checks in its own statement that the stored key still carries exactly these
// public keys, and falls back to reading everything when it does not.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarn::federation {

struct SignerKeyHint {
  std::string ed25519_b64;
  std::optional<std::string> ml_dsa_65_b64;
};

class SignerKeyHints {
 public:
  std::optional<SignerKeyHint> find(std::string_view key_id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hints_.find(std::string(key_id));
    if (it == hints_.end()) return std::nullopt;
    return it->second;
  }

  void remember(std::string key_id, SignerKeyHint hint) {
    std::lock_guard<std::mutex> lock(mu_);
    // A handful of keys sign revocations; a full table is simply started again.
    if (hints_.size() >= kMaxHints && !hints_.contains(key_id)) hints_.clear();
    hints_.insert_or_assign(std::move(key_id), std::move(hint));
  }

 private:
  static constexpr std::size_t kMaxHints = 256;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SignerKeyHint> hints_;
};

}  // namespace quarn::federation
