// The fountain store's operations, written once over a dialect. Each dialect file (sqlite.cpp,
// postgres.cpp) supplies a `Dialect` with:
//   Session, open(backend)                 the store session of StoreError (SQLite: the connection's
//                                          lock; PostgreSQL: a client of the retrying checkout)
//   kSql...                                the statements
//   decode_manifest / decode_symbol /      one stored row as its raw record (before narrowing)
//   decode_held / decode_aggregation / decode_hashes
//   kOp...                                 the step names that prefix each failure
//   write_scope(s, op_begin, op_commit, fn)  the admission's transaction
//   lock_content(s, content_id)            serialises admissions of one content id (PostgreSQL)
//   admitted_at(write)                     the manifest's admission time parameter(s)
//   kSessionPerEviction                    whether a run of evictions opens a session per content
//   kEvictionReadAhead, read_manifests     how many manifests a run of evictions reads in one
//                                          statement, and that read (answering ReadAheadRow)
// Every statement is its own unit of work except the admission, which writes the manifest, the
// symbols and the aggregation row in one transaction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fountain/records.hpp"
#include "fountain/verify.hpp"

namespace quarn::fountain::bodies {

// What one admission writes: a verified manifest, its symbols with their computed hashes, and for a
// composite its aggregation row.
struct ContentWrite {
  const FountainManifestV1& manifest;
  const std::vector<FountainSymbolV1>& symbols;
  const std::vector<std::string>& computed;  // SHA-256 hex of each symbol, in order
  std::string symbol_hashes;                  // compact JSON
  std::string envelope;                       // compact JSON
  std::string admitted_at;                    // SQLite's stored time
  const AggregationMetaV1* aggregation = nullptr;
  std::int64_t aggregated_at_unix_ms = 0;
};

// A stored content: its narrowed manifest and symbols.
struct StoredContent {
  FountainManifestV1 manifest;
  std::vector<FountainSymbolV1> symbols;
};

// One content to evict.
struct EvictionTarget {
  std::string_view content_id;
  std::string_view corpus_kind;
};

// The step names of one admission: put_fountain_content's or put_aggregated_tier's.
struct WriteOps {
  std::string_view begin, held, manifest, symbols, aggregation, commit;
};

// The manifest of (content id, corpus kind) on an open session, narrowed, or nothing.
template <class D>
Result<std::optional<FountainManifestV1>, StoreError> manifest_on(typename D::Session& s, std::string_view content_id,
                                                                  std::string_view corpus_kind) {
  auto raw = s.one(D::kOpReadManifest, D::kSqlReadManifest, D::decode_manifest, content_id, corpus_kind);
  if (!raw) return fail(std::move(raw.error()));
  if (!*raw) return std::optional<FountainManifestV1>{};
  auto m = narrow_manifest(std::move(**raw));
  if (!m) return fail(std::move(m.error()));
  return std::optional<FountainManifestV1>(std::move(*m));
}

// The stored rows of a content id's symbols, in symbol id order, before narrowing.
template <class D>
Result<std::vector<RawSymbolRow>, StoreError> symbol_rows_on(typename D::Session& s, std::string_view content_id) {
  return s.all(D::kOpReadSymbols, D::kSqlReadSymbols, D::decode_symbol, content_id);
}

inline Result<std::vector<FountainSymbolV1>, StoreError> narrow_symbols(std::vector<RawSymbolRow> raw) {
  std::vector<FountainSymbolV1> symbols;
  symbols.reserve(raw.size());
  for (auto& r : raw) {
    auto s = narrow_symbol(std::move(r));
    if (!s) return fail(std::move(s.error()));
    symbols.push_back(std::move(*s));
  }
  return symbols;
}

template <class D>
Result<std::optional<FountainManifestV1>, StoreError> read_manifest(typename D::Backend& b, std::string_view content_id,
                                                                    std::string_view corpus_kind) {
  auto s = D::open(b, D::kOpReadManifest);
  if (!s) return fail(std::move(s.error()));
  return manifest_on<D>(*s, content_id, corpus_kind);
}

// A content's manifest and then its symbols, both read on one session (one client, or one hold of
// the connection); nothing when the manifest is absent, and then the symbols are not read.
template <class D>
Result<std::optional<StoredContent>, StoreError> read_content(typename D::Backend& b, std::string_view content_id,
                                                              std::string_view corpus_kind) {
  std::optional<FountainManifestV1> manifest;
  std::vector<RawSymbolRow> raw;
  {
    auto s = D::open(b, D::kOpReadManifest);
    if (!s) return fail(std::move(s.error()));
    auto m = manifest_on<D>(*s, content_id, corpus_kind);
    if (!m) return fail(std::move(m.error()));
    if (!*m) return std::optional<StoredContent>{};
    manifest = std::move(*m);
    auto rows = symbol_rows_on<D>(*s, content_id);
    if (!rows) return fail(std::move(rows.error()));
    raw = std::move(*rows);
  }
  auto symbols = narrow_symbols(std::move(raw));
  if (!symbols) return fail(std::move(symbols.error()));
  return std::optional<StoredContent>(StoredContent{std::move(*manifest), std::move(*symbols)});
}

// What an eviction does once its manifest is read: nothing without a manifest, else the delete of
// every symbol (no tier) or of the symbols beyond the tier's keep count. The statement commits by
// itself.
template <class D>
Result<std::uint64_t, StoreError> evict_with(typename D::Session& s, std::string_view content_id,
                                             const std::optional<FountainManifestV1>& manifest,
                                             std::optional<FountainTier> tier) {
  if (!manifest) return std::uint64_t{0};
  if (tier) {
    const FountainManifestV1& m = *manifest;
    // keep is at most 2 * (2^32 - 1): it fits the signed parameter.
    const auto keep = static_cast<std::int64_t>(tier_keep_count(*tier, m.n_source, m.k_repair, m.min_viable_symbols));
    auto r = s.exec(D::kOpEvictTier, D::kSqlEvictTier, content_id, keep);
    if (!r) return fail(std::move(r.error()));
    return static_cast<std::uint64_t>(*r);
  }
  auto r = s.exec(D::kOpHardDelete, D::kSqlHardDelete, content_id);
  if (!r) return fail(std::move(r.error()));
  return static_cast<std::uint64_t>(*r);
}

// One eviction on an open session: the manifest read, then evict_with.
template <class D>
Result<std::uint64_t, StoreError> evict_on(typename D::Session& s, std::string_view content_id,
                                           std::string_view corpus_kind, std::optional<FountainTier> tier) {
  auto manifest = manifest_on<D>(s, content_id, corpus_kind);
  if (!manifest) return fail(std::move(manifest.error()));
  return evict_with<D>(s, content_id, *manifest, tier);
}

// Evicts each target in the order given, each with its own manifest read; the first failure ends
// the run and the evictions before it stay done. A dialect whose kSessionPerEviction is true takes
// its session afresh for each content (other callers may run in between); otherwise one session
// serves them all.
template <class D>
Result<std::uint64_t, StoreError> evict_each(typename D::Backend& b, std::span<const EvictionTarget> targets,
                                             std::optional<FountainTier> tier) {
  std::optional<typename D::Session> shared;
  std::uint64_t total = 0;
  for (const EvictionTarget& t : targets) {
    std::optional<typename D::Session> own;
    typename D::Session* s = nullptr;
    if (D::kSessionPerEviction || !shared) {
      auto opened = D::open(b, D::kOpReadManifest);
      if (!opened) return fail(std::move(opened.error()));
      auto& slot = D::kSessionPerEviction ? own : shared;
      slot.emplace(std::move(*opened));
      s = &*slot;
    } else {
      s = &*shared;
    }
    auto n = evict_on<D>(*s, t.content_id, t.corpus_kind, tier);
    if (!n) return fail(std::move(n.error()));
    total += *n;
  }
  return total;
}

// A manifest read ahead for a run of evictions: the target's position in the run and its stored row,
// or the failure its decoding met (reported only when the run reaches that target).
struct ReadAheadRow {
  std::size_t position;
  Result<RawManifestRow, StoreError> row;
};

// One stretch of a run with its manifests read ahead: one session, one statement reading every
// target's manifest, then the targets in order, each narrowed and evicted as evict_on does. The
// first failure ends the stretch and the evictions before it stay done, as without read-ahead.
// When the read itself fails, the session is given back and the stretch is evicted one by one, so
// the failure reported is the one its target meets. Manifests are never changed or deleted, so one
// read ahead of its delete decides as a read just before it would.
template <class D>
Result<std::uint64_t, StoreError> evict_read_ahead(typename D::Backend& b, std::span<const EvictionTarget> targets,
                                                   std::optional<FountainTier> tier) {
  std::optional<typename D::Session> s;
  {
    auto opened = D::open(b, D::kOpReadManifest);
    if (!opened) return fail(std::move(opened.error()));
    s.emplace(std::move(*opened));
  }
  auto rows = D::read_manifests(*s, targets);
  if (!rows) {
    s.reset();
    return evict_each<D>(b, targets, tier);
  }
  std::vector<ReadAheadRow*> read(targets.size(), nullptr);
  for (ReadAheadRow& r : *rows) {
    if (r.position < read.size()) read[r.position] = &r;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::optional<FountainManifestV1> manifest;
    if (read[i] != nullptr) {
      auto& row = read[i]->row;
      if (!row) return fail(std::move(row.error()));
      auto m = narrow_manifest(std::move(*row));
      if (!m) return fail(std::move(m.error()));
      manifest = std::move(*m);
    }
    auto n = evict_with<D>(*s, targets[i].content_id, manifest, tier);
    if (!n) return fail(std::move(n.error()));
    total += *n;
  }
  return total;
}

// Evicts each (content id, corpus kind) in the order given and answers the rows deleted in total;
// the first failure ends the run and the evictions before it stay done. A dialect whose
// kEvictionReadAhead exceeds 1 reads the manifests of that many targets at a time in one statement
// (on a client server that saves a round trip per target); otherwise each target reads its own.
template <class D>
Result<std::uint64_t, StoreError> evict_contents(typename D::Backend& b, std::span<const EvictionTarget> targets,
                                                 std::optional<FountainTier> tier) {
  if constexpr (D::kEvictionReadAhead > 1) {
    if (targets.size() > 1) {
      std::uint64_t total = 0;
      for (std::size_t start = 0; start < targets.size(); start += D::kEvictionReadAhead) {
        const std::size_t count = std::min<std::size_t>(D::kEvictionReadAhead, targets.size() - start);
        auto n = evict_read_ahead<D>(b, targets.subspan(start, count), tier);
        if (!n) return fail(std::move(n.error()));
        total += *n;
      }
      return total;
    }
  }
  return evict_each<D>(b, targets, tier);
}

template <class D>
Result<std::vector<FountainHeldMeta>, StoreError> list_held(typename D::Backend& b, std::string_view publisher_key_id) {
  std::vector<RawHeldRow> raw;
  {
    auto s = D::open(b, D::kOpListHeld);
    if (!s) return fail(std::move(s.error()));
    auto rows = s->all(D::kOpListHeld, D::kSqlListHeld, D::decode_held, publisher_key_id);
    if (!rows) return fail(std::move(rows.error()));
    raw = std::move(*rows);
  }
  std::vector<FountainHeldMeta> items;
  items.reserve(raw.size());
  for (auto& r : raw) {
    auto item = narrow_held(std::move(r));
    if (!item) return fail(StoreError::backend(std::string(D::kOpListHeld) + ": " + item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

template <class D>
Result<std::optional<AggregationRecordV1>, StoreError> read_aggregation(typename D::Backend& b, std::string_view id) {
  std::optional<RawAggregationRow> raw;
  {
    auto s = D::open(b, D::kOpReadAggregation);
    if (!s) return fail(std::move(s.error()));
    auto row = s->one(D::kOpReadAggregation, D::kSqlReadAggregation, D::decode_aggregation, id);
    if (!row) return fail(std::move(row.error()));
    raw = std::move(*row);
  }
  if (!raw) return std::optional<AggregationRecordV1>{};
  auto r = narrow_aggregation(std::move(*raw));
  if (!r) return fail(std::move(r.error()));
  return std::optional<AggregationRecordV1>(std::move(*r));
}

template <class D>
Result<std::vector<AggregationRecordV1>, StoreError> list_aggregations(typename D::Backend& b, std::int64_t level,
                                                                       std::int64_t limit) {
  std::vector<RawAggregationRow> raw;
  {
    auto s = D::open(b, D::kOpListAggregations);
    if (!s) return fail(std::move(s.error()));
    auto rows = s->all(D::kOpListAggregations, D::kSqlListAggregations, D::decode_aggregation, level, limit);
    if (!rows) return fail(std::move(rows.error()));
    raw = std::move(*rows);
  }
  std::vector<AggregationRecordV1> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    auto rec = narrow_aggregation(std::move(r));
    if (!rec) return fail(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

// The admission's transaction: the held manifests of the content id are read and must authenticate
// every offered symbol; then the manifest (kept when held), the symbols (overwritten) and, for a
// composite, the aggregation row (kept when held). A failure rolls everything back.
template <class D>
Result<void, StoreError> write_content(typename D::Backend& b, const ContentWrite& w, const WriteOps& ops) {
  auto session = D::open(b, ops.begin);
  if (!session) return fail(std::move(session.error()));
  const FountainManifestV1& m = w.manifest;
  return D::write_scope(*session, ops.begin, ops.commit, [&](typename D::Session& s) -> Result<void, StoreError> {
    if (auto locked = D::lock_content(s, ops.held, m.content_id); !locked) return locked;
    auto held = s.all(ops.held, D::kSqlHeldHashes, D::decode_hashes, std::string_view(m.content_id));
    if (!held) return fail(std::move(held.error()));
    std::vector<std::vector<std::string>> lists;
    lists.reserve(held->size());
    for (const std::string& text : *held) {
      auto list = parse_hash_list(text);
      if (!list) return fail(std::move(list.error()));
      lists.push_back(std::move(*list));
    }
    if (auto refused = check_against_held(lists, w.symbols, w.computed)) {
      return fail(StoreError::fountain_admission(std::move(*refused)));
    }
    auto manifest = D::insert_manifest(s, ops.manifest, w);
    if (!manifest) return fail(std::move(manifest.error()));
    for (const FountainSymbolV1& sym : w.symbols) {
      auto r = s.exec(ops.symbols, D::kSqlInsertSymbol, std::string_view(sym.content_id),
                      static_cast<std::int64_t>(sym.symbol_id), D::priority(sym.retention_priority),
                      std::span<const std::uint8_t>(sym.symbol_bytes));
      if (!r) return fail(std::move(r.error()));
    }
    if (w.aggregation != nullptr) {
      const AggregationMetaV1& a = *w.aggregation;
      auto r = s.exec(ops.aggregation, D::kSqlInsertAggregation, std::string_view(a.aggregate_content_id),
                      std::string_view(a.source_corpus_kind), static_cast<std::int64_t>(a.aggregation_level),
                      static_cast<std::int64_t>(a.fan_in), std::string_view(a.member_commitment),
                      std::span<const std::uint8_t>(a.aggregation_meta.bytes), w.aggregated_at_unix_ms);
      if (!r) return fail(std::move(r.error()));
    }
    return {};
  });
}

}  // namespace quarn::fountain::bodies
