// The fountain store over one dialect: `Store<Dialect>` holds every operation's body, written once
// in bodies.hpp over the dialect's FountainSql<Dialect>, and is instantiated in each dialect file
// (sqlite.cpp, postgres.cpp); store.cpp runs one member through engine::with_dialect. Each runs on one session of its backend (a run of evictions on one or one per content, as the
// dialect chooses); the decisions around them (the admission's checks, the descent's gate and
// verdict) are written once in store.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "fountain/records.hpp"

namespace quarn::fountain {

namespace bodies {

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

}  // namespace bodies

// A dialect's statements, binders, row decoders and write shape; specialised in its dialect file.
template <class Dialect>
struct FountainSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<std::optional<FountainManifestV1>, StoreError> read_manifest(Backend& b, std::string_view cid,
                                                                             std::string_view kind);
  static Result<std::optional<bodies::StoredContent>, StoreError> read_content(Backend& b, std::string_view cid,
                                                                               std::string_view kind);
  static Result<std::vector<FountainHeldMeta>, StoreError> list_held(Backend& b, std::string_view key);
  static Result<std::uint64_t, StoreError> evict_contents(Backend& b, std::span<const bodies::EvictionTarget> targets,
                                                          std::optional<FountainTier> tier);
  static Result<std::optional<AggregationRecordV1>, StoreError> read_aggregation(Backend& b, std::string_view id);
  static Result<std::vector<AggregationRecordV1>, StoreError> list_aggregations(Backend& b, std::int64_t level,
                                                                                std::int64_t limit);
  static Result<void, StoreError> write_content(Backend& b, const bodies::ContentWrite& w);
  static Result<void, StoreError> write_aggregated(Backend& b, const bodies::ContentWrite& w);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::fountain
