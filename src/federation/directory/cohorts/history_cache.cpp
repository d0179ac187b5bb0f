#include "federation/directory/cohorts/history_cache.hpp"

#include <algorithm>

namespace quarn::federation::cohorts {

void KnownEntries::add(std::int64_t version, std::string_view entry, std::string_view snapshot,
                       std::optional<std::string_view> authorization, std::string_view time) {
  rows_.push_back(Row{version, entries_.size(), entry.size(), stored_.size(), time.size(), snapshot.size(),
                      authorization ? authorization->size() : 0, authorization.has_value()});
  entries_.push_back(',');
  entries_.append(entry);
  stored_.append(time);
  stored_.append(snapshot);
  if (authorization) stored_.append(*authorization);
  bytes_ += bytes(rows_.back());
}

void KnownEntries::add(const KnownEntries& from, const Row& row) {
  Row copy = row;
  copy.entry_at = entries_.size();
  copy.stored_at = stored_.size();
  entries_.append(from.entries_, row.entry_at, 1 + row.entry_size);
  stored_.append(from.stored_, row.stored_at, row.time_size + row.snapshot_size + row.authorization_size);
  rows_.push_back(copy);
  bytes_ += bytes(copy);
}

void KnownEntries::reserve(std::size_t rows, std::size_t entry_bytes, std::size_t stored_bytes) {
  rows_.reserve(rows);
  entries_.reserve(entry_bytes);
  stored_.reserve(stored_bytes);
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

// One part holding `rows` (each a part's row), in their order, as copies of their bytes.
struct Pick {
  const KnownEntries* from;
  const KnownEntries::Row* row;
};
std::shared_ptr<const KnownEntries> part_of(const std::vector<Pick>& rows) {
  std::size_t entry_bytes = 0, stored_bytes = 0;
  for (const Pick& p : rows) {
    entry_bytes += 1 + p.row->entry_size;
    stored_bytes += p.row->time_size + p.row->snapshot_size + p.row->authorization_size;
  }
  auto part = std::make_shared<KnownEntries>();
  part->reserve(rows.size(), entry_bytes, stored_bytes);
  for (const Pick& p : rows) part->add(*p.from, *p.row);
  return part;
}

void add_part(KnownGroup& group, std::shared_ptr<const KnownEntries> part) {
  group.rows += part->rows().size();
  for (const auto& row : part->rows()) group.entry_bytes += row.entry_size;
  group.bytes += part->bytes();
  group.parts.push_back(std::move(part));
}

// Whether `fresh` (sorted, one row per version) adds only versions above every known one.
bool adds_above(const KnownGroup& known, const KnownEntries& fresh) {
  return !known.parts.empty() && known.parts.back()->rows().back().version < fresh.rows().front().version;
}

// The group with `fresh` added above its known versions, as many of them as the budget holds.
// The new part is joined with the part before it while it holds at least half as much, so the
// group keeps few parts and each entry is copied again a few times at most as the group grows.
KnownGroup added_above(const KnownGroup& known, const KnownEntries& fresh, std::size_t budget) {
  KnownGroup group = known;
  std::vector<Pick> picks;
  std::size_t bytes = group.bytes;
  for (const auto& row : fresh.rows()) {
    bytes += KnownEntries::bytes(row);
    if (bytes > budget) break;
    picks.push_back({&fresh, &row});
  }
  if (picks.empty()) return group;
  std::shared_ptr<const KnownEntries> part = part_of(picks);
  while (!group.parts.empty() && 2 * part->bytes() >= group.parts.back()->bytes()) {
    const KnownEntries& before = *group.parts.back();
    picks.clear();
    for (const auto& row : before.rows()) picks.push_back({&before, &row});
    for (const auto& row : part->rows()) picks.push_back({part.get(), &row});
    auto joined = part_of(picks);
    group.rows -= before.rows().size();
    for (const auto& row : before.rows()) group.entry_bytes -= row.entry_size;
    group.bytes -= before.bytes();
    group.parts.pop_back();
    part = std::move(joined);
  }
  add_part(group, std::move(part));
  return group;
}

// The group's known entries and `fresh` merged by version in one part (a fresh entry replaces a
// known one of its version), the first of them as many as the budget holds.
KnownGroup merged(const KnownGroup* known, const KnownEntries& fresh, std::size_t key_bytes, std::size_t budget) {
  std::vector<Pick> k;
  if (known) {
    k.reserve(known->rows);
    for (const auto& part : known->parts)
      for (const auto& row : part->rows()) k.push_back({part.get(), &row});
  }
  const auto& f = fresh.rows();
  std::vector<Pick> picks;
  picks.reserve(k.size() + f.size());
  std::size_t bytes = key_bytes;
  std::size_t i = 0, j = 0;
  while (i < k.size() || j < f.size()) {
    Pick pick;
    if (j == f.size() || (i < k.size() && k[i].row->version < f[j].version)) {
      pick = k[i++];
    } else {
      if (i < k.size() && k[i].row->version == f[j].version) ++i;
      pick = {&fresh, &f[j++]};
    }
    bytes += KnownEntries::bytes(*pick.row);
    if (bytes > budget) break;
    picks.push_back(pick);
  }
  KnownGroup group;
  group.bytes = key_bytes;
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
                                                      ? added_above(*known, fresh, kBudgetBytes)
                                                      : merged(known.get(), fresh, key.size(), kBudgetBytes));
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

}  // namespace quarn::federation::cohorts
