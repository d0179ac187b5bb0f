// Copies of what recent writes read of a key, kept by key id. A hint, never an answer: a write that
// uses one checks in its own statement that the stored key still matches the hint, and falls back to
// reading everything when it does not. A handful of keys do most writes, so a full table is simply
// started again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarn::federation {

template <class Hint>
class KeyHints {
 public:
  std::shared_ptr<const Hint> find(std::string_view key_id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hints_.find(key_id);
    if (it == hints_.end()) return nullptr;
    return it->second;
  }

  void remember(std::string key_id, Hint hint) {
    auto kept = std::make_shared<const Hint>(std::move(hint));
    std::lock_guard<std::mutex> lock(mu_);
    if (hints_.size() >= kMaxHints && !hints_.contains(key_id)) hints_.clear();
    hints_.insert_or_assign(std::move(key_id), std::move(kept));
  }

  void forget(std::string_view key_id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = hints_.find(key_id); it != hints_.end()) hints_.erase(it);
  }

 private:
  // Looked up by view, without building a string for each write.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static constexpr std::size_t kMaxHints = 256;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Hint>, ViewHash, std::equal_to<>> hints_;
};

}  // namespace quarn::federation
