#include "json/plain_scan.hpp"

#include "json/word_scan.hpp"

namespace quarn::json {
namespace {

// A cursor over a text in the plain form; every method answers false when the text leaves the
// form or its syntax, and the scan then ends without an answer.
class PlainCursor {
 public:
  explicit PlainCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  // Consumes `c` after white space.
  bool take(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool at(char c) {
    skip_ws();
    return p_ < end_ && *p_ == c;
  }
  bool at_end() {
    skip_ws();
    return p_ == end_;
  }

  // A string after white space: its bytes between the quotes.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    // Straight to the first byte that is a quote, a backslash, a control byte or above 0x7F, or to
    // the last few bytes; the loop below decides.
    p_ = word_scan::skip_plain(p_, end_);
    for (; p_ < end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7F || c == '\\') return false;
    }
    return false;
  }

  // Any value in the form, `depth` containers deep.
  bool skip_value(int depth) {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        if (depth >= kPlainDepth) return false;
        ++p_;
        if (take(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (take(','));
        return take(']');
      }
      case '{': {
        if (depth >= kPlainDepth) return false;
        ++p_;
        if (take('}')) return true;
        do {
          std::string_view key;
          if (!string(key) || !take(':') || !skip_value(depth + 1)) return false;
        } while (take(','));
        return take('}');
      }
      default: return false;
    }
  }

 private:
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<PlainFirstString> plain_member_first_string(std::string_view text, std::string_view name) {
  PlainCursor c(text);
  if (!c.take('{')) return std::nullopt;
  PlainFirstString found;
  if (!c.take('}')) {
    do {
      std::string_view key;
      if (!c.string(key) || !c.take(':')) return std::nullopt;
      if (key != name) {
        if (!c.skip_value(1)) return std::nullopt;
        continue;
      }
      // A repeated name: the parsed object keeps the last.
      found.text.reset();
      if (!c.at('[')) {
        if (!c.skip_value(1)) return std::nullopt;
        continue;
      }
      c.take('[');
      if (c.take(']')) continue;
      if (c.at('"')) {
        std::string_view first;
        if (!c.string(first)) return std::nullopt;
        found.text = first;
      } else if (!c.skip_value(2)) {
        return std::nullopt;
      }
      while (c.take(',')) {
        if (!c.skip_value(2)) return std::nullopt;
      }
      if (!c.take(']')) return std::nullopt;
    } while (c.take(','));
    if (!c.take('}')) return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  return found;
}

}  // namespace quarn::json
