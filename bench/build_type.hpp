// The build a benchmark's figures come from. Figures of a RelWithDebInfo build and of a Release build
// differ, so every benchmark names its build on its first line.
#pragma once

#include <cstdio>

#ifndef QUARN_BENCH_BUILD_TYPE
#define QUARN_BENCH_BUILD_TYPE "unknown"
#endif

namespace quarn::bench_build {

inline void print_build_type(const char* program) {
  std::printf("%s: CMAKE_BUILD_TYPE=%s\n", program, QUARN_BENCH_BUILD_TYPE);
  std::fflush(stdout);
}

}  // namespace quarn::bench_build
