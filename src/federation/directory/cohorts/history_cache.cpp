#include "federation/directory/cohorts/history_cache.hpp"

#include <algorithm>

namespace quarn::federation::cohorts {

std::string HistoryEntryCache::group_key(CohortKind cohort, std::string_view key_id) {
  std::string key;
  key.reserve(key_id.size() + 1);
  key.push_back(static_cast<char>('0' + static_cast<int>(cohort)));
  key.append(key_id);
  return key;
}

std::shared_ptr<const KnownEntries> HistoryEntryCache::find(CohortKind cohort, std::string_view key_id) const {
  const std::string key = group_key(cohort, key_id);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : it->second.entries;
}

void HistoryEntryCache::remember(CohortKind cohort, std::string_view key_id,
                                 std::vector<std::shared_ptr<const KnownEntry>> fresh) {
  if (fresh.empty()) return;
  const auto by_version = [](const std::shared_ptr<const KnownEntry>& a, const std::shared_ptr<const KnownEntry>& b) {
    return a->version < b->version;
  };
  std::ranges::stable_sort(fresh, by_version);
  std::string key = group_key(cohort, key_id);
  std::lock_guard<std::mutex> lock(mu_);
  Group& group = groups_[key];
  // The merged list: the fresh entries, then the known ones of other versions, by version.
  auto merged = std::make_shared<KnownEntries>();
  static const std::vector<std::shared_ptr<const KnownEntry>> none;
  const auto& known = group.entries ? group.entries->rows : none;
  auto& rows = merged->rows;
  rows.reserve(known.size() + fresh.size());
  std::size_t i = 0, j = 0;
  while (i < known.size() || j < fresh.size()) {
    if (j == fresh.size() || (i < known.size() && known[i]->version < fresh[j]->version)) {
      rows.push_back(known[i++]);
    } else {
      if (i < known.size() && known[i]->version == fresh[j]->version) ++i;
      // A version read twice in one page keeps its last entry.
      while (j + 1 < fresh.size() && fresh[j + 1]->version == fresh[j]->version) ++j;
      rows.push_back(std::move(fresh[j++]));
    }
  }
  std::size_t bytes = key.size();
  std::size_t kept = 0;
  for (; kept < rows.size(); ++kept) {
    const std::size_t next = bytes + rows[kept]->bytes();
    if (next > kBudgetBytes) break;
    bytes = next;
    merged->entry_bytes += rows[kept]->entry().size();
  }
  rows.resize(kept);
  bytes_ -= group.bytes;
  if (bytes_ + bytes > kBudgetBytes) {
    // Starting again empty keeps the bound without tracking which group was read last.
    groups_.clear();
    bytes_ = 0;
  }
  Group& kept_group = groups_[std::move(key)];
  kept_group.entries = std::move(merged);
  kept_group.bytes = bytes;
  bytes_ += bytes;
}

std::shared_ptr<const KnownLive> HistoryEntryCache::find_live(CohortKind cohort, std::string_view key_id) const {
  const std::string key = group_key(cohort, key_id);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = live_.find(key);
  return it == live_.end() ? nullptr : it->second;
}

void HistoryEntryCache::remember_live(CohortKind cohort, std::string_view key_id,
                                      std::shared_ptr<const KnownLive> live) {
  std::string key = group_key(cohort, key_id);
  const auto size = [&key](const KnownLive& l) { return key.size() + l.row.size() + l.entry.size(); };
  if (size(*live) > kLiveBudgetBytes) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = live_.find(key);
  if (it != live_.end()) {
    live_bytes_ -= size(*it->second);
    live_.erase(it);
  }
  if (live_bytes_ + size(*live) > kLiveBudgetBytes) {
    live_.clear();
    live_bytes_ = 0;
  }
  live_bytes_ += size(*live);
  live_.emplace(std::move(key), std::move(live));
}

}  // namespace quarn::federation::cohorts
