// Read orders of a column description (store/common/row_columns.hpp) and the checks of a
// description at compile time. A description here is any tuple of columns with a `name`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace quarn::store::columns {

// ---- read orders ---------------------------------------------------------------------------------

// Whole: read and convert at once. Fetch: read the stored form only; Finish: convert what Fetch
// read (SQLite keeps it as a view into the row until then).
enum class Phase : std::uint8_t { Whole, Fetch, Finish };

struct Step {
  std::string_view name;
  Phase phase = Phase::Whole;
  constexpr Step(const char* column) : name(column) {}  // NOLINT: a bare name is a whole read
  constexpr Step(std::string_view column, Phase p) : name(column), phase(p) {}
};

constexpr Step fetch(std::string_view column) { return {column, Phase::Fetch}; }
constexpr Step finish(std::string_view column) { return {column, Phase::Finish}; }

inline constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

// The place of `name` in a description, kNoColumn when it has none.
template <class Tuple>
constexpr std::size_t column_index(const Tuple& columns, std::string_view name) {
  std::size_t found = kNoColumn;
  std::size_t i = 0;
  std::apply([&](const auto&... c) { ((found = (found == kNoColumn && c.name == name) ? i : found, ++i), ...); },
             columns);
  return found;
}

// True when the steps read every column of the description exactly once: one whole read, or a
// fetch followed later by its finish.
template <class Tuple, class Steps>
constexpr bool covers_once(const Tuple& columns, const Steps& steps) {
  constexpr std::size_t count = std::tuple_size_v<Tuple>;
  int whole[count > 0 ? count : 1] = {};
  int fetched[count > 0 ? count : 1] = {};
  int finished[count > 0 ? count : 1] = {};
  for (const Step& s : steps) {
    const std::size_t i = column_index(columns, s.name);
    if (i == kNoColumn) return false;
    if (s.phase == Phase::Whole) ++whole[i];
    if (s.phase == Phase::Fetch) ++fetched[i];
    if (s.phase == Phase::Finish) {
      if (fetched[i] != 1) return false;
      ++finished[i];
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const bool once = (whole[i] == 1 && fetched[i] == 0 && finished[i] == 0) ||
                      (whole[i] == 0 && fetched[i] == 1 && finished[i] == 1);
    if (!once) return false;
  }
  return true;
}

// True when `names` name every column of the description exactly once (an order of whole reads).
template <class Tuple, class Names>
constexpr bool names_once(const Tuple& columns, const Names& names) {
  constexpr std::size_t count = std::tuple_size_v<Tuple>;
  int seen[count > 0 ? count : 1] = {};
  for (std::string_view name : names) {
    const std::size_t i = column_index(columns, name);
    if (i == kNoColumn || seen[i]++ != 0) return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (seen[i] != 1) return false;
  }
  return true;
}

}  // namespace quarn::store::columns
