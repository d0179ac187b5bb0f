// The node filter as a WHERE predicate with bound parameters, one builder per dialect. The
// builders are pure: they touch no database and no shared state, so their texts are compared as
// golden strings by the unit tests.
//
// A predicate is an ordered list of clauses (joined with " AND ") and an ordered list of
// parameters: parameter k binds $k on PostgreSQL and the k-th parameter of the SQLite statement.
// The scope clause is always first and its parameter always the first parameter. A caller may
// append its own clauses and parameters after the filter's, numbered on from the last one.
#pragma once

#include <string>
#include <vector>

#include "errors/graph.hpp"
#include "graph/records.hpp"
#include "util/result.hpp"

namespace quarn::graph {

using errors::GraphStoreError;

// One bound value of a predicate, in a dialect-neutral form; each dialect binds it in its own
// type (SQLite binds every one as text).
struct FilterParam {
  enum class Type : std::uint8_t { Text, Jsonb, Time, TextArray };
  Type type = Type::Text;
  std::string text;                // Text; the compact JSON text for Jsonb
  json::Timestamp time;            // Time
  std::vector<std::string> list;   // TextArray

  static FilterParam of_text(std::string s) { return FilterParam{Type::Text, std::move(s), {}, {}}; }
  static FilterParam of_jsonb(std::string s) { return FilterParam{Type::Jsonb, std::move(s), {}, {}}; }
  static FilterParam of_time(json::Timestamp t) { return FilterParam{Type::Time, {}, t, {}}; }
  static FilterParam of_list(std::vector<std::string> l) { return FilterParam{Type::TextArray, {}, {}, std::move(l)}; }
  friend bool operator==(const FilterParam&, const FilterParam&) = default;
};

struct Predicate {
  std::vector<std::string> clauses;
  std::vector<FilterParam> params;
  // The clauses joined with " AND ".
  std::string where() const;
};

// invalid_argument "NodeFilter.scope is required (AV-47)" without a scope; the attribute
// matcher's path faults. Every JSON value of attributes_contains is bound as jsonb (containment).
Result<Predicate, GraphStoreError> node_filter_sql_pg(const NodeFilter& f);
// The same on SQLite, where attributes_contains must be an object ("attributes_contains must be a
// JSON object"): each member compares one top-level key (bound, never part of a JSON path) with
// the member's value as a JSON value. Times are bound as six-digit "Z" text.
Result<Predicate, GraphStoreError> node_filter_sql_sqlite(const NodeFilter& f);

// Append at most one clause and its parameters; on failure nothing is appended. The path must be
// non-empty and made of ASCII letters, digits and "_" on both dialects. equals_any matches string
// members only; array_contains_any string elements of an array member only.
Result<void, GraphStoreError> attribute_match_sql_pg(const AttributeMatch& m, std::vector<std::string>& clauses,
                                                     std::vector<FilterParam>& params);
Result<void, GraphStoreError> attribute_match_sql_sqlite(const AttributeMatch& m, std::vector<std::string>& clauses,
                                                         std::vector<FilterParam>& params);

}  // namespace quarn::graph
