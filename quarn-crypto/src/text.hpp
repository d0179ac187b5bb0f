// Message building for error texts inside quarn-crypto.
#pragma once

#include <string>

#include "util/fmt.hpp"

namespace quarn::crypto::text {

using quarn::fmt::append;

// Two lower-case hex digits of a byte.
inline std::string hex2(unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{kDigits[(v >> 4) & 0xf], kDigits[v & 0xf]};
}

template <class... Args>
std::string fmt(std::string_view tmpl, const Args&... args) {
  return quarn::fmt::fill(tmpl, args...);
}

}  // namespace quarn::crypto::text
