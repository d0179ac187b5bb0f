// The members of Store<Dialect> (store.hpp), written once over the dialect's FountainSql<Dialect>
// (`D` below), and the pieces they share: each member runs its checks, then its statements.
// Included by the dialect files alone, each of which defines its FountainSql and then instantiates
// the Store. A FountainSql has:
//   Session, open(backend)                 the store session of StoreError (SQLite: the connection's
//                                          lock; PostgreSQL: a client of the retrying checkout)
//   kSql...                                the statements
//   decode_manifest / decode_symbol /      one stored row as its raw record (before narrowing)
//   decode_held / decode_aggregation / decode_hashes
//   kOp...                                 the step names that prefix each failure
//   write_scope(s, op_begin, op_commit, fn)  the admission's transaction
//   lock_content(s, content_id)            serialises admissions of one content id (PostgreSQL)
//   admitted_at(write)                     the manifest's admission time parameter(s)
//   write_rows(s, ops, write)              the admission's rows once its checks passed (SQLite:
//                                          write_rows_each)
//   kSessionPerEviction                    whether a run of evictions opens a session per content
//   kEvictionStretch                       how many contents of a run of evictions go together
//   kReadManifestsAhead, read_manifests    whether a stretch reads its manifests in one statement,
//                                          and that read (answering ReadAheadRow)
//   delete_many(s, content_ids, keeps)     one statement deleting a stretch's symbols: all of each
//                                          content's (keeps null) or those beyond its keep count
//   kPutOps, kAggregatedOps                the step names of its two admissions
// Every statement is its own unit of work except the admission, which writes the manifest, the
// symbols and the aggregation row in one transaction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fountain/records.hpp"
#include "fountain/store.hpp"
#include "fountain/verify.hpp"
#include "quarn/verify/wholeness_witness.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::fountain {

// A dialect's statements, binders, row decoders and write shape; specialised in its dialect file.
template <class Dialect>
struct FountainSql;

namespace bodies {

inline constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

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

// The encodings shared by both admissions, once their checks passed and before any storage work.
inline ContentWrite prepare_write(const FountainManifestV1& manifest, const std::vector<FountainSymbolV1>& symbols,
                                  const std::vector<std::string>& computed) {
  return ContentWrite{manifest,
                      symbols,
                      computed,
                      symbol_hashes_json(manifest.symbol_hashes),
                      envelope_json(manifest.envelope),
                      stored_time_text(store::now_utc()),
                      nullptr,
                      0};
}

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
  auto raw =
      s.one(store::same_steps(D::kOpReadManifest), D::kSqlReadManifest, D::decode_manifest, content_id, corpus_kind);
  if (!raw) return fail(std::move(raw.error()));
  if (!*raw) return std::optional<FountainManifestV1>{};
  auto m = narrow_manifest(std::move(**raw));
  if (!m) return fail(std::move(m.error()));
  return std::optional<FountainManifestV1>(std::move(*m));
}

