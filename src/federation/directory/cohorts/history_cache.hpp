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

// One written entry and the stored texts it was written from, kept in one buffer in the order a
// page read again uses them: the entry with the separator that precedes it on a page
// (`,{"cohort":...,"is_current":false}`), then the snapshot, the time and the authorization. A
// page compares a row with it and copies its entry reading one run of memory.
class KnownEntry {
 public:
  // `time` is the stored time as the dialect reads it (text, or the value's bytes); `entry` has no
  // separator.
  KnownEntry(std::int64_t version, std::string_view entry, std::string_view snapshot,
             std::optional<std::string_view> authorization, std::string_view time)
      : version(version),
        entry_size_(entry.size()),
        snapshot_size_(snapshot.size()),
        time_size_(time.size()),
        authorization_size_(authorization ? authorization->size() : 0),
        authorized_(authorization.has_value()) {
    text_.reserve(1 + entry.size() + snapshot.size() + time.size() + authorization_size_);
    text_.push_back(',');
    text_.append(entry);
    text_.append(snapshot);
    text_.append(time);
    if (authorization) text_.append(*authorization);
  }

  const std::int64_t version;

  // The entry, and the entry preceded by its separator.
  std::string_view entry() const { return std::string_view(text_).substr(1, entry_size_); }
  std::string_view separated_entry() const { return std::string_view(text_).substr(0, 1 + entry_size_); }

  // Whether a row read as these columns is the row this entry was written from: every length
  // first, then every byte.
  bool same_row(std::int64_t v, std::string_view s, std::optional<std::string_view> a, std::string_view t) const {
    if (v != version || s.size() != snapshot_size_ || t.size() != time_size_ || a.has_value() != authorized_ ||
        (a && a->size() != authorization_size_)) {
      return false;
    }
    const char* at = text_.data() + 1 + entry_size_;
    return same_bytes(at + snapshot_size_, t) && same_bytes(at, s) &&
           (!a || same_bytes(at + snapshot_size_ + time_size_, *a));
  }
  // The whole buffer, for a page to fetch it into the cache before it is compared.
  std::string_view text() const { return text_; }
  std::size_t bytes() const { return sizeof(KnownEntry) + text_.size(); }

 private:
  static bool same_bytes(const char* known, std::string_view read) {
    return read.empty() || std::memcmp(known, read.data(), read.size()) == 0;
  }

  std::string text_;
  std::size_t entry_size_, snapshot_size_, time_size_, authorization_size_;
  bool authorized_;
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
