// The two dialect bodies of the fountain store (sqlite.cpp, postgres.cpp); store.cpp chooses one.
// Each is a single unit of work on its backend; the operations that combine them (evictions,
// descent, the admission's checks) are written once in store.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fountain/bodies.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::fountain {

// Declares one set of free functions twice, in the namespaces sqlite_body and postgres_body, so
// that the SQLite and PostgreSQL halves offer the same calls over their own backend types. A
// second macro supplies the definitions: each forwards to a template in bodies, with the dialect D
// as its template argument. write_content and write_aggregated both end in bodies::write_content
// and differ only in the step names handed to it. The definitions macro opens no namespace, so it
// has to be expanded inside the matching one, or it defines unrelated functions and leaves the
// declared ones without a body.
#define QUARN_FOUNTAIN_DIALECT_BODIES(ns, BackendT)                                                                  \
  namespace ns {                                                                                                     \
  Result<std::optional<FountainManifestV1>, StoreError> read_content_manifest(BackendT& b, std::string_view cid,     \
                                                                              std::string_view kind);                \
  Result<std::vector<FountainSymbolV1>, StoreError> read_content_symbols(BackendT& b, std::string_view cid);          \
  Result<std::vector<FountainHeldMeta>, StoreError> list_held_fountain_content(BackendT& b, std::string_view key);    \
  Result<std::uint64_t, StoreError> delete_ranked_symbols(BackendT& b, std::string_view cid, std::uint64_t keep);    \
  Result<std::uint64_t, StoreError> delete_all_symbols(BackendT& b, std::string_view cid);                           \
  Result<std::optional<AggregationRecordV1>, StoreError> read_content_aggregation(BackendT& b, std::string_view id); \
  Result<std::vector<AggregationRecordV1>, StoreError> list_content_aggregation(BackendT& b, std::int64_t level,     \
                                                                                std::int64_t limit);                 \
  Result<void, StoreError> write_content(BackendT& b, const bodies::ContentWrite& w);                                \
  Result<void, StoreError> write_aggregated(BackendT& b, const bodies::ContentWrite& w);                             \
  }

// The two namespaces hold identical function names, so a caller picks the half by qualification,
// as in sqlite_body::delete_all_symbols(b, cid). A signature is spelled once in the declaring
// macro and once in the defining macro, and both must change together: a differing parameter type
// would define a new overload and leave the declared function unresolved at link time. For the
// same reason D::Backend must be the very type named here, store::SqliteBackend or
// store::pg::PostgresBackend. The declaring macro is undefined after these two uses, while the
// defining one stays available to whoever includes this header.
QUARN_FOUNTAIN_DIALECT_BODIES(sqlite_body, store::SqliteBackend)
QUARN_FOUNTAIN_DIALECT_BODIES(postgres_body, store::pg::PostgresBackend)

#undef QUARN_FOUNTAIN_DIALECT_BODIES

// Defines a dialect file's bodies over its Dialect and the step names of its two admissions.
#define QUARN_FOUNTAIN_DIALECT_DEFINITIONS(D, kPut, kAggregated)                                                     \
  Result<std::optional<FountainManifestV1>, StoreError> read_content_manifest(D::Backend& b, std::string_view cid,   \
                                                                              std::string_view kind) {               \
    return bodies::read_manifest<D>(b, cid, kind);                                                                   \
  }                                                                                                                  \
  Result<std::vector<FountainSymbolV1>, StoreError> read_content_symbols(D::Backend& b, std::string_view cid) {       \
    return bodies::read_symbols<D>(b, cid);                                                                          \
  }                                                                                                                  \
  Result<std::vector<FountainHeldMeta>, StoreError> list_held_fountain_content(D::Backend& b, std::string_view key) {  \
    return bodies::list_held<D>(b, key);                                                                             \
  }                                                                                                                  \
  Result<std::uint64_t, StoreError> delete_ranked_symbols(D::Backend& b, std::string_view cid, std::uint64_t keep) { \
    return bodies::delete_ranked<D>(b, cid, keep);                                                                   \
  }                                                                                                                  \
  Result<std::uint64_t, StoreError> delete_all_symbols(D::Backend& b, std::string_view cid) {                        \
    return bodies::delete_all<D>(b, cid);                                                                            \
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
