#include "federation/directory/cohorts/history_cache.hpp"

#include <algorithm>

namespace quarn::federation::cohorts {

char* KnownEntries::Blocks::room(std::size_t n) {
  if (list.empty() || list.back().size - list.back().used < n) {
    // Blocks as large as the bytes still to come (when known) up to the bound, or growing from
    // small ones to it: a group of a few entries holds about what they need.
    const std::size_t last = list.empty() ? 0 : list.back().size;
    const std::size_t wanted = planned > 0 ? planned : std::max<std::size_t>(4096, 2 * last);
    const std::size_t size = std::max(n, std::min(kBlockBytes, wanted));
    list.push_back(Block{std::make_unique_for_overwrite<char[]>(size), 0, size});
  }
  Block& block = list.back();
  char* at = block.bytes.get() + block.used;
  block.used += n;
  planned -= std::min(planned, n);
  return at;
}

void KnownEntries::add(std::int64_t version, std::string_view entry, std::string_view snapshot,
                       std::optional<std::string_view> authorization, std::string_view time) {
  const std::size_t a = authorization ? authorization->size() : 0;
  char* e = entries_.room(1 + entry.size());
  e[0] = ',';
  std::memcpy(e + 1, entry.data(), entry.size());
  char* t = stored_.room(time.size() + snapshot.size() + a);
  // (An empty view may have no bytes to copy from.)
  if (!time.empty()) std::memcpy(t, time.data(), time.size());
  if (!snapshot.empty()) std::memcpy(t + time.size(), snapshot.data(), snapshot.size());
  if (a > 0) std::memcpy(t + time.size() + snapshot.size(), authorization->data(), a);
  rows_.push_back(Row{version, e, entry.size(), t, time.size(), snapshot.size(), a,
                      static_cast<std::uint32_t>(entries_.list.size() - 1), authorization.has_value()});
  bytes_ += bytes(rows_.back());
}

void KnownEntries::add(const Row& row) {
  const std::size_t stored = row.time_size + row.snapshot_size + row.authorization_size;
  Row copy = row;
  copy.entry = entries_.room(1 + row.entry_size);
  std::memcpy(const_cast<char*>(copy.entry), row.entry, 1 + row.entry_size);
  copy.stored = stored_.room(stored);
  if (stored > 0) std::memcpy(const_cast<char*>(copy.stored), row.stored, stored);
  copy.entry_block = static_cast<std::uint32_t>(entries_.list.size() - 1);
  rows_.push_back(copy);
  bytes_ += bytes(copy);
}

void KnownEntries::reserve(std::size_t rows, std::size_t entry_bytes, std::size_t stored_bytes) {
  rows_.reserve(rows);
  entries_.planned = entry_bytes;
  stored_.planned = stored_bytes;
}

void KnownEntries::sort_by_version() {
  std::ranges::stable_sort(rows_, {}, &Row::version);
  // Of the rows of one version, the last one added stays (the earlier ones' bytes are left unused).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i + 1 < rows_.size() && rows_[i + 1].version == rows_[i].version) {
      bytes_ -= bytes(rows_[i]);
      continue;
    }
    rows_[kept++] = rows_[i];
  }
  rows_.resize(kept);
}

