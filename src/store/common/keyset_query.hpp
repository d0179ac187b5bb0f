// The run-time query of a keyset-paged listing: conditions in the order they are added, each with
// one bound parameter numbered by its position, then the cursor's pair and the limit. The dialect
// D supplies `Params` (its list of bound values), `value(x)` (one value as a parameter),
// `placeholder(n)` ("?n" or "$n") and `kNoCondition` (the WHERE text when nothing is added); it
// may supply `limit_placeholder(n)`, the limit's own form (placeholder(n) when it does not).
// SQL text is built only from the caller's constants; every outside value is a parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/fmt.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::store {

template <class D>
struct KeysetQuery {
  std::string where;
  typename D::Params params;

  // "<condition><placeholder>", e.g. add("status = ", word).
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the placeholder's concatenation, inlined
  template <class V>
  void add(std::string_view condition, V&& value) {
    params.push_back(D::value(std::forward<V>(value)));
    if (!where.empty()) where += " AND ";
    where += condition;
    where += D::placeholder(params.size());
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
  // "<pair> < (p, q)": the rows after the cursor in (sort DESC, id DESC) order.
  template <class At, class Id>
  void after(std::string_view pair, At&& last_at, Id&& last_id) {
    params.push_back(D::value(std::forward<At>(last_at)));
    params.push_back(D::value(std::forward<Id>(last_id)));
    if (!where.empty()) where += " AND ";
    fmt::fill_into(where, "{} < ({}, {})", pair, D::placeholder(params.size() - 1), D::placeholder(params.size()));
  }
  // "SELECT <head> WHERE <conditions> ORDER BY <order> LIMIT p", the limit bound last.
  std::string sql(std::string_view head, std::string_view order, std::int64_t limit) {
    params.push_back(D::value(limit));
    std::string limit_text;
    if constexpr (requires { D::limit_placeholder(params.size()); }) {
      limit_text = D::limit_placeholder(params.size());
    } else {
      limit_text = D::placeholder(params.size());
    }
    return fmt::fill("SELECT {} WHERE {} ORDER BY {} LIMIT {}", head,
                     where.empty() ? std::string_view(D::kNoCondition) : std::string_view(where), order, limit_text);
  }
};

}  // namespace quarn::store
