// Shared helpers of the fuzz targets.
//
// FUZZ_CHECK states an invariant of the code under test. A broken one prints where and aborts, which
// libFuzzer records as a crash with its input, and which fails the corpus replay in the normal build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);       \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace quarn::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quarn::fuzz
