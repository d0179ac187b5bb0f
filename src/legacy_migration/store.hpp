// The legacy graph tables as the import reads them: graph_nodes and graph_edges of the legacy
// agent schema (on SQLite the engine's own file; on PostgreSQL the schema legacy_schema names),
// and the keys the graph store holds. `Store<Dialect>` holds every read (bodies.hpp, instantiated
// in sqlite.cpp and postgres.cpp); the import (import.hpp) runs them on the engine's backend
// through engine::with_store<legacy_migration::Store>.
//
// Errors are TableStoreError of the domain "legacy_migration": invalid argument for a refused
// legacy_schema (before any database work), backend when a whole table cannot be reached or read.
// A column that cannot be read is no failure of a read: the row carries the client's words for it
// (Cell), and the import counts that row's error.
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
#include "util/result.hpp"

namespace quarn::legacy_migration {

using errors::TableStoreError;

// A column value as read, or the client's words for why it could not be read (a value of another
// type, or NULL where one is required).
template <class T>
using Cell = Result<T, std::string>;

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

// How the import words one kind of counted row error on a backend: the heading of the message the
// error offers the report ("<heading>: <the error's display>"; empty when it offers none, and the
// report's first-error message stays as it is) and its WARN event.
struct RowErrorWords {
  std::string_view heading;
  std::string_view event;
};

// The words and rules in which the two backends' imports differ; every other step, text and count
// is the same on both. Each dialect file holds its backend's table.
struct ImportWords {
  std::string_view log_target;
  // Node rows.
  RowErrorWords scope_normalize;
  // None: attributes text that does not parse reads as the empty object, with no error and no event.
  std::optional<RowErrorWords> attributes_parse;
  RowErrorWords attributes_serialize;
  RowErrorWords created_at_parse;
  // Edge rows.
  RowErrorWords edge_scope_normalize;
  std::optional<RowErrorWords> edge_attributes_parse;
  RowErrorWords edge_created_at_parse;
  // A created_at parse message ends " (raw=<the text as read>)".
  bool time_message_shows_raw = false;
  // A dry run reads and parses a node's created_at, counting its errors, before it leaves the row;
  // otherwise it leaves the row once the attributes are measured.
  bool dry_run_checks_created_at = false;
  // The events of an edge row name its derived id; otherwise the legacy id as read.
  bool edge_events_name_derived_id = false;
};

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Refuses a legacy_schema this backend cannot read from (SQLite has none but the default).
  Result<void, TableStoreError> check(const LegacyMigrationOptions& options) const;

  // Every graph_nodes row, or nothing when the legacy schema has no such table (letter case
  // counts). The rows are read under one hold of the connection, let go before they are returned.
  Result<std::optional<std::vector<LegacyNodeRow>>, TableStoreError> nodes(const LegacyMigrationOptions& options);
  // The same for graph_edges.
  Result<std::optional<std::vector<LegacyEdgeRow>>, TableStoreError> edges(const LegacyMigrationOptions& options);

  // The graph store's node keys and edge ids as they stand.
  Result<GraphSnapshot, TableStoreError> graph_keys();

  // A legacy time column's text as an instant, by the form this backend gives it (SQLite's stored
  // datetime; PostgreSQL's timestamptz::text under TimeZone UTC and DateStyle ISO).
  Result<json::Timestamp, TableStoreError> time(std::string_view text) const;

  // This backend's words and rules of the import (its log target among them).
  static const ImportWords& words();

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::legacy_migration
