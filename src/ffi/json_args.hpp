// Helpers of method bodies that take JSON text arguments and answer through a table store.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors/table_store.hpp"
#include "ffi/error_map.hpp"
#include "ffi/pyerr.hpp"
#include "json/record.hpp"
#include "util/fmt.hpp"
#include "util/result.hpp"

namespace quarn::ffi {

// Reads a JSON argument as T; a failure is ValueError "<what> decode: <reader's message at line L
// column C>".
template <class T>
Result<T, PyErrRecord> decode_json_arg(std::string_view what, std::string_view text) {
  auto v = json::decode<T>(text);
  if (!v) return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat(what, " decode: ", v.error().message())));
  return std::move(*v);
}

// An optional JSON argument: None stays absent, a text is read as decode_json_arg reads it.
template <class T>
Result<std::optional<T>, PyErrRecord> decode_optional_json_arg(std::string_view what,
                                                               std::optional<std::string_view> text) {
  if (!text) return std::optional<T>{};
  auto v = decode_json_arg<T>(what, *text);
  if (!v) return fail(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// A table store's answer with its error raised as pyerr_from_kind gives it.
template <class T>
Result<T, PyErrRecord> table_store_answer(Result<T, errors::TableStoreError> r) {
  if (!r) return fail(table_store_error_to_pyerr(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace quarn::ffi
