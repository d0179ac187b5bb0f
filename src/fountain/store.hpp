// The fountain content and aggregation tier store: the operations behind the ten Engine methods.
// `Store<Dialect>` holds every operation: each member runs its checks before any storage work,
// then its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp); both dialects answer the same result, error kind and text. Callers run a member
// on the engine's backend through engine::with_store<fountain::Store>. Errors are StoreError: the
// admission refusals ("fountain_admit_..."), fountain integrity, the aggregation meta refusals
// ("aggregation_meta_...") and backend failures.
//
// Symbols are keyed by content id alone: every manifest of a content id, whatever its corpus kind,
// sees the same symbol rows, and evictions delete by content id. Manifests and aggregation rows are
// written once and never changed or deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/backend.hpp"
#include "fountain/records.hpp"

namespace quarn::fountain {

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Verifies the unit (the gate of verify_fountain_admission), refuses an original_content_length
  // above 2^63 - 1 ("original_content_length exceeds i64"), then writes it in one transaction: the
  // manifest unless held, every offered symbol (overwritten). Each offered symbol must also be
  // authenticated by every manifest already held for its content id, else nothing is written.
  Result<void, StoreError> write_content(const FountainManifestV1& manifest,
                                         const std::vector<FountainSymbolV1>& symbols);

  // The manifest of (content_id, corpus_kind), or none.
  Result<std::optional<FountainManifestV1>, StoreError> read_manifest(std::string_view content_id,
                                                                      std::string_view corpus_kind);

  // The manifest and every held symbol, re-authenticated; none when no manifest is held.
  Result<std::optional<FountainContentRead>, StoreError> read_content(std::string_view content_id,
                                                                      std::string_view corpus_kind);

  // The manifests whose pqc_key_id is the argument, newest admission first, then content id and
  // corpus kind ascending (bytewise), each with its held symbol count.
  Result<std::vector<FountainHeldMeta>, StoreError> list_held(std::string_view publisher_key_id);

  // Keeps the tier's number of best-ranked symbols (retention_priority, then symbol_id, ascending)
  // and deletes the others; 0 without a manifest. The read and the delete are separate statements.
  Result<std::uint64_t, StoreError> evict_fountain_content_to_tier(std::string_view content_id,
                                                                   std::string_view corpus_kind, FountainTier tier);
  // Deletes every symbol of the content id when the manifest exists; 0 otherwise.
  Result<std::uint64_t, StoreError> evict_fountain_content_hard_delete(std::string_view content_id,
                                                                       std::string_view corpus_kind);

  // The gate, the aggregation meta check and the i64 bounds (length, level, fan-in), then one
  // transaction: manifest unless held, symbols, aggregation row unless held.
  Result<void, StoreError> write_aggregated(const FountainManifestV1& manifest,
                                            const std::vector<FountainSymbolV1>& symbols,
                                            const AggregationMetaV1& meta, std::int64_t aggregated_at_unix_ms);

  Result<std::optional<AggregationRecordV1>, StoreError> read_aggregation(std::string_view aggregate_content_id);
  // Oldest aggregated_at_unix_ms first, then aggregate_content_id (bytewise); none for a limit <= 0.
  Result<std::vector<AggregationRecordV1>, StoreError> list_aggregations(std::int64_t level, std::int64_t limit);

  // Hard-deletes the composite's symbols when its recorded level equals `tier`; its manifest is
  // looked up under "aggregate:" + source_corpus_kind.
  Result<std::uint64_t, StoreError> evict_aggregated_tier(std::string_view aggregate_content_id, std::uint32_t tier);

  // Checks that the sources' content ids re-derive the composite's member commitment, then keeps,
  // tier-sheds or hard-deletes every source (sorted by content id) by the consent and pressure
  // verdict. Not atomic: a failed eviction leaves the earlier ones done, and calling again finishes.
  Result<std::uint64_t, StoreError> descend_aggregated_sources(
      std::string_view aggregate_content_id, const std::vector<std::pair<std::string, std::string>>& sources,
      DescentConsent consent, bool under_capacity_pressure, std::optional<FountainTier> target_tier);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::fountain