namespace {

using Row = KnownEntries::Row;

// One part holding copies of `rows`, in their order.
std::shared_ptr<const KnownEntries> part_of(const std::vector<const Row*>& rows) {
  std::size_t entry_bytes = 0, stored_bytes = 0;
  for (const Row* row : rows) {
    entry_bytes += 1 + row->entry_size;
    stored_bytes += row->time_size + row->snapshot_size + row->authorization_size;
  }
  auto part = std::make_shared<KnownEntries>();
  part->reserve(rows.size(), entry_bytes, stored_bytes);
  for (const Row* row : rows) part->add(*row);
  return part;
}

void add_part(KnownGroup& group, std::shared_ptr<const KnownEntries> part) {
  group.rows += part->rows().size();
  for (const Row& row : part->rows()) group.entry_bytes += row.entry_size;
  group.bytes += part->bytes();
  group.parts.push_back(std::move(part));
}

// Whether `fresh` (sorted, one row per version) adds only versions above every known one.
bool adds_above(const KnownGroup& known, const KnownEntries& fresh) {
  return !known.parts.empty() && known.parts.back()->rows().back().version < fresh.rows().front().version;
}

// `fresh` (sorted, one row per version) as a part holding at most `room` bytes: taken as it is
// when it fits, its first rows copied otherwise (none when not even one fits).
std::shared_ptr<const KnownEntries> part_within(KnownEntries&& fresh, std::size_t room) {
  if (fresh.bytes() <= room) return std::make_shared<const KnownEntries>(std::move(fresh));
  std::vector<const Row*> picks;
  std::size_t bytes = 0;
  for (const Row& row : fresh.rows()) {
    bytes += KnownEntries::bytes(row);
    if (bytes > room) break;
    picks.push_back(&row);
  }
  return picks.empty() ? nullptr : part_of(picks);
}

// The group with `fresh` added above its known versions, as many of them as the budget holds.
// The new part is joined with the part before it while it holds at least half as much, so the
// group keeps few parts and each entry is copied again a few times at most as the group grows.
KnownGroup added_above(const KnownGroup& known, KnownEntries&& fresh, std::size_t budget) {
  KnownGroup group = known;
  std::shared_ptr<const KnownEntries> part =
      part_within(std::move(fresh), budget > group.bytes ? budget - group.bytes : 0);
  if (!part) return group;
  std::vector<const Row*> picks;
  while (!group.parts.empty() && 2 * part->bytes() >= group.parts.back()->bytes()) {
    const KnownEntries& before = *group.parts.back();
    picks.clear();
    for (const Row& row : before.rows()) picks.push_back(&row);
    for (const Row& row : part->rows()) picks.push_back(&row);
    auto joined = part_of(picks);
    group.rows -= before.rows().size();
    for (const Row& row : before.rows()) group.entry_bytes -= row.entry_size;
    group.bytes -= before.bytes();
    group.parts.pop_back();
    part = std::move(joined);
  }
  add_part(group, std::move(part));
  return group;
}

// The group's known entries and `fresh` merged by version in one part (a fresh entry replaces a
// known one of its version), the first of them as many as the budget holds.
KnownGroup merged(const KnownGroup* known, KnownEntries&& fresh, std::size_t key_bytes, std::size_t budget) {
  KnownGroup group;
  group.bytes = key_bytes;
  if (!known || known->parts.empty()) {
    // Nothing to merge with (a group's first page): the fresh entries are the part.
    if (auto part = part_within(std::move(fresh), budget > key_bytes ? budget - key_bytes : 0)) {
      add_part(group, std::move(part));
    }
    return group;
  }
  std::vector<const Row*> k;
  k.reserve(known->rows);
  for (const auto& part : known->parts)
    for (const Row& row : part->rows()) k.push_back(&row);
  const auto& f = fresh.rows();
  std::vector<const Row*> picks;
  picks.reserve(k.size() + f.size());
  std::size_t bytes = key_bytes;
  std::size_t i = 0, j = 0;
  while (i < k.size() || j < f.size()) {
    const Row* pick;
    if (j == f.size() || (i < k.size() && k[i]->version < f[j].version)) {
      pick = k[i++];
    } else {
      if (i < k.size() && k[i]->version == f[j].version) ++i;
      pick = &f[j++];
    }
    bytes += KnownEntries::bytes(*pick);
    if (bytes > budget) break;
    picks.push_back(pick);
  }
  if (!picks.empty()) add_part(group, part_of(picks));
  return group;
}

}  // namespace

std::string HistoryEntryCache::group_key(CohortKind cohort, std::string_view key_id) {
  std::string key;
  key.reserve(key_id.size() + 1);
  key.push_back(static_cast<char>('0' + static_cast<int>(cohort)));
  key.append(key_id);
  return key;
}

std::shared_ptr<const KnownGroup> HistoryEntryCache::find(CohortKind cohort, std::string_view key_id) const {
  const std::string key = group_key(cohort, key_id);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : it->second;
}

void HistoryEntryCache::remember(CohortKind cohort, std::string_view key_id, KnownEntries fresh) {
  if (fresh.rows().empty()) return;
  fresh.sort_by_version();
  std::string key = group_key(cohort, key_id);
  // The new entries are copied without holding the lock: pages of other groups, and pages of this
  // one starting meanwhile, find the known entries as they were.
  const std::shared_ptr<const KnownGroup> known = find(cohort, key_id);
  auto group = std::make_shared<const KnownGroup>(known && adds_above(*known, fresh)
                                                      ? added_above(*known, std::move(fresh), kBudgetBytes)
                                                      : merged(known.get(), std::move(fresh), key.size(), kBudgetBytes));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = groups_.find(key);
  if (it != groups_.end()) {
    // The group as it is now (another page may have replaced it since it was looked up).
    bytes_ -= it->second->bytes;
    groups_.erase(it);
  }
  if (bytes_ + group->bytes > kBudgetBytes) {
    // Starting again empty keeps the bound without tracking which group was read last.
    groups_.clear();
    bytes_ = 0;
  }
  bytes_ += group->bytes;
  groups_.emplace(std::move(key), std::move(group));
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

std::optional<std::string> UnchangedPages::find(CohortKind cohort, std::string_view key_id, Stamp stamp) const {
  const std::string key = HistoryEntryCache::group_key(cohort, key_id);
  std::lock_guard<std::mutex> lock(mu_);
  if (!(stamp == stamp_)) return std::nullopt;
  auto it = pages_.find(key);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

void UnchangedPages::remember(CohortKind cohort, std::string_view key_id, Stamp stamp, const std::string& page) {
  std::string key = HistoryEntryCache::group_key(cohort, key_id);
  std::lock_guard<std::mutex> lock(mu_);
  if (!(stamp == stamp_)) {
    // Every group was read under the old stamp.
    pages_.clear();
    bytes_ = 0;
    stamp_ = stamp;
  }
  const std::size_t size = key.size() + page.size();
  auto it = pages_.find(key);
  if (it == pages_.end()) {
    // Read once under the stamp: only its key is counted.
    if (bytes_ + key.size() > kBudgetBytes) {
      pages_.clear();
      bytes_ = 0;
    }
    bytes_ += key.size();
    pages_.emplace(std::move(key), std::nullopt);
    return;
  }
  if (it->second || size > kBudgetBytes) return;
  if (bytes_ - key.size() + size > kBudgetBytes) {
    pages_.clear();
    bytes_ = size;
    pages_.emplace(std::move(key), page);
    return;
  }
  bytes_ += page.size();
  it->second = page;
}

}  // namespace quarn::federation::cohorts
