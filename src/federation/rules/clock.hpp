// The wall clock as the directory rules read it: UTC, cut to whole microseconds so a time the
// rules compare or record agrees with what either backend stores.
#pragma once

#include <chrono>

#include "json/time.hpp"

namespace quarn::federation::rules {

inline json::Timestamp wall_clock_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return json::Timestamp::from_sys(now).truncated_to_micros();
}

}  // namespace quarn::federation::rules
