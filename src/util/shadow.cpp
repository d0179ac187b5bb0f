/*
 * Ends the process with a readable report when a fast path and the general path disagree. Both
 * answers go through shown, which turns arbitrary bytes into one bounded line, before anything is
 * printed.
 */
#include "util/shadow.hpp"

#include <cstdio>
#include <cstdlib>

#ifndef QUARN_SHADOW_CHECKS_ON
#define QUARN_SHADOW_CHECKS_ON 0
#endif

namespace quarn::shadow {

const bool kEnabled = QUARN_SHADOW_CHECKS_ON != 0;

namespace {

// The answer as one line that a terminal shows as it is.
std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 400;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so \x in the output can only begin an escape, never stand for
    // literal text.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out.append(hex);
    }
  }
  if (text.size() > kShown) out.append("... (" + std::to_string(text.size()) + " bytes)");
  return out;
}

}  // namespace

void mismatch(std::string_view path, std::string_view fast, std::string_view general) noexcept {
  const std::string f = shown(fast), g = shown(general);
  std::fprintf(stderr, "shadow check failed: %.*s: the fast path's answer differs from the general path's\n"
               "  fast:    %s\n  general: %s\n", static_cast<int>(path.size()), path.data(), f.c_str(), g.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarn::shadow
