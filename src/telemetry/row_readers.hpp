// The row readers the two dialects share: the columns are read by position with the same typed
// getters on SQLite's and PostgreSQL's rows, so each reader is written once over the row type and
// fails with that row's own error (a step failure of the session).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "telemetry/bodies.hpp"
#include "util/result.hpp"

namespace quarn::telemetry::rows {

template <class Row>
using RowError = std::remove_cvref_t<decltype(std::declval<const Row&>().i64(0).error())>;

// Two integers.
template <class Row>
Result<std::pair<std::int64_t, std::int64_t>, RowError<Row>> pair_i64(const Row& row) {
  auto a = row.i64(0);
  if (!a) return fail(std::move(a.error()));
  auto b = row.i64(1);
  if (!b) return fail(std::move(b.error()));
  return std::pair{*a, *b};
}

// A key and its count (never below 0).
template <class Row>
Result<std::pair<std::string, std::int64_t>, RowError<Row>> key_count(const Row& row) {
  auto k = row.text(0);
  if (!k) return fail(std::move(k.error()));
  auto c = row.i64(1);
  if (!c) return fail(std::move(c.error()));
  return std::pair{std::move(*k), std::max<std::int64_t>(*c, 0)};
}

// A summary node's version, type and attributes text.
template <class Row>
Result<StoredNode, RowError<Row>> stored_node(const Row& row) {
  StoredNode n;
  auto v = row.i32(0);
  if (!v) return fail(std::move(v.error()));
  n.version = *v;
  auto t = row.text(1);
  if (!t) return fail(std::move(t.error()));
  n.node_type = std::move(*t);
  auto a = row.text(2);
  if (!a) return fail(std::move(a.error()));
  n.attributes = std::move(*a);
  return n;
}

// A metric's figures over raw observations: name, sum, min, max, avg, count, distinct labels.
template <class Row>
Result<Aggregate, RowError<Row>> raw_aggregate(const Row& row) {
  Aggregate a;
  auto name = row.text(0);
  if (!name) return fail(std::move(name.error()));
  a.metric_name = std::move(*name);
  double* figures[] = {&a.sum, &a.min, &a.max, &a.avg};
  for (int i = 0; i < 4; ++i) {
    auto v = row.f64(1 + i);
    if (!v) return fail(std::move(v.error()));
    *figures[i] = *v;
  }
  auto count = row.i64(5);
  if (!count) return fail(std::move(count.error()));
  a.count = *count;
  auto distinct = row.i64(6);
  if (!distinct) return fail(std::move(distinct.error()));
  a.unique_labels = *distinct;
  return a;
}

// A metric's figures over lower summaries: name, sum, min, max, count, distinct labels (the
// average is worked out from the sums).
template <class Row>
Result<Aggregate, RowError<Row>> higher_aggregate(const Row& row) {
  Aggregate a;
  auto count = row.i64(4);
  if (!count) return fail(std::move(count.error()));
  a.count = *count;
  auto name = row.text(0);
  if (!name) return fail(std::move(name.error()));
  a.metric_name = std::move(*name);
  double* figures[] = {&a.sum, &a.min, &a.max};
  for (int i = 0; i < 3; ++i) {
    auto v = row.f64(1 + i);
    if (!v) return fail(std::move(v.error()));
    *figures[i] = *v;
  }
  auto distinct = row.i64(5);
  if (!distinct) return fail(std::move(distinct.error()));
  a.unique_labels = *distinct;
  return a;
}

}  // namespace quarn::telemetry::rows
