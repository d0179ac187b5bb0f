// What each backend contributes to the legacy graph import: the legacy schema rule, the reads of
// the two legacy tables into memory, the snapshot of the graph store's keys, its time reader and
// its log target. The import itself (store.cpp) is written once over these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "json/time.hpp"
#include "legacy_migration/records.hpp"
#include "util/fmt.hpp"
#include "util/result.hpp"

namespace quarn::legacy_migration {

using errors::TableStoreError;

// A column value as read, or the client's words for why it could not be read (a value of another
// type, or NULL where one is required). An unreadable column is that row's counted error, never a
// failure of the whole call.
template <class T>
using Cell = Result<T, std::string>;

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

// One legacy graph_nodes row as read: the time columns as text, the attributes as JSON text.
struct LegacyNodeRow {
  Cell<std::string> node_id;
  Cell<std::string> scope;
  Cell<std::string> node_type;
  std::optional<std::string> attributes_json;
  std::optional<std::int32_t> version;
  std::optional<std::string> updated_by;
  std::optional<std::string> updated_at;
  std::optional<std::string> created_at;
};

struct LegacyEdgeRow {
  Cell<std::string> edge_id;
  Cell<std::string> source_node_id;
  Cell<std::string> target_node_id;
  Cell<std::string> scope;
  Cell<std::string> relationship;
  std::optional<double> weight;
  std::optional<std::string> attributes_json;
  std::optional<std::string> created_at;
};

// The graph store's keys as they were before the edge loop: (node_id, scope) pairs and edge ids.
struct GraphSnapshot {
  std::unordered_set<std::string> node_keys;  // node_key(node_id, scope)
  std::unordered_set<std::string> edge_ids;
};

// A node id cannot hold U+0000 in the store, so the pair joined at one is unambiguous.
inline std::string node_key(std::string_view node_id, std::string_view scope) {
  std::string k;
  k.reserve(node_id.size() + 1 + scope.size());
  k.append(node_id);
  k.push_back('\0');
  k.append(scope);
  return k;
}

template <class Dialect>
struct LegacySql;

// SQLite: the legacy tables live in the engine's own file; a missing one is not imported.
template <>
struct LegacySql<engine::SqliteDialect> {
  static constexpr std::string_view kLogTarget = "quarn_dizoziz::legacy_migration::sqlite";
  static Result<void, TableStoreError> check_schema(std::string_view schema);
  // Absent when the file has no graph_nodes table (letter case counts).
  static Result<std::optional<std::vector<LegacyNodeRow>>, TableStoreError> read_nodes(
      store::SqliteBackend& b, const LegacyMigrationOptions& o);
  static Result<std::optional<std::vector<LegacyEdgeRow>>, TableStoreError> read_edges(
      store::SqliteBackend& b, const LegacyMigrationOptions& o);
  static Result<GraphSnapshot, TableStoreError> snapshot(store::SqliteBackend& b);
  // SQLite's stored-datetime rule.
  static Result<json::Timestamp, TableStoreError> time(std::string_view text);
};

// PostgreSQL: the legacy tables of the checked schema in the engine's database; a missing one is
// not imported, as on SQLite.
template <>
struct LegacySql<engine::PostgresDialect> {
  static constexpr std::string_view kLogTarget = "quarn_dizoziz::legacy_migration::postgres";
  static Result<void, TableStoreError> check_schema(std::string_view schema);
  // Absent when the schema has no graph_nodes table (letter case counts).
  static Result<std::optional<std::vector<LegacyNodeRow>>, TableStoreError> read_nodes(
      store::pg::PostgresBackend& b, const LegacyMigrationOptions& o);
  static Result<std::optional<std::vector<LegacyEdgeRow>>, TableStoreError> read_edges(
      store::pg::PostgresBackend& b, const LegacyMigrationOptions& o);
  static Result<GraphSnapshot, TableStoreError> snapshot(store::pg::PostgresBackend& b);
  // timestamptz::text under TimeZone UTC and DateStyle ISO.
  static Result<json::Timestamp, TableStoreError> time(std::string_view text);
};

}  // namespace quarn::legacy_migration
