// The row readers the two dialects share: the columns are read by position with the same typed
// getters on SQLite's and PostgreSQL's rows, so each reader is written once over the row type.
// A column that cannot be read is handed, with the column's name, to the dialect's `named(column,
// error)`, whose answer is the reader's failure: SQLite's passes the row's own error on (a failure
// of the session's row step), PostgreSQL's names the column ("decode <column>: ...").
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "telemetry/bodies.hpp"
#include "util/result.hpp"

namespace quarn::telemetry::rows {

template <class Row>
using RowError = std::remove_cvref_t<decltype(std::declval<const Row&>().i64(0).error())>;

// What a reader over `Row` answers when `Named` words its failures.
template <class T, class Row, class Named>
using Read = Result<T, std::invoke_result_t<Named&, std::string_view, RowError<Row>&&>>;

// The row's own error, unchanged: for a session that reports it as a failure of its step.
struct AsIs {
  template <class E>
  E operator()(std::string_view, E&& e) const {
    return std::forward<E>(e);
  }
};

// Two integers, named `first` and `second`.
template <class Row, class Named>
Read<std::pair<std::int64_t, std::int64_t>, Row, Named> pair_i64(const Row& row, Named named, std::string_view first,
                                                                  std::string_view second) {
  auto a = row.i64(0);
  if (!a) return fail(named(first, std::move(a.error())));
  auto b = row.i64(1);
  if (!b) return fail(named(second, std::move(b.error())));
  return std::pair{*a, *b};
}

// A key, named `key`, and its count (never below 0).
template <class Row, class Named>
Read<std::pair<std::string, std::int64_t>, Row, Named> key_count(const Row& row, Named named, std::string_view key) {
  auto k = row.text(0);
  if (!k) return fail(named(key, std::move(k.error())));
  auto c = row.i64(1);
  if (!c) return fail(named("count", std::move(c.error())));
  return std::pair{std::move(*k), std::max<std::int64_t>(*c, 0)};
}

// A summary node's version, type and attributes text.
template <class Row, class Named>
Read<StoredNode, Row, Named> stored_node(const Row& row, Named named) {
  StoredNode n;
  auto v = row.i32(0);
  if (!v) return fail(named("version", std::move(v.error())));
  n.version = *v;
  auto t = row.text(1);
  if (!t) return fail(named("node_type", std::move(t.error())));
  n.node_type = std::move(*t);
  auto a = row.text(2);
  if (!a) return fail(named("attributes", std::move(a.error())));
  n.attributes = std::move(*a);
  return n;
}

// A metric's figures over raw observations: name, sum, min, max, avg, count, distinct labels.
template <class Row, class Named>
Read<Aggregate, Row, Named> raw_aggregate(const Row& row, Named named) {
  Aggregate a;
  auto name = row.text(0);
  if (!name) return fail(named("metric_name", std::move(name.error())));
  a.metric_name = std::move(*name);
  constexpr std::string_view kFigures[] = {"sum_v", "min_v", "max_v", "avg_v"};
  double* figures[] = {&a.sum, &a.min, &a.max, &a.avg};
  for (int i = 0; i < 4; ++i) {
    auto v = row.f64(1 + i);
    if (!v) return fail(named(kFigures[i], std::move(v.error())));
    *figures[i] = *v;
  }
  auto count = row.i64(5);
  if (!count) return fail(named("count_v", std::move(count.error())));
  a.count = *count;
  auto distinct = row.i64(6);
  if (!distinct) return fail(named("unique_labels", std::move(distinct.error())));
  a.unique_labels = *distinct;
  return a;
}

// A metric's figures over lower summaries: name, sum, min, max, count, distinct labels (the
// average is worked out from the sums). The count and the sum are read first, then the rest in
// column order, so that a row with several unreadable columns names the first in that order.
template <class Row, class Named>
Read<Aggregate, Row, Named> higher_aggregate(const Row& row, Named named) {
  Aggregate a;
  auto count = row.i64(4);
  if (!count) return fail(named("count_v", std::move(count.error())));
  a.count = *count;
  auto sum = row.f64(1);
  if (!sum) return fail(named("sum_v", std::move(sum.error())));
  a.sum = *sum;
  auto name = row.text(0);
  if (!name) return fail(named("metric_name", std::move(name.error())));
  a.metric_name = std::move(*name);
  auto min = row.f64(2);
  if (!min) return fail(named("min_v", std::move(min.error())));
  a.min = *min;
  auto max = row.f64(3);
  if (!max) return fail(named("max_v", std::move(max.error())));
  a.max = *max;
  auto distinct = row.i64(5);
  if (!distinct) return fail(named("unique_labels", std::move(distinct.error())));
  a.unique_labels = *distinct;
  return a;
}

}  // namespace quarn::telemetry::rows
