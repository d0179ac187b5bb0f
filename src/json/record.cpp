/*
 * Composes the failure texts used by the typed readers and walks an object that must hold exactly
 * one member. Expect and unknown_message only build strings, while OneMemberObject drives the
 * Reader and reports through it. Its open and close must run on one instance, with the caller
 * consuming the member's value in between, because they share first_.
 */
#include "json/record.hpp"

namespace quarn::json {

std::string unknown_message(std::string_view what, std::string_view got, std::span<const std::string_view> names) {
  std::string s = "unknown ";
  bool clipped = false;
  // Chained calls run left to right, so clipped is set before the last append picks the closing
  // text.
  s.append(what).append(" `").append(clip_for_message(got, clipped)).append(clipped ? "...`, " : "`, ");
  auto quoted = [&s](std::string_view n) { s.append("`").append(n).append("`"); };
  switch (names.size()) {
    case 0:
      s.append("there are no ").append(what).append("s");
      break;
    case 1:
      s.append("expected ");
      quoted(names[0]);
      break;
    case 2:
      s.append("expected ");
      quoted(names[0]);
      s.append(" or ");
      quoted(names[1]);
      break;
    default:
      s.append("expected one of ");
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s.append(", ");
        quoted(names[i]);
      }
  }
  return s;
}

std::string Expect::text() const {
  std::string s(prefix);
  s.append(a);
  // Without b, "enum " and "Color" give "enum Color"; with b "Red", "enum Color::Red".
  if (!b.empty()) s.append("::").append(b);
  return s;
}

std::string Expect::with_count(std::size_t n) const {
  std::string s = text();
  s.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return s;
}

namespace detail {

bool OneMemberObject::open(Reader& r, const Expect& exp, std::span<const std::string_view> names,
                           std::size_t& index) {
  if (!r.enter_object()) return false;
  std::string_view key;
  const int k = r.next_key(first_, key, scratch_);
  if (k < 0) return false;
  if (k == 0) return shape_is_expected_value_ ? r.fail("expected value") : r.fail_invalid_length(0, exp.text());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) {
      // index is written only on a match, so callers must not use it after a failure.
      index = i;
      return true;
    }
  }
  return r.fail(unknown_message("variant", key, names));
}

bool OneMemberObject::close(Reader& r) {
  std::string_view key;
  // first_ still holds the state open left, so this continues the same object.
  const int k = r.next_key(first_, key, scratch_);
  if (k < 0) return false;
  if (k > 0) return r.fail(shape_is_expected_value_ ? "expected value" : "expected `}`");
  return true;
}

}  // namespace detail

}  // namespace quarn::json
