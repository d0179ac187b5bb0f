// The attesting keys of recent federation-tier writes, as those writes read them. A hint, never an
// answer: a write that uses one stores its row only in a statement that checks the stored key still
// matches it in every column the checks read (identity type, public keys, validity window) and has
// no revocation in effect, and reads and checks everything again when that statement stores nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "federation/records/key_record.hpp"

namespace quarn::federation {

class AttesterKeyHints {
 public:
  std::shared_ptr<const KeyRecord> find(std::string_view key_id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hints_.find(std::string(key_id));
    if (it == hints_.end()) return nullptr;
    return it->second;
  }

  void remember(const KeyRecord& key) {
    auto hint = std::make_shared<const KeyRecord>(key);
    std::lock_guard<std::mutex> lock(mu_);
    // A handful of keys write most attestations; a full table is simply started again.
    if (hints_.size() >= kMaxHints && !hints_.contains(key.key_id)) hints_.clear();
    hints_.insert_or_assign(key.key_id, std::move(hint));
  }

  void forget(std::string_view key_id) {
    std::lock_guard<std::mutex> lock(mu_);
    hints_.erase(std::string(key_id));
  }

 private:
  static constexpr std::size_t kMaxHints = 256;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const KeyRecord>> hints_;
};

}  // namespace quarn::federation