// The stored rows of a content id's symbols, in symbol id order, before narrowing.
template <class D>
Result<std::vector<RawSymbolRow>, StoreError> symbol_rows_on(typename D::Session& s, std::string_view content_id) {
  return s.all(store::same_steps(D::kOpReadSymbols), D::kSqlReadSymbols, D::decode_symbol, content_id);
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

// The tier's keep count for a manifest as a statement parameter: at most 2 * (2^32 - 1), so it fits.
inline std::int64_t keep_parameter(FountainTier tier, const FountainManifestV1& m) {
  return static_cast<std::int64_t>(tier_keep_count(tier, m.n_source, m.k_repair, m.min_viable_symbols));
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
    auto r = s.exec(store::same_steps(D::kOpEvictTier), D::kSqlEvictTier, content_id, keep_parameter(*tier, *manifest));
    if (!r) return fail(std::move(r.error()));
    return static_cast<std::uint64_t>(*r);
  }
  auto r = s.exec(store::same_steps(D::kOpHardDelete), D::kSqlHardDelete, content_id);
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

// The contents one stretch of a run deletes from, in target order: every target up to the first
// whose manifest cannot be read, except those without a manifest. Each carries the tier's keep count
// (unused without a tier).
struct StretchDeletes {
  std::vector<std::string_view> content_ids;
  std::vector<std::int64_t> keeps;
  std::size_t decided = 0;              // targets before the failure (all of them without one)
  std::optional<StoreError> failure;    // the first target's failure to read its manifest
};

template <class D>
Result<StretchDeletes, StoreError> decide_stretch(typename D::Session& s, std::span<const EvictionTarget> targets,
                                                  std::optional<FountainTier> tier) {
  StretchDeletes out;
  // Target i decided by its manifest (none: nothing to delete).
  auto decide = [&](std::size_t i, const std::optional<FountainManifestV1>& m) {
    out.decided = i + 1;
    if (!m) return;
    out.content_ids.push_back(targets[i].content_id);
    out.keeps.push_back(tier ? keep_parameter(*tier, *m) : 0);
  };
  if constexpr (D::kReadManifestsAhead) {
    auto rows = D::read_manifests(s, targets);
    if (!rows) return fail(std::move(rows.error()));
    std::vector<ReadAheadRow*> read(targets.size(), nullptr);
    for (ReadAheadRow& r : *rows) {
      if (r.position < read.size()) read[r.position] = &r;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (read[i] == nullptr) {
        decide(i, std::nullopt);
        continue;
      }
      auto& row = read[i]->row;
      if (!row) {
        out.failure = std::move(row.error());
        break;
      }
      auto m = narrow_manifest(std::move(*row));
      if (!m) {
        out.failure = std::move(m.error());
        break;
      }
      decide(i, std::optional<FountainManifestV1>(std::move(*m)));
    }
  } else {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto m = manifest_on<D>(s, targets[i].content_id, targets[i].corpus_kind);
      if (!m) {
        out.failure = std::move(m.error());
        break;
      }
      decide(i, *m);
    }
  }
  return out;
}

// One stretch of a run on one session: every target's manifest (read in one statement where the
// dialect reads ahead), then one statement deleting from every content decided, then the failure
// of the first unreadable manifest, if any. The outcome is the one-by-one run's: the contents before
// a failing target are evicted and those after it untouched. When the manifests' read or the delete
// fails as a whole, the session is given back and the targets are evicted one by one instead, so
// the failure reported is the one its own target meets (and one that does not recur is not
// reported). Manifests are never changed or deleted, so a manifest read before the statement that
// deletes for it decides as a read just before its own delete would.
template <class D>
Result<std::uint64_t, StoreError> evict_stretch(typename D::Backend& b, std::span<const EvictionTarget> targets,
                                                std::optional<FountainTier> tier) {
  std::optional<typename D::Session> s;
  {
    auto opened = D::open(b, D::kOpReadManifest);
    if (!opened) return fail(std::move(opened.error()));
    s.emplace(std::move(*opened));
  }
  auto decided = decide_stretch<D>(*s, targets, tier);
  if (!decided) {
    s.reset();
    return evict_each<D>(b, targets, tier);
  }
  std::uint64_t total = 0;
  if (!decided->content_ids.empty()) {
    auto n = D::delete_many(*s, decided->content_ids, tier ? &decided->keeps : nullptr);
    if (n) {
      total = static_cast<std::uint64_t>(*n);
    } else {
      s.reset();
      auto each = evict_each<D>(b, targets.first(decided->decided), tier);
      if (!each) return fail(std::move(each.error()));
      total = *each;
    }
  }
  if (decided->failure) return fail(std::move(*decided->failure));
  return total;
}

// Evicts each (content id, corpus kind) in the order given and answers the rows deleted in total;
// the first failure ends the run and the evictions before it stay done. A run of several contents
// goes in stretches of kEvictionStretch (evict_stretch: a few statements a stretch instead of two a
// content); a single content reads its manifest and deletes.
template <class D>
Result<std::uint64_t, StoreError> evict_contents(typename D::Backend& b, std::span<const EvictionTarget> targets,
                                                 std::optional<FountainTier> tier) {
  if (targets.size() <= 1) return evict_each<D>(b, targets, tier);
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < targets.size(); start += D::kEvictionStretch) {
    const std::size_t count = std::min<std::size_t>(D::kEvictionStretch, targets.size() - start);
    auto n = evict_stretch<D>(b, targets.subspan(start, count), tier);
    if (!n) return fail(std::move(n.error()));
    total += *n;
  }
  return total;
}

