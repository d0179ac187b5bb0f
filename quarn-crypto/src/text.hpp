// Message building for error texts, private to quarn-crypto: fill each "{}" of a template with the
// next argument (strings as they are, integers in decimal).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace quarn::crypto::text {

inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T v) {
  out.append(std::to_string(v));
}

// Two lower-case hex digits of a byte.
inline std::string hex2(unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{kDigits[(v >> 4) & 0xf], kDigits[v & 0xf]};
}

inline void fill(std::string& out, std::string_view tmpl) { out.append(tmpl); }

template <class First, class... Rest>
void fill(std::string& out, std::string_view tmpl, const First& first, const Rest&... rest) {
  const auto at = tmpl.find("{}");
  if (at == std::string_view::npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, at));
  append(out, first);
  fill(out, tmpl.substr(at + 2), rest...);
}

template <class... Args>
std::string fmt(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  fill(out, tmpl, args...);
  return out;
}

}  // namespace quarn::crypto::text
