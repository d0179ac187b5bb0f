// Keyset paging cursors: a version text, the last row's sort time and its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "store/common/time.hpp"

namespace quarn {

inline constexpr std::string_view kCursorVersionV1 = "v1";

// Each listing names the two position members after its own columns (`last_valid_from`,
// `last_key_id`, ...); the store layer only needs their values.
struct PageCursor {
  std::string version;
  UtcTime last_at{};
  std::string last_id;

  friend bool operator==(const PageCursor&, const PageCursor&) = default;
};

// The cursor of the next page, built from the page's last row. Checks nothing.
inline PageCursor cursor_v1(UtcTime last_at, std::string last_id) {
  return PageCursor{std::string(kCursorVersionV1), last_at, std::move(last_id)};
}

inline bool is_cursor_v1(const PageCursor& c) { return c.version == kCursorVersionV1; }

// A listing reads exactly `limit` rows; a full page gets a cursor, a shorter one none.
inline bool page_is_full(std::size_t rows, std::int64_t limit) {
  return limit > 0 && rows == static_cast<std::size_t>(limit);
}

}  // namespace quarn