// The rows of an admission, one statement after the other: the manifest (kept when held), each
// symbol (overwritten) and, for a composite, the aggregation row (kept when held). The first failure
// ends the writes; the caller's transaction rolls them back.
template <class D>
Result<void, StoreError> write_rows_each(typename D::Session& s, const WriteOps& ops, const ContentWrite& w) {
  auto manifest = D::insert_manifest(s, ops.manifest, w);
  if (!manifest) return fail(std::move(manifest.error()));
  for (const FountainSymbolV1& sym : w.symbols) {
    auto r = s.exec(store::same_steps(ops.symbols), D::kSqlInsertSymbol, std::string_view(sym.content_id),
                    static_cast<std::int64_t>(sym.symbol_id), D::priority(sym.retention_priority),
                    std::span<const std::uint8_t>(sym.symbol_bytes));
    if (!r) return fail(std::move(r.error()));
  }
  if (w.aggregation != nullptr) {
    const AggregationMetaV1& a = *w.aggregation;
    auto r =
        s.exec(store::same_steps(ops.aggregation), D::kSqlInsertAggregation, std::string_view(a.aggregate_content_id),
               std::string_view(a.source_corpus_kind), static_cast<std::int64_t>(a.aggregation_level),
               static_cast<std::int64_t>(a.fan_in), std::string_view(a.member_commitment),
               std::span<const std::uint8_t>(a.aggregation_meta.bytes), w.aggregated_at_unix_ms);
    if (!r) return fail(std::move(r.error()));
  }
  return {};
}

// The admission's transaction: the held manifests of the content id are read and must authenticate
// every offered symbol; then the manifest (kept when held), the symbols (overwritten) and, for a
// composite, the aggregation row (kept when held). A failure rolls everything back.
template <class D>
Result<void, StoreError> write_admission(typename D::Backend& b, const ContentWrite& w, const WriteOps& ops) {
  auto session = D::open(b, ops.begin);
  if (!session) return fail(std::move(session.error()));
  const FountainManifestV1& m = w.manifest;
  return D::write_scope(*session, ops.begin, ops.commit, [&](typename D::Session& s) -> Result<void, StoreError> {
    if (auto locked = D::lock_content(s, ops.held, m.content_id); !locked) return locked;
    auto held = s.all(store::same_steps(ops.held), D::kSqlHeldHashes, D::decode_hashes, std::string_view(m.content_id));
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
    return D::write_rows(s, ops, w);
  });
}

}  // namespace bodies

template <class Dialect>
Result<void, StoreError> Store<Dialect>::write_content(const FountainManifestV1& manifest,
                                                       const std::vector<FountainSymbolV1>& symbols) {
  using D = FountainSql<Dialect>;
  auto computed = verify_fountain_admission(manifest, symbols);
  if (!computed) return fail(StoreError::fountain_admission(std::move(computed.error())));
  if (manifest.original_content_length > bodies::kMaxI64) {
    return fail(StoreError::backend("original_content_length exceeds i64"));
  }
  const bodies::ContentWrite w = bodies::prepare_write(manifest, symbols, *computed);
  return bodies::write_admission<D>(b, w, D::kPutOps);
}

