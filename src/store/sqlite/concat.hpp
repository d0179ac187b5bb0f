// Message texts of this layer joined from their parts (g++ 12 has no std::format).
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace quarn::store::detail {

// Joins pieces left to right into one string: concat folds over append_piece, whose overload for
// each argument's type is picked at compile time.
inline void append_piece(std::string& out, std::string_view s) { out.append(s); }
inline void append_piece(std::string& out, const char* s) { out.append(s); }
inline void append_piece(std::string& out, const std::string& s) { out.append(s); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }
// Integers append as decimal digits, so a std::uint8_t of 65 adds "65", not "A".
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_piece(std::string& out, T v) {
  out.append(std::to_string(v));
}

// With no pieces the fold does nothing and the result is empty.
template <class... A>
std::string concat(const A&... pieces) {
  std::string out;
  (append_piece(out, pieces), ...);
  return out;
}

}  // namespace quarn::store::detail
