/*
 * Checks that the strings in a JSON value already have the one accepted spelling for timestamps
 * and hex, and that signing times are not too far in the future. A depth-first walk picks the rule
 * for each string member from its key and stops at the first violation. The violation carries a
 * shortened copy of the value and the reason, from which a stable token and a readable message are
 * made. Nothing is rewritten, and the current time comes from the caller.
 */
#include "quarn/verify/canonical_validation.hpp"

#include "util/fmt.hpp"
#include "util/quoted.hpp"

namespace quarn::verify {
namespace {

// Counted in code points, not bytes.
constexpr std::size_t kSnippetChars = 128;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

CanonicalFormViolation violation(CanonicalFormViolation::Kind k, std::string_view value, std::string reason) {
  return CanonicalFormViolation{k, violation_snippet(value), std::move(reason), 0};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Check { None, Timestamp, SignedAt, Hex };

Check check_for(std::string_view key, std::string_view value) {
  // Must come before the "_at" suffix test, which "signed_at" also matches; otherwise it would get
  // the shape check without the comparison to the clock.
  if (key == "signed_at") return Check::SignedAt;
  if (key == "valid_to" || key == "valid_from" || key == "scrub_timestamp" || ends_with(key, "_at")) {
    return Check::Timestamp;
  }
  if (ends_with(key, "_hex") || key == "hash") return Check::Hex;
  if (key == "signature") {
    // Only a signature that looks like hex is held to the hex rule; Base64 signatures are not.
    if (value.empty()) return Check::None;
    // Either case counts as hex here, so an upper-case hex signature is still picked for the check
    // and then refused by it, instead of passing as Base64.
    for (char c : value) {
      const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return Check::None;
    }
    return Check::Hex;
  }
  return Check::None;
}

std::optional<CanonicalFormViolation> check_signed_at(std::string_view text, json::Timestamp now) {
  if (auto v = check_timestamp_shape(text)) return v;
  auto t = json::parse_rfc3339_strict(text);
  if (!t) return std::nullopt;  // the shape check already proved it reads
  // The difference is in nanoseconds, widened to 128 bits before subtracting so that a smaller
  // nanosecond part gives a negative number. One second later with nanos 100,000,000 against
  // 900,000,000 gives 200,000,000, or 0.2 s.
  const __int128 diff = (static_cast<__int128>(t->seconds) - now.seconds) * 1'000'000'000 +
                        (static_cast<__int128>(t->nanos) - static_cast<__int128>(now.nanos));
  // A time exactly at the permitted skew passes, and times in the past are not limited here.
  if (diff > static_cast<__int128>(kSignedAtMaxSkewSeconds) * 1'000'000'000) {
    CanonicalFormViolation v{CanonicalFormViolation::Kind::SignedAtInFuture, violation_snippet(text), {}, 0};
    // Whole seconds only; the fraction is cut off.
    v.seconds_ahead = static_cast<std::int64_t>(diff / 1'000'000'000);
    return v;
  }
  return std::nullopt;
}

// Strings that sit directly in an array have no key to choose a rule by and pass unchecked, while
// objects inside arrays are walked like others.
std::optional<CanonicalFormViolation> walk(const json::Value& v, json::Timestamp now) {
  if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (auto found = walk(e, now)) return found;
    }
    return std::nullopt;
  }
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;
  for (const auto& m : *obj) {
    if (const auto* s = m.value.if_string()) {
      std::optional<CanonicalFormViolation> found;
      switch (check_for(m.key, *s)) {
        case Check::None: break;
        case Check::Timestamp: found = check_timestamp_shape(*s); break;
        case Check::SignedAt: found = check_signed_at(*s, now); break;
        case Check::Hex: found = check_lower_hex(*s); break;
      }
      if (found) return found;
    } else if (m.value.is_array() || m.value.is_object()) {
      if (auto found = walk(m.value, now)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view CanonicalFormViolation::token() const {
  switch (kind) {
    case Kind::Timestamp: return "canonicalization_timestamp";
    case Kind::Hex: return "canonicalization_hex";
    case Kind::SignedAtInFuture: return "signed_at_in_future";
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

std::string CanonicalFormViolation::display() const {
  switch (kind) {
    case Kind::Timestamp: return fmt::fill("ZOL \u00a70.5 invalid datetime: {} \u2014 {}", text::quoted(value), reason);
    case Kind::Hex: return fmt::fill("ZOL \u00a70.6 invalid hex: {} \u2014 {}", text::quoted(value), reason);
    case Kind::SignedAtInFuture:
      return fmt::fill("ZOL \u00a70.7 signed_at in future: {} ({}s ahead of now)", text::quoted(value), seconds_ahead);
  }
  return {};
}

std::string violation_snippet(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Reached at the first byte of character 129, so the cut never splits a character. A text of
    // exactly 128 characters comes back whole, without the ellipsis.
    if (chars == kSnippetChars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

std::optional<CanonicalFormViolation> check_timestamp_shape(std::string_view text) {
  using K = CanonicalFormViolation::Kind;
  // Runs first because the fixed positions below rely on it. In 2024-01-02T03:04:05.678Z the point
  // is at 19, the fraction at 20 to 22 and the Z at 23.
  if (text.size() != 24) {
    return violation(K::Timestamp, text,
                     fmt::fill("length {} != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)", text.size()));
  }
  if (text[23] != 'Z') {
    return violation(K::Timestamp, text,
                     "trailing character is not literal uppercase 'Z' (ZOL \u00a70.5 forbids '+00:00' and 'z')");
  }
  if (text[19] != '.') {
    return violation(K::Timestamp, text, "expected '.' at position 19 (3 fractional digits required)");
  }
  for (std::size_t i = 20; i <= 22; ++i) {
    if (!is_digit(text[i])) return violation(K::Timestamp, text, fmt::fill("non-digit at fractional position {}", i));
  }
  // The digits and separators before the fraction are left to the parser, as are calendar limits.
  if (!json::parse_rfc3339_strict(text)) {
    return violation(K::Timestamp, text, "RFC3339 parse failed (invalid calendar values?)");
  }
  return std::nullopt;
}

// Characters are judged before the length, so "abF" is reported for its upper-case digit at
// position 2 and not for its odd length. Empty text passes.
std::optional<CanonicalFormViolation> check_lower_hex(std::string_view text) {
  using K = CanonicalFormViolation::Kind;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_digit(static_cast<char>(c)) || (c >= 'a' && c <= 'f')) continue;
    // Positions and characters are per byte, so a non-ASCII character is reported by its first
    // byte, taken as a code point of that value.
    const std::string shown = text::quoted_char(static_cast<char32_t>(c));
    if (c >= 'A' && c <= 'F') {
      return violation(K::Hex, text,
                       fmt::fill("uppercase digit {} at position {} (ZOL \u00a70.6: hex MUST be lowercase)", shown, i));
    }
    return violation(K::Hex, text, fmt::fill("non-hex character {} at position {}", shown, i));
  }
  if (text.size() % 2 != 0) {
    return violation(K::Hex, text, fmt::fill("odd hex length {} (not a whole-byte sequence)", text.size()));
  }
  return std::nullopt;
}

std::optional<CanonicalFormViolation> check_canonical_form(const json::Value& value, json::Timestamp now) {
  return walk(value, now);
}

}  // namespace quarn::verify
