// What the consensus substrate's method bodies share: a node store answer raised as Python sees it.
#pragma once

#include <type_traits>
#include <utility>

#include "errors/node.hpp"
#include "ffi/error_map.hpp"
#include "ffi/pyerr.hpp"
#include "util/result.hpp"

namespace quarn::ffi {

// A node store answer with its error raised as pyerr_from_kind gives it ("quarnnode_<kind>" and
// the error's display).
template <class T>
Result<T, PyErrRecord> node_answer(Result<T, errors::NodeStoreError> r) {
  if (!r) return fail(pyerr_from_kind(r.error().kind(), r.error().display()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace quarn::ffi
