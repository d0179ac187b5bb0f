// Shadow checks: a kept fast path's answer compared with the general path's.
//
// A behaviour has one implementation. Where a faster variant of a leaf is kept (a measured gain of
// more than about 1.5x on a path users hit), one named function chooses it, and in a build
// configured with QUARN_SHADOW_CHECKS (the test and sanitizer builds) that function also computes
// the general path's answer and stops the process when the two differ, as SQLite checks its record
// comparators. Every test that reaches the fast path then holds it to the general one, on every
// call. Not assert: the test builds define NDEBUG.
#pragma once

#include <string>
#include <string_view>

namespace quarn::shadow {

// Whether this build runs the checks; fixed when the build is configured.
extern const bool kEnabled;

// Stops the process: writes "shadow check failed: <path>" and both answers (each cut to a few
// hundred bytes, bytes outside printable ASCII as \xNN) to standard error, then aborts.
[[noreturn]] void mismatch(std::string_view path, std::string_view fast, std::string_view general) noexcept;

// mismatch() unless the two answers are the same bytes.
inline void expect_same(std::string_view path, std::string_view fast, std::string_view general) noexcept {
  if (fast != general) mismatch(path, fast, general);
}

}  // namespace quarn::shadow
