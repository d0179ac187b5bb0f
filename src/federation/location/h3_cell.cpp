/*
 * Tests by bit work on 64-bit H3 indexes whether one cell lies inside another. A text becomes an
 * index in read_h3_cell, which gives it out only once is_valid_h3_cell accepts it;
 * cell_within_constraint then compares ancestors. Bits 52 to 55 hold the resolution, bits 45 to 51
 * the base cell, and fifteen 3-bit digits fill bits 0 to 44.
 */
#include "federation/location/h3_cell.hpp"

#include <array>

namespace quarn::federation {
namespace {

// Base cells that are pentagons.
constexpr std::array<std::uint64_t, 12> kPentagonBaseCells = {4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117};

// Digit 1 is the highest, at bits 42 to 44, and digit 15 the lowest; for resolution 5 the shift is
// (15 - 5) * 3 = 30.
int digit_at(std::uint64_t index, int resolution) {
  return static_cast<int>((index >> ((15 - resolution) * 3)) & 7);
}

}  // namespace

bool is_valid_h3_cell(std::uint64_t index) {
  if ((index >> 56) != 0x08) return false;  // high bit clear, mode 1 (cell), reserved bits clear
  const std::uint64_t base = (index >> 45) & 0x7f;
  // The 7-bit field can carry up to 127, so 122 to 127 are refused here.
  if (base > 121) return false;
  const int resolution = h3_resolution(index);
  for (int r = 1; r <= 15; ++r) {
    const int d = digit_at(index, r);
    // Digits in use run 0 to 6 and unused ones must be 7, so a cell has just one index and
    // ancestors can be compared with ==.
    if (r <= resolution ? d == 7 : d != 7) return false;
  }
  bool pentagon = false;
  for (auto p : kPentagonBaseCells) pentagon = pentagon || p == base;
  if (pentagon) {
    // The first non-zero digit of a pentagon's descendants may not be 1 (the deleted k-axis).
    for (int r = 1; r <= resolution; ++r) {
      const int d = digit_at(index, r);
      // Leading zeros stay on the centre child, still a pentagon: digits 0, 0, 1 are refused, 0,
      // 2, 1 pass.
      if (d == 0) continue;
      if (d == 1) return false;
      break;
    }
  }
  return true;
}

int h3_resolution(std::uint64_t index) { return static_cast<int>((index >> 52) & 0xf); }

std::uint64_t h3_parent(std::uint64_t index, int resolution) {
  std::uint64_t parent = (index & ~(std::uint64_t{0xf} << 52)) | (static_cast<std::uint64_t>(resolution) << 52);
  // Setting all three bits makes a digit 7 whatever it was; going from resolution 5 to 3
  // overwrites digits 4 and 5.
  for (int r = resolution + 1; r <= 15; ++r) parent |= std::uint64_t{7} << ((15 - r) * 3);
  return parent;
}

std::optional<std::uint64_t> read_h3_cell(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading zeros do not count towards the 64 bits.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Sixteen hex digits fill 64 bits exactly, so the shifts below lose nothing.
  if (text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  if (!is_valid_h3_cell(value)) return std::nullopt;
  return value;
}

std::optional<std::string> geographic_constraint_cell(const std::optional<json::Value>& policy_blob) {
  if (!policy_blob || !policy_blob->is_object()) return std::nullopt;
  const json::Value* subkind = policy_blob->get("cohort_subkind");
  if (!subkind || subkind->as_string() != std::optional<std::string_view>("geographic")) return std::nullopt;
  const json::Value* constraint = policy_blob->get("geographic_constraint");
  if (!constraint || !constraint->is_object()) return std::nullopt;
  const json::Value* cell = constraint->get("cell_id");
  if (!cell) return std::nullopt;
  auto text = cell->as_string();
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool cell_within_constraint(std::string_view cell, std::string_view constraint) {
  auto c = read_h3_cell(cell);
  auto k = read_h3_cell(constraint);
  if (!c || !k) return false;
  const int kr = h3_resolution(*k);
  // Keeps h3_parent to its precondition; at equal resolutions the parent is the cell itself.
  if (h3_resolution(*c) < kr) return false;
  return h3_parent(*c, kr) == *k;
}

}  // namespace quarn::federation
