// Exact decimal view of JSON numbers, so that 1.0 equals 1, thirty-digit integers compare exactly and
// multipleOf with decimal divisors has no binary rounding. Internal to the validator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace quarn::jsonschema::detail {

// value = (negative ? -1 : 1) * digits * 10^exponent; digits has no leading or trailing zeros
// (zero is the empty digit string, never negative).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool is_zero() const noexcept { return digits.empty(); }
  bool is_integer() const noexcept { return exponent >= 0; }
};

// Empty for non-numbers.
std::optional<Decimal> to_decimal(const json::Value& v);
int compare(const Decimal& a, const Decimal& b) noexcept;
// a is an integer multiple of b (b > 0).
bool is_multiple_of(const Decimal& a, const Decimal& b);

}  // namespace quarn::jsonschema::detail
