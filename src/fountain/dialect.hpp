// The two dialect bodies of the fountain store (sqlite.cpp, postgres.cpp); store.cpp chooses one.
// Each runs on one session of its backend (a run of evictions on one or one per content, as the
// dialect chooses); the decisions around them (the admission's checks, the descent's gate and
// verdict) are written once in store.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fountain/bodies.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::fountain {

#define QUARN_FOUNTAIN_DIALECT_BODIES(ns, BackendT)                                                                  \
  namespace ns {                                                                                                     \
  Result<std::optional<FountainManifestV1>, StoreError> read_content_manifest(BackendT& b, std::string_view cid,     \
                                                                              std::string_view kind);                \
  Result<std::optional<bodies::StoredContent>, StoreError> read_content(BackendT& b, std::string_view cid,           \
                                                                       std::string_view kind);                      \
  Result<std::vector<FountainHeldMeta>, StoreError> list_held_fountain_content(BackendT& b, std::string_view key);    \
  Result<std::uint64_t, StoreError> evict_contents(BackendT& b, std::span<const bodies::EvictionTarget> targets,      \
                                                   std::optional<FountainTier> tier);                                \
  Result<std::optional<AggregationRecordV1>, StoreError> read_content_aggregation(BackendT& b, std::string_view id); \
  Result<std::vector<AggregationRecordV1>, StoreError> list_content_aggregation(BackendT& b, std::int64_t level,     \
                                                                                std::int64_t limit);                 \
  Result<void, StoreError> write_content(BackendT& b, const bodies::ContentWrite& w);                                \
  Result<void, StoreError> write_aggregated(BackendT& b, const bodies::ContentWrite& w);                             \
  }

QUARN_FOUNTAIN_DIALECT_BODIES(sqlite_body, store::SqliteBackend)
QUARN_FOUNTAIN_DIALECT_BODIES(postgres_body, store::pg::PostgresBackend)

#undef QUARN_FOUNTAIN_DIALECT_BODIES

// Defines a dialect file's bodies over its Dialect and the step names of its two admissions.
#define QUARN_FOUNTAIN_DIALECT_DEFINITIONS(D, kPut, kAggregated)                                                     \
  Result<std::optional<FountainManifestV1>, StoreError> read_content_manifest(D::Backend& b, std::string_view cid,   \
                                                                              std::string_view kind) {               \
    return bodies::read_manifest<D>(b, cid, kind);                                                                   \
  }                                                                                                                  \
  Result<std::optional<bodies::StoredContent>, StoreError> read_content(D::Backend& b, std::string_view cid,          \
                                                                       std::string_view kind) {                     \
    return bodies::read_content<D>(b, cid, kind);                                                                    \
  }                                                                                                                  \
  Result<std::vector<FountainHeldMeta>, StoreError> list_held_fountain_content(D::Backend& b, std::string_view key) {  \
    return bodies::list_held<D>(b, key);                                                                             \
  }                                                                                                                  \
  Result<std::uint64_t, StoreError> evict_contents(D::Backend& b, std::span<const bodies::EvictionTarget> targets,     \
                                                   std::optional<FountainTier> tier) {                               \
    return bodies::evict_contents<D>(b, targets, tier);                                                              \
  }                                                                                                                  \
  Result<std::optional<AggregationRecordV1>, StoreError> read_content_aggregation(D::Backend& b,                     \
                                                                                  std::string_view id) {             \
    return bodies::read_aggregation<D>(b, id);                                                                       \
  }                                                                                                                  \
  Result<std::vector<AggregationRecordV1>, StoreError> list_content_aggregation(D::Backend& b, std::int64_t level,   \
                                                                                std::int64_t limit) {                \
    return bodies::list_aggregations<D>(b, level, limit);                                                            \
  }                                                                                                                  \
  Result<void, StoreError> write_content(D::Backend& b, const bodies::ContentWrite& w) {                             \
    return bodies::write_content<D>(b, w, kPut);                                                                     \
  }                                                                                                                  \
  Result<void, StoreError> write_aggregated(D::Backend& b, const bodies::ContentWrite& w) {                          \
    return bodies::write_content<D>(b, w, kAggregated);                                                              \
  }

}  // namespace quarn::fountain
