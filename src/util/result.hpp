// Result<T, E>: the value-or-error type every layer returns across its boundary.
#pragma once

#include <expected>
#include <utility>

namespace quarn {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace quarn
