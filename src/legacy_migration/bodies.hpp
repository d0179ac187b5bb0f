// The members of Store<Dialect> (store.hpp), written once over the dialect's LegacySql<Dialect>
// (`D` below): the schema is checked before any database work, then the dialect reads. Included by
// the dialect files alone, each of which defines its LegacySql and then instantiates the Store. A
// LegacySql has:
//   kWords                            the import's words and rules on the backend, its log
//                                     target among them
//   check_schema(schema)              the backend's legacy schema rule
//   read_nodes(backend, options), read_edges(backend, options)
//                                     every row of the legacy table, or nothing when it is missing
//   snapshot(backend)                 the graph store's node keys and edge ids
//   time(text)                        a legacy time column's text as an instant
// and the two helpers below decode a legacy row's columns alike on both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "legacy_migration/store.hpp"
#include "util/fmt.hpp"

namespace quarn::legacy_migration {

// A dialect's legacy schema rule, reads and time reader; specialised in its dialect file.
template <class Dialect>
struct LegacySql;

namespace bodies {

// A required text column read as optional text: NULL is refused in the same words on both backends.
inline Cell<std::string> required_text(Cell<std::optional<std::string>> read, std::string_view column) {
  if (!read) return fail(std::move(read.error()));
  if (!*read) return fail(fmt::concat("decode column ", column, ": unexpected NULL"));
  return std::move(**read);
}

// An optional column whose unreadable value counts as absent (the attributes, the version, the
// author, the weight and the times fall back to their defaults).
template <class T>
std::optional<T> or_absent(Cell<std::optional<T>> read) {
  return read ? std::move(*read) : std::nullopt;
}

}  // namespace bodies

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::check(const LegacyMigrationOptions& options) const {
  return LegacySql<Dialect>::check_schema(options.legacy_schema);
}

template <class Dialect>
Result<std::optional<std::vector<LegacyNodeRow>>, TableStoreError> Store<Dialect>::nodes(
    const LegacyMigrationOptions& options) {
  using D = LegacySql<Dialect>;
  if (auto ok = D::check_schema(options.legacy_schema); !ok) return fail(std::move(ok.error()));
  return D::read_nodes(b, options);
}

template <class Dialect>
Result<std::optional<std::vector<LegacyEdgeRow>>, TableStoreError> Store<Dialect>::edges(
    const LegacyMigrationOptions& options) {
  using D = LegacySql<Dialect>;
  if (auto ok = D::check_schema(options.legacy_schema); !ok) return fail(std::move(ok.error()));
  return D::read_edges(b, options);
}

template <class Dialect>
Result<GraphSnapshot, TableStoreError> Store<Dialect>::graph_keys() {
  return LegacySql<Dialect>::snapshot(b);
}

template <class Dialect>
Result<json::Timestamp, TableStoreError> Store<Dialect>::time(std::string_view text) const {
  return LegacySql<Dialect>::time(text);
}

template <class Dialect>
const ImportWords& Store<Dialect>::words() {
  return LegacySql<Dialect>::kWords;
}

}  // namespace quarn::legacy_migration
