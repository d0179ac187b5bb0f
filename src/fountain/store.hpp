// The fountain content and aggregation tier store: the operations behind the ten Engine methods.
// Every operation runs its checks before any storage work, then the body of the engine's backend;
// both bodies answer the same result, error kind and text. Errors are StoreError: the admission
// refusals ("fountain_admit_..."), fountain integrity, the aggregation meta refusals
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

// Verifies the unit (the gate of verify_fountain_admission), refuses an original_content_length
// above 2^63 - 1 ("original_content_length exceeds i64"), then writes it in one transaction: the
// manifest unless held, every offered symbol (overwritten). Each offered symbol must also be
// authenticated by every manifest already held for its content id, else nothing is written.
Result<void, StoreError> put_fountain_content(const engine::BackendDispatch& b, const FountainManifestV1& manifest,
                                              const std::vector<FountainSymbolV1>& symbols);

// The manifest of (content_id, corpus_kind), or none.
Result<std::optional<FountainManifestV1>, StoreError> read_content_manifest(const engine::BackendDispatch& b,
                                                                            std::string_view content_id,
                                                                            std::string_view corpus_kind);

// The manifest and every held symbol, re-authenticated; none when no manifest is held.
Result<std::optional<FountainContentRead>, StoreError> get_fountain_content(const engine::BackendDispatch& b,
                                                                            std::string_view content_id,
                                                                            std::string_view corpus_kind);

// The manifests whose pqc_key_id is the argument, newest admission first, then content id and corpus
// kind ascending (bytewise), each with its held symbol count.
Result<std::vector<FountainHeldMeta>, StoreError> list_held_fountain_content(const engine::BackendDispatch& b,
                                                                            std::string_view publisher_key_id);

// Keeps the tier's number of best-ranked symbols (retention_priority, then symbol_id, ascending) and
// deletes the others; 0 without a manifest. The read and the delete are separate statements.
Result<std::uint64_t, StoreError> evict_fountain_content_to_tier(const engine::BackendDispatch& b,
                                                                 std::string_view content_id,
                                                                 std::string_view corpus_kind, FountainTier tier);
// Deletes every symbol of the content id when the manifest exists; 0 otherwise.
Result<std::uint64_t, StoreError> evict_fountain_content_hard_delete(const engine::BackendDispatch& b,
                                                                     std::string_view content_id,
                                                                     std::string_view corpus_kind);

// The gate, the aggregation meta check and the i64 bounds (length, level, fan-in), then one
// transaction: manifest unless held, symbols, aggregation row unless held.
Result<void, StoreError> put_aggregated_tier(const engine::BackendDispatch& b, const FountainManifestV1& manifest,
                                             const std::vector<FountainSymbolV1>& symbols,
                                             const AggregationMetaV1& meta, std::int64_t aggregated_at_unix_ms);

Result<std::optional<AggregationRecordV1>, StoreError> get_aggregation(const engine::BackendDispatch& b,
                                                                       std::string_view aggregate_content_id);
// Oldest aggregated_at_unix_ms first, then aggregate_content_id (bytewise); none for a limit <= 0.
Result<std::vector<AggregationRecordV1>, StoreError> list_aggregations_at_level(const engine::BackendDispatch& b,
                                                                                std::int64_t level, std::int64_t limit);

// Hard-deletes the composite's symbols when its recorded level equals `tier`; its manifest is looked
// up under "aggregate:" + source_corpus_kind.
Result<std::uint64_t, StoreError> evict_aggregated_tier(const engine::BackendDispatch& b,
                                                        std::string_view aggregate_content_id, std::uint32_t tier);

enum class DescentConsent : std::uint8_t { Active, Withdrawn, Unknown };
std::optional<DescentConsent> parse_consent(std::string_view word);

// Checks that the sources' content ids re-derive the composite's member commitment, then keeps,
// tier-sheds or hard-deletes every source (sorted by content id) by the consent and pressure
// verdict. Not atomic: a failed eviction leaves the earlier ones done, and calling again finishes.
Result<std::uint64_t, StoreError> descend_aggregated_sources(
    const engine::BackendDispatch& b, std::string_view aggregate_content_id,
    const std::vector<std::pair<std::string, std::string>>& sources, DescentConsent consent,
    bool under_capacity_pressure, std::optional<FountainTier> target_tier);

}  // namespace quarn::fountain
