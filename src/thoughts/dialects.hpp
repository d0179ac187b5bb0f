// The two dialect bodies of the thought store (sqlite.cpp, postgres.cpp); store.cpp chooses one.
// Each dialect file defines these with the generic bodies of bodies.hpp over its own statements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "thoughts/bodies.hpp"

namespace quarn::thoughts {

// The operations of one dialect, overloaded on its backend type.
#define QUARN_THOUGHT_DIALECT_DECLARE(Backend)                                                                  \
  Result<void, TableStoreError> upsert_thought(Backend& b, const Thought& t, const bodies::EncodedJson& j);     \
  Result<std::optional<Thought>, TableStoreError> get_thought(Backend& b, std::string_view id);                 \
  Result<bool, TableStoreError> delete_thought(Backend& b, std::string_view id);                                \
  Result<bool, TableStoreError> update_thought_status(Backend& b, std::string_view id, ThoughtStatus s,         \
                                                      json::Timestamp now,                                      \
                                                      const std::optional<std::string>& final_action);          \
  Result<std::vector<Thought>, TableStoreError> list_thoughts(Backend& b, const ThoughtFilter& f,                \
                                                              const std::optional<ThoughtCursor>& c,            \
                                                              std::int64_t limit);                              \
  Result<std::vector<Thought>, TableStoreError> get_descendants(Backend& b, std::string_view id);

namespace dialect {
// Each use declares six functions, and the two uses differ only in the backend parameter, so a
// call is resolved by overload on the backend it passes. No semicolon follows because the macro's
// last declaration ends with its own. A definition written as dialect::name, as in
// QUARN_THOUGHT_BODIES, compiles only if the same signature is already declared in this namespace;
// a changed parameter therefore has to be changed in both macros. The two JSON functions are
// declared by the second macro below, under the same rule. Both declaring macros are undefined
// after use, while QUARN_THOUGHT_BODIES stays defined for the dialect files.
QUARN_THOUGHT_DIALECT_DECLARE(store::SqliteBackend)
QUARN_THOUGHT_DIALECT_DECLARE(store::pg::PostgresBackend)

// The listing's and the walk's rows written as JSON as they are read, each as its decoded Thought
// would be.
#define QUARN_THOUGHT_DIALECT_DECLARE_JSON(Backend)                                                         \
  Result<row_json::Listed, TableStoreError> list_thoughts_json(Backend& b, const ThoughtFilter& f,          \
                                                               const std::optional<ThoughtCursor>& c,      \
                                                               std::int64_t limit);                        \
  Result<row_json::Listed, TableStoreError> get_descendants_json(Backend& b, std::string_view id);
QUARN_THOUGHT_DIALECT_DECLARE_JSON(store::SqliteBackend)
QUARN_THOUGHT_DIALECT_DECLARE_JSON(store::pg::PostgresBackend)
#undef QUARN_THOUGHT_DIALECT_DECLARE_JSON
}  // namespace dialect

#undef QUARN_THOUGHT_DIALECT_DECLARE

}  // namespace quarn::thoughts

// In a dialect file, after its `D`: the six operations of its backend over D.
#define QUARN_THOUGHT_BODIES(Backend, D)                                                                            \
  Result<void, TableStoreError> dialect::upsert_thought(Backend& b, const Thought& t,              \
                                                                       const bodies::EncodedJson& j) {            \
    return bodies::upsert<D>(b, t, j);                                                                            \
  }                                                                                                               \
  Result<std::optional<Thought>, TableStoreError> dialect::get_thought(Backend& b,                 \
                                                                                      std::string_view id) {      \
    return bodies::get<D>(b, id);                                                                                 \
  }                                                                                                               \
  Result<bool, TableStoreError> dialect::delete_thought(Backend& b, std::string_view id) {         \
    return bodies::remove<D>(b, id);                                                                              \
  }                                                                                                               \
  Result<bool, TableStoreError> dialect::update_thought_status(                                    \
      Backend& b, std::string_view id, ThoughtStatus s, json::Timestamp now,                                      \
      const std::optional<std::string>& final_action) {                                                           \
    return bodies::update_status<D>(b, id, s, now, final_action);                                                 \
  }                                                                                                               \
  Result<std::vector<Thought>, TableStoreError> dialect::list_thoughts(                            \
      Backend& b, const ThoughtFilter& f, const std::optional<ThoughtCursor>& c, std::int64_t limit) {            \
    return bodies::list<D>(b, f, c, limit);                                                                       \
  }                                                                                                               \
  Result<std::vector<Thought>, TableStoreError> dialect::get_descendants(Backend& b,               \
                                                                                        std::string_view id) {    \
    return bodies::descendants<D>(b, id);                                                                         \
  }                                                                                                               \
  Result<row_json::Listed, TableStoreError> dialect::list_thoughts_json(                                          \
      Backend& b, const ThoughtFilter& f, const std::optional<ThoughtCursor>& c, std::int64_t limit) {            \
    return bodies::list_json<D>(b, f, c, limit);                                                                  \
  }                                                                                                               \
  Result<row_json::Listed, TableStoreError> dialect::get_descendants_json(Backend& b, std::string_view id) {      \
    return bodies::descendants_json<D>(b, id);                                                                    \
  }