template <class Dialect>
Result<void, StoreError> Store<Dialect>::write_aggregated(const FountainManifestV1& manifest,
                                                          const std::vector<FountainSymbolV1>& symbols,
                                                          const AggregationMetaV1& meta,
                                                          std::int64_t aggregated_at_unix_ms) {
  using D = FountainSql<Dialect>;
  auto computed = verify_fountain_admission(manifest, symbols);
  if (!computed) return fail(StoreError::fountain_admission(std::move(computed.error())));
  if (auto refused = verify_aggregation_meta(meta, manifest)) {
    return fail(StoreError::aggregation_meta(std::move(*refused)));
  }
  if (manifest.original_content_length > bodies::kMaxI64) {
    return fail(StoreError::backend("original_content_length exceeds i64"));
  }
  if (meta.aggregation_level > bodies::kMaxI64) return fail(StoreError::backend("aggregation_level exceeds i64"));
  if (meta.fan_in > bodies::kMaxI64) return fail(StoreError::backend("fan_in exceeds i64"));
  bodies::ContentWrite w = bodies::prepare_write(manifest, symbols, *computed);
  w.aggregation = &meta;
  w.aggregated_at_unix_ms = aggregated_at_unix_ms;
  return bodies::write_admission<D>(b, w, D::kAggregatedOps);
}

template <class Dialect>
Result<std::optional<FountainManifestV1>, StoreError> Store<Dialect>::read_manifest(std::string_view content_id,
                                                                                    std::string_view corpus_kind) {
  using D = FountainSql<Dialect>;
  auto s = D::open(b, D::kOpReadManifest);
  if (!s) return fail(std::move(s.error()));
  return bodies::manifest_on<D>(*s, content_id, corpus_kind);
}

// A content's manifest and then its symbols, both read on one session (one client, or one hold of
// the connection); nothing when the manifest is absent, and then the symbols are not read. The
// symbols are narrowed and re-authenticated once the session is given back.
template <class Dialect>
Result<std::optional<FountainContentRead>, StoreError> Store<Dialect>::read_content(std::string_view content_id,
                                                                                    std::string_view corpus_kind) {
  using D = FountainSql<Dialect>;
  std::optional<FountainManifestV1> manifest;
  std::vector<RawSymbolRow> raw;
  {
    auto s = D::open(b, D::kOpReadManifest);
    if (!s) return fail(std::move(s.error()));
    auto m = bodies::manifest_on<D>(*s, content_id, corpus_kind);
    if (!m) return fail(std::move(m.error()));
    if (!*m) return std::optional<FountainContentRead>{};
    manifest = std::move(*m);
    auto rows = bodies::symbol_rows_on<D>(*s, content_id);
    if (!rows) return fail(std::move(rows.error()));
    raw = std::move(*rows);
  }
  auto symbols = bodies::narrow_symbols(std::move(raw));
  if (!symbols) return fail(std::move(symbols.error()));
  auto read = build_fountain_read(std::move(*manifest), std::move(*symbols));
  if (!read) return fail(std::move(read.error()));
  return std::optional<FountainContentRead>(std::move(*read));
}

