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

// The bytes of a time value, as a row's time is compared when the dialect reads it as a value.
inline std::string time_bytes(Timestamp t) {
  std::string out(sizeof t.seconds + sizeof t.nanos, '\0');
  std::memcpy(out.data(), &t.seconds, sizeof t.seconds);
  std::memcpy(out.data() + sizeof t.seconds, &t.nanos, sizeof t.nanos);
  return out;
}

// Written entries of one group and the stored texts each was written from, in the order of the
// rows: the entries one after the other in blocks of memory, each after its separator
// (`,{"cohort":...},{"cohort":...}` as a page holds them), and the stored texts one after the other
// in blocks of their own. A page read again over rows whose entries lie one after the other in a
// block copies them with one append, and its comparisons read the stored texts front to back, which
// the processor fetches ahead of them. Blocks are of a bounded size (a larger row has one of its
// own), so the memory of a group's entries is taken and given back in pieces the allocator keeps
// for reuse, not as mappings of their own whose pages are faulted in afresh each time.
class KnownEntries {
 public:
  struct Row {
    std::int64_t version;
    const char* entry;        // the separator before the entry
    std::size_t entry_size;   // without the separator
    const char* stored;       // the time, then the snapshot, then the authorization
    std::size_t time_size, snapshot_size, authorization_size;
    std::uint32_t entry_block;  // entries of one block lie one after the other
    bool authorized;
  };

  // Adds an entry (without its separator) written from these texts; `time` is the stored time as
  // the dialect reads it (text, or the value's bytes).
  void add(std::int64_t version, std::string_view entry, std::string_view snapshot,
           std::optional<std::string_view> authorization, std::string_view time);
  // Adds a copy of `row` (of any entries).
  void add(const Row& row);
  // Room for the rows about to be added and their bytes: blocks are then sized to them.
  void reserve(std::size_t rows, std::size_t entry_bytes, std::size_t stored_bytes);
  // Orders the rows by version and keeps the last added of each version.
  void sort_by_version();

  // Whether a row read as these columns is the row `row` was written from: every length first,
  // then every byte.
  static bool same_row(const Row& row, std::int64_t v, std::string_view s, std::optional<std::string_view> a,
                       std::string_view t) {
    if (v != row.version || s.size() != row.snapshot_size || t.size() != row.time_size ||
        a.has_value() != row.authorized || (a && a->size() != row.authorization_size)) {
      return false;
    }
    return same_bytes(row.stored, t) && same_bytes(row.stored + row.time_size, s) &&
           (!a || same_bytes(row.stored + row.time_size + row.snapshot_size, *a));
  }

  const std::vector<Row>& rows() const { return rows_; }
  // What the entries hold, as counted against the cache's budget.
  std::size_t bytes() const { return bytes_; }
  static std::size_t bytes(const Row& row) {
    return sizeof(Row) + 1 + row.entry_size + row.time_size + row.snapshot_size + row.authorization_size;
  }

  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

 private:
  static bool same_bytes(const char* known, std::string_view read) {
    return read.empty() || std::memcmp(known, read.data(), read.size()) == 0;
  }

  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0, size = 0;
  };
  struct Blocks {
    std::vector<Block> list;
    std::size_t planned = 0;  // bytes reserved and not yet added
    // Room for `n` more bytes, one after the other.
    char* room(std::size_t n);
  };

  std::vector<Row> rows_;
  Blocks entries_, stored_;
  std::size_t bytes_ = 0;
};

// A group's known entries, one version at most once, in parts: each part's entries by ascending
// version, below the next part's. Entries of versions above the known ones (the versions a
// supersede adds) are added as a part of their own, and parts are joined as they grow, so known
// entries are not copied again each time a page adds one; a page read again over every row copies
// the entries of each block of each part with one append.
struct KnownGroup {
  std::vector<std::shared_ptr<const KnownEntries>> parts;
  std::size_t rows = 0;
  std::size_t entry_bytes = 0;  // the entries without their separators
  std::size_t bytes = 0;        // as counted against the cache's budget, with the group's key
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
  std::shared_ptr<const KnownGroup> find(CohortKind cohort, std::string_view key_id) const;
  // Adds entries written by a page to the group's (an entry of a version already known replaces
  // it). Within a budget of memory: past it the cache starts again empty, and a group larger than
  // the whole budget keeps only its first entries.
  void remember(CohortKind cohort, std::string_view key_id, KnownEntries fresh);

  // The group's live entry written last, or none.
  std::shared_ptr<const KnownLive> find_live(CohortKind cohort, std::string_view key_id) const;
  void remember_live(CohortKind cohort, std::string_view key_id, std::shared_ptr<const KnownLive> live);

  static constexpr std::size_t kBudgetBytes = std::size_t{16} << 20;
  static constexpr std::size_t kLiveBudgetBytes = std::size_t{4} << 20;

  // The key a group is kept under.
  static std::string group_key(CohortKind cohort, std::string_view key_id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const KnownGroup>> groups_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const KnownLive>> live_;
  std::size_t live_bytes_ = 0;
};

// Pages answered while the database they were read from has not changed since. A stamp names one
// state of the database: it must change with every change of the stored rows, whoever makes it (an
// SQLite file's data version, read inside the read transaction that produced the page, together
// with the connection it belongs to). A page is answered again only for the stamp it was read
// under; a new stamp drops every page. A page is kept when it is read a second time under one stamp,
// so while the database keeps changing, reads pay for no copy of their pages.
class UnchangedPages {
 public:
  struct Stamp {
    const void* source = nullptr;
    std::uint64_t version = 0;
    bool operator==(const Stamp&) const = default;
  };

  // A copy of the group's page read under `stamp`, or none.
  std::optional<std::string> find(CohortKind cohort, std::string_view key_id, Stamp stamp) const;
  // The group's page as read under `stamp`: a copy of it is kept when the group was read under the
  // same stamp before, within the budget (past it the pages kept start again empty, and a page
  // larger than the whole budget is not kept).
  void remember(CohortKind cohort, std::string_view key_id, Stamp stamp, const std::string& page);

  static constexpr std::size_t kBudgetBytes = std::size_t{16} << 20;

 private:
  mutable std::mutex mu_;
  Stamp stamp_;
  // The groups read under the stamp, with their pages once kept.
  std::unordered_map<std::string, std::optional<std::string>> pages_;
  std::size_t bytes_ = 0;
};

}  // namespace quarn::federation::cohorts
