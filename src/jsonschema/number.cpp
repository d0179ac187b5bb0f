#include "jsonschema/number.hpp"

#include <cmath>
#include <string_view>

namespace quarn::jsonschema::detail {
namespace {

// Exponents beyond this are saturated: such numbers are out of every range a schema can state exactly,
// and the bound keeps hostile literals ("1e999999999999999999999") from overflowing.
constexpr std::int64_t kExponentCap = 1'000'000'000'000LL;

void normalise(Decimal& d) {
  std::size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
  d.digits.erase(0, lead);
  std::size_t trail = 0;
  while (trail < d.digits.size() && d.digits[d.digits.size() - 1 - trail] == '0') ++trail;
  d.digits.resize(d.digits.size() - trail);
  d.exponent += static_cast<std::int64_t>(trail);
  if (d.digits.empty()) {
    d.negative = false;
    d.exponent = 0;
  }
}

Decimal from_text(std::string_view t) {
  Decimal d;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    d.negative = true;
    ++i;
  }
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') d.digits.push_back(t[i++]);
  std::int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      d.digits.push_back(t[i++]);
      ++frac;
    }
  }
  std::int64_t e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (e < kExponentCap) e = e * 10 + (t[i] - '0');
      ++i;
    }
    if (neg) e = -e;
  }
  d.exponent = e - frac;
  normalise(d);
  return d;
}

}  // namespace

std::optional<Decimal> to_decimal(const json::Value& v) {
  const auto& r = v.repr();
  if (const auto* u = std::get_if<std::uint64_t>(&r)) {
    Decimal d;
    d.digits = std::to_string(*u);
    normalise(d);
    return d;
  }
  if (const auto* i = std::get_if<std::int64_t>(&r)) {
    Decimal d;
    d.negative = *i < 0;
    std::string s = std::to_string(*i);
    d.digits = d.negative ? s.substr(1) : s;
    normalise(d);
    return d;
  }
  if (const auto* raw = std::get_if<json::RawNumber>(&r)) return from_text(raw->text);
  return std::nullopt;
}

int compare(const Decimal& a, const Decimal& b) noexcept {
  if (a.is_zero() && b.is_zero()) return 0;
  int sign_a = a.is_zero() ? 0 : (a.negative ? -1 : 1);
  int sign_b = b.is_zero() ? 0 : (b.negative ? -1 : 1);
  if (sign_a != sign_b) return sign_a < sign_b ? -1 : 1;
  // Same sign, both non-zero: compare magnitudes, then flip for negatives.
  int mag;
  std::int64_t top_a = static_cast<std::int64_t>(a.digits.size()) + a.exponent;
  std::int64_t top_b = static_cast<std::int64_t>(b.digits.size()) + b.exponent;
  if (top_a != top_b) {
    mag = top_a < top_b ? -1 : 1;
  } else {
    int c = a.digits.compare(b.digits);
    // Equal leading positions: digit strings compare lexicographically, a prefix being smaller.
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sign_a < 0 ? -mag : mag;
}

bool is_multiple_of(const Decimal& a, const Decimal& b) {
  if (a.is_zero()) return true;
  if (b.is_zero()) return false;
  // Both scaled to the smaller exponent: a' = A * 10^(ea-e), b' = B * 10^(eb-e); test a' mod b' == 0.
  std::int64_t e = std::min(a.exponent, b.exponent);
  std::int64_t pad_a = a.exponent - e;
  std::int64_t pad_b = b.exponent - e;
  std::int64_t len_b = static_cast<std::int64_t>(b.digits.size()) + pad_b;
  std::int64_t len_a = static_cast<std::int64_t>(a.digits.size()) + pad_a;
  if (len_b <= 36 && len_a <= 100000) {
    unsigned __int128 m = 0;
    for (char c : b.digits) m = m * 10 + static_cast<unsigned>(c - '0');
    for (std::int64_t i = 0; i < pad_b; ++i) m *= 10;
    unsigned __int128 rem = 0;
    auto step = [&](unsigned digit) { rem = (rem * 10 + digit) % m; };
    for (char c : a.digits) step(static_cast<unsigned>(c - '0'));
    for (std::int64_t i = 0; i < pad_a; ++i) step(0);
    return rem == 0;
  }
  if (len_b > len_a) return false;  // |b'| > |a'| > 0
  // Out of exact reach: fall back to binary arithmetic on the rounded values.
  auto to_double = [](const Decimal& d) {
    std::string t = (d.negative ? "-" : "") + d.digits + "e" + std::to_string(d.exponent);
    return std::strtod(t.c_str(), nullptr);
  };
  double q = to_double(a) / to_double(b);
  if (!std::isfinite(q)) return false;
  return q == std::floor(q);
}

}  // namespace quarn::jsonschema::detail
