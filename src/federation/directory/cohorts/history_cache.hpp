// The history page's entries of superseded versions, kept by the directory so a page read again
// copies each entry it wrote before instead of reordering its snapshot's members again. A stored
// version is not rewritten by the engine, but nothing here relies on that: an entry is used only for
// a row read with exactly the version, snapshot, authorization and time it was written from, so a
// row changed by anyone since is written afresh (and fails the page afresh when it does not read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "federation/records/trust.hpp"

namespace quarn::federation::cohorts {

// One written entry and the stored texts it was written from.
struct KnownEntry {
  std::int64_t version = 0;
  std::string snapshot;
  std::optional<std::string> authorization;
  std::string time;   // the stored time as the dialect reads it (text, or the value's bytes)
  std::string entry;  // `{"cohort":...,"is_current":false}`, no separator

  // Whether a row read as these columns is the row this entry was written from.
  bool same_row(std::int64_t v, std::string_view s, std::optional<std::string_view> a, std::string_view t) const {
    return v == version && s == snapshot && t == time &&
           (a ? authorization && *a == *authorization : !authorization);
  }
  std::size_t bytes() const {
    return sizeof(KnownEntry) + snapshot.size() + (authorization ? authorization->size() : 0) + time.size() +
           entry.size();
  }
};

// The bytes of a time value, as a row's time is compared when the dialect reads it as a value.
inline std::string time_bytes(Timestamp t) {
  std::string out(sizeof t.seconds + sizeof t.nanos, '\0');
  std::memcpy(out.data(), &t.seconds, sizeof t.seconds);
  std::memcpy(out.data() + sizeof t.seconds, &t.nanos, sizeof t.nanos);
  return out;
}

// A group's known entries, by ascending version (one per version), and the size of their texts.
struct KnownEntries {
  std::vector<std::shared_ptr<const KnownEntry>> rows;
  std::size_t entry_bytes = 0;
};

// The live entry a page wrote last for a group and the live row it was written from, as the
// dialect's bytes of its columns.
struct KnownLive {
  std::string row;
  std::uint32_t version = 0;
  std::string entry;  // `{"cohort":...,"is_current":true}`
};

// Shared by every page a directory writes (pages of one group may be written at once on
// PostgreSQL): a group's entries are replaced whole, never changed in place, so a page reads the
// list it found at its start without holding the lock.
class HistoryEntryCache {
 public:
  // The group's known entries (none when it has none).
  std::shared_ptr<const KnownEntries> find(CohortKind cohort, std::string_view key_id) const;
  // Adds entries written by a page to the group's (an entry of a version already known replaces
  // it). Within a budget of memory: past it the cache starts again empty, and a group larger than
  // the whole budget keeps only its first entries.
  void remember(CohortKind cohort, std::string_view key_id, std::vector<std::shared_ptr<const KnownEntry>> fresh);

  // The group's live entry written last, or none.
  std::shared_ptr<const KnownLive> find_live(CohortKind cohort, std::string_view key_id) const;
  void remember_live(CohortKind cohort, std::string_view key_id, std::shared_ptr<const KnownLive> live);

  static constexpr std::size_t kBudgetBytes = std::size_t{16} << 20;
  static constexpr std::size_t kLiveBudgetBytes = std::size_t{4} << 20;

 private:
  static std::string group_key(CohortKind cohort, std::string_view key_id);

  struct Group {
    std::shared_ptr<const KnownEntries> entries;
    std::size_t bytes = 0;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Group> groups_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const KnownLive>> live_;
  std::size_t live_bytes_ = 0;
};

}  // namespace quarn::federation::cohorts
