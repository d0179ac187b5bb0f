// The row conversions of the legacy graph import: pure functions of one legacy value, with no
// database access and no logging. The same legacy row always converts to the same node key and the
// same edge id, which is what lets the import run again without harm.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/table_store.hpp"
#include "graph/records.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::legacy_migration {

using errors::TableStoreError;

// The legacy scope upper-cased by the Unicode mapping (nothing trimmed) and compared exactly with
// the four scope names; InvalidArgument "unknown legacy scope: {}" with the text quoted.
Result<graph::GraphScope, TableStoreError> normalize_legacy_scope(std::string_view scope);

// A timestamp as PostgreSQL writes timestamptz::text under DateStyle ISO ("2024-05-01
// 12:30:00.5+00"), RFC 3339, or a date-time without offset taken as UTC; cut to microseconds.
// InvalidArgument "unparseable legacy timestamp: {}" with the input quoted.
Result<json::Timestamp, TableStoreError> parse_legacy_timestamp(std::string_view text);

// A stored SQLite time: SQLite's own "YYYY-MM-DD HH:MM:SS[.f]" read as UTC, or RFC 3339; cut to
// microseconds. Backend "datetime parse: {} (raw={})".
Result<json::Timestamp, TableStoreError> parse_stored_datetime(std::string_view text);

// The canonical lower-case text of a legacy id that is a UUID in any spelling; otherwise the
// name-based (version 5, SHA-1) UUID of the id in the ISO OID namespace.
std::string legacy_edge_uuid(std::string_view legacy_id);

// The legacy author, or "legacy_unattributed" when there is none.
std::string legacy_updated_by(const std::optional<std::string>& updated_by);

// Legacy attributes text: NULL or empty gives {}; otherwise one JSON value of any kind.
// Backend "attributes JSON decode: {}".
Result<json::Value, TableStoreError> decode_legacy_attributes_text(const std::optional<std::string>& text);

// The legacy schema rules of each backend; InvalidArgument with the rule's text.
Result<void, TableStoreError> check_pg_legacy_schema(std::string_view schema);
Result<void, TableStoreError> check_sqlite_legacy_schema(std::string_view schema);

}  // namespace quarn::legacy_migration
