#include "json/record.hpp"

namespace quarn::json {

std::string unknown_message(std::string_view what, std::string_view got, std::span<const std::string_view> names) {
  std::string s = "unknown ";
  bool clipped = false;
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
  if (!b.empty()) s.append("::").append(b);
  return s;
}

std::string Expect::with_count(std::size_t n) const {
  std::string s = text();
  s.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return s;
}

}  // namespace quarn::json