template <class Dialect>
Result<std::vector<FountainHeldMeta>, StoreError> Store<Dialect>::list_held(std::string_view publisher_key_id) {
  using D = FountainSql<Dialect>;
  std::vector<RawHeldRow> raw;
  {
    auto s = D::open(b, D::kOpListHeld);
    if (!s) return fail(std::move(s.error()));
    auto rows = s->all(store::same_steps(D::kOpListHeld), D::kSqlListHeld, D::decode_held, publisher_key_id);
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

template <class Dialect>
Result<std::uint64_t, StoreError> Store<Dialect>::evict_fountain_content_to_tier(std::string_view content_id,
                                                                                 std::string_view corpus_kind,
                                                                                 FountainTier tier) {
  const bodies::EvictionTarget target{content_id, corpus_kind};
  return bodies::evict_contents<FountainSql<Dialect>>(b, std::span(&target, 1), tier);
}

template <class Dialect>
Result<std::uint64_t, StoreError> Store<Dialect>::evict_fountain_content_hard_delete(std::string_view content_id,
                                                                                     std::string_view corpus_kind) {
  const bodies::EvictionTarget target{content_id, corpus_kind};
  return bodies::evict_contents<FountainSql<Dialect>>(b, std::span(&target, 1), std::nullopt);
}

template <class Dialect>
Result<std::optional<AggregationRecordV1>, StoreError> Store<Dialect>::read_aggregation(std::string_view id) {
  using D = FountainSql<Dialect>;
  std::optional<RawAggregationRow> raw;
  {
    auto s = D::open(b, D::kOpReadAggregation);
    if (!s) return fail(std::move(s.error()));
    auto row = s->one(store::same_steps(D::kOpReadAggregation), D::kSqlReadAggregation, D::decode_aggregation, id);
    if (!row) return fail(std::move(row.error()));
    raw = std::move(*row);
  }
  if (!raw) return std::optional<AggregationRecordV1>{};
  auto r = narrow_aggregation(std::move(*raw));
  if (!r) return fail(std::move(r.error()));
  return std::optional<AggregationRecordV1>(std::move(*r));
}

template <class Dialect>
Result<std::vector<AggregationRecordV1>, StoreError> Store<Dialect>::list_aggregations(std::int64_t level,
                                                                                       std::int64_t limit) {
  using D = FountainSql<Dialect>;
  const std::int64_t rows_wanted = limit > 0 ? limit : 0;
  std::vector<RawAggregationRow> raw;
  {
    auto s = D::open(b, D::kOpListAggregations);
    if (!s) return fail(std::move(s.error()));
    auto rows = s->all(store::same_steps(D::kOpListAggregations), D::kSqlListAggregations, D::decode_aggregation, level,
                       rows_wanted);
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

// The record is read on its own session, then the composite is evicted as a content of its own.
template <class Dialect>
Result<std::uint64_t, StoreError> Store<Dialect>::evict_aggregated_tier(std::string_view aggregate_content_id,
                                                                        std::uint32_t tier) {
  auto record = read_aggregation(aggregate_content_id);
  if (!record) return fail(std::move(record.error()));
  if (!*record || (*record)->aggregation_level != std::uint64_t{tier}) return std::uint64_t{0};
  const std::string composite_kind = "aggregate:" + (*record)->source_corpus_kind;
  return evict_fountain_content_hard_delete(aggregate_content_id, composite_kind);
}

template <class Dialect>
Result<std::uint64_t, StoreError> Store<Dialect>::descend_aggregated_sources(
    std::string_view aggregate_content_id, const std::vector<std::pair<std::string, std::string>>& sources,
    DescentConsent consent, bool under_capacity_pressure, std::optional<FountainTier> target_tier) {
  auto record = read_aggregation(aggregate_content_id);
  if (!record) return fail(std::move(record.error()));
  if (!*record) {
    return fail(StoreError::backend(fmt::concat("descend: no aggregation record for ", aggregate_content_id)));
  }
  auto commitment = decode_member_commitment((*record)->member_commitment);
  if (!commitment) return fail(StoreError::aggregation_meta(std::move(commitment.error())));

  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const auto& [content_id, corpus_kind] : sources) ids.push_back(content_id);
  // wholeness_merkle_root sorts its copy bytewise; the sorted ids are also the eviction order.
  std::sort(ids.begin(), ids.end());
  if (verify::wholeness_merkle_root(ids) != *commitment) {
    return fail(StoreError::aggregation_meta(errors::AggregationMetaError::member_commitment()));
  }

  enum class Action { Keep, TierShed, HardDelete };
  Action action = Action::Keep;
  if (consent == DescentConsent::Withdrawn) {
    action = Action::HardDelete;
  } else if (under_capacity_pressure && target_tier && *target_tier != FountainTier::Full) {
    action = Action::TierShed;
  }
  if (action == Action::Keep) return std::uint64_t{0};

  // A content id named twice keeps the corpus kind of its last pair.
  std::map<std::string_view, std::string_view> kind_of;
  for (const auto& [content_id, corpus_kind] : sources) kind_of[content_id] = corpus_kind;

  std::vector<bodies::EvictionTarget> targets;
  targets.reserve(ids.size());
  for (const std::string& id : ids) targets.push_back({id, kind_of[id]});
  return bodies::evict_contents<FountainSql<Dialect>>(b, targets,
                                                      action == Action::TierShed ? target_tier : std::nullopt);
}

}  // namespace quarn::fountain
