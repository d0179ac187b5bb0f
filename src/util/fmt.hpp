// Message texts built from their parts (g++ 12 has no std::format). The system's texts are
// written with "{}" slots; fill() puts the arguments into them in order.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace quarn::fmt {

inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T v) {
  out.append(std::to_string(v));
}

// The pieces one after the other.
template <class... A>
std::string concat(const A&... pieces) {
  std::string out;
  (append(out, pieces), ...);
  return out;
}

inline void fill_into(std::string& out, std::string_view tmpl) { out.append(tmpl); }

template <class First, class... Rest>
void fill_into(std::string& out, std::string_view tmpl, const First& first, const Rest&... rest) {
  const auto at = tmpl.find("{}");
  if (at == std::string_view::npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, at));
  append(out, first);
  fill_into(out, tmpl.substr(at + 2), rest...);
}

// "{}" slots of `tmpl` filled with the arguments in order.
template <class... A>
std::string fill(std::string_view tmpl, const A&... args) {
  std::string out;
  fill_into(out, tmpl, args...);
  return out;
}

}  // namespace quarn::fmt
