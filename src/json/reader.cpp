/*
 * Walks a JSON text with a single byte cursor and either builds a Value, hands out scalars and
 * container steps one at a time, or validates without building. Every read starts by classifying
 * the first byte after white space; containers are then entered, stepped with a caller-held flag,
 * and closed by the step that meets the bracket, which also gives the depth level back. The
 * cursor, the depth count and the first recorded failure are shared by all methods, so a failing
 * method must move past the offending byte before it reports, because the position is taken from
 * the cursor. A whole-text read has to end with the check for trailing characters.
 */
#include "json/reader.hpp"

#include "json/word_scan.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

namespace quarn::json {

namespace {

// Bytes a string body may hold without further thought: printable ASCII other than quote and backslash.
constexpr std::array<bool, 256> kPlain = [] {
  // Entries from 0x80 up stay false, so those bytes leave the fast loop in string_body and get the
  // UTF-8 check. 0x7F is accepted, since JSON bars only control characters below 0x20.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit; parse_escape relies on the negative value to reject
// it before shifting the digit in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Magnitude of a non-negative integer literal, or nothing when it exceeds u64.
std::optional<std::uint64_t> parse_magnitude(std::string_view digits) {
  // The sign must already be stripped, as from_chars takes no minus for an unsigned type. The end
  // pointer check also refuses digits followed by anything else.
  std::uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Error::message() const {
  // Line numbers start at 1, so 0 marks an error without a position, as left by a reader built
  // with positions off.
  if (line == 0) return reason;
  std::string s = reason;
  s.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
  return s;
}

std::string_view clip_for_message(std::string_view s, bool& clipped) noexcept {
  clipped = s.size() > kEchoLimit;
  if (!clipped) return s;
  // Since s is longer than the limit, s[n] is a readable byte, the first one cut off. While it is
  // a continuation byte (10xxxxxx) the cut would split a character, so it moves back: with a
  // three-byte character at 1023 to 1025, n goes from 1024 to 1023 and the whole character is
  // dropped.
  std::size_t n = kEchoLimit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0u) == 0x80u) --n;
  return s.substr(0, n);
}

void append_debug_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::optional<double> number_text_to_f64(std::string_view text) noexcept {
  double d = 0;
  // from_chars reports the same out_of_range code for results too large and too small, which is
  // why the text is examined again below.
  auto r = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return d;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: decide between underflow (reads as zero, like any JSON reader rounding) and
  // overflow (no double) from the decimal exponent of the first significant digit.
  bool neg = !text.empty() && text[0] == '-';
  std::size_t i = neg ? 1 : 0;
  long long lead = 0;  // decimal exponent of the first non-zero digit, before the explicit exponent
  bool seen_nonzero = false;
  long long int_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    // Leading zeros carry no weight and are not counted, so the count gives the magnitude of the
    // integer part: 123 has three digits and lead becomes 2.
    if (text[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      ++int_digits;
    }
  }
  if (seen_nonzero) {
    lead = int_digits - 1;
  } else if (i < text.size() && text[i] == '.') {
    long long zeros = 0;
    for (++i; i < text.size() && text[i] == '0'; ++i) ++zeros;
    // With a zero integer part, the zeros after the point set the exponent: 0.001 has two of them,
    // so lead is -3, matching 1e-3.
    lead = -zeros - 1;
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  long long exp = 0;
  if (i < text.size()) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Accumulation stops once the value reaches a million, which keeps an exponent of many
      // digits from overflowing exp. The digits are not checked here; the text is expected to be a
      // literal that scan_number has accepted.
      if (exp < 1000000) exp = exp * 10 + (text[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  // Only the sign of the sum matters, because the value is already known to lie outside the range
  // of double. For -1e-400, lead is 0 and exp is -400, so the result is -0.0; for 1e400 the sum is
  // positive and there is no answer.
  if (lead + exp < 0) return neg ? -0.0 : 0.0;
  return std::nullopt;
}

void Reader::skip_ws() noexcept {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
}

// One byte decides the shape, so True, False or Null only promises a first letter; expect_literal
// must still check the rest of the word. White space stays consumed, which leaves p_ on the first
// byte of the value.
Token Reader::peek() noexcept {
  skip_ws();
  if (p_ == end_) return Token::End;
  switch (*p_) {
    case 'n': return Token::Null;
    case 't': return Token::True;
    case 'f': return Token::False;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Token::Number;
    default: return Token::Invalid;
  }
}

bool Reader::fail_at(std::size_t offset, std::string reason) {
  // Callers unwinding from a nested failure may report again; returning here keeps the innermost
  // reason and its position.
  if (failed_) return false;
  failed_ = true;
  error_.reason = std::move(reason);
  if (positions_) {
    std::uint32_t line = 1;
    std::size_t line_start = 0;
    const char* s = begin_;
    for (std::size_t i = 0; i < offset; ++i) {
      if (s[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_.line = line;
    error_.column = static_cast<std::uint32_t>(offset - line_start);
  }
  return false;
}

bool Reader::fail(std::string reason) { return fail_at(offset(), std::move(reason)); }

bool Reader::fail_invalid_value(std::string_view found, std::string_view expecting) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expecting);
  return fail(std::move(s));
}

bool Reader::fail_invalid_length(std::size_t length, std::string_view expecting) {
  std::string s = "invalid length ";
  s.append(std::to_string(length)).append(", expected ").append(expecting);
  return fail(std::move(s));
}

bool Reader::descend() {
  // The level is counted before the test, so depth 127 passes and 128 fails. The matching
  // decrement is in next_key and next_element, when they consume the closing bracket.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

bool Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != c) {
      // The mismatching byte counts as read, so "nulx" is reported at column 4.
      ++p_;
      return fail("expected ident");
    }
    ++p_;
  }
  return true;
}

// Reads the rest of an escape (the backslash is consumed). Appends the decoded text when out is set.
bool Reader::parse_escape(std::string* out) {
  if (p_ == end_) return fail("EOF while parsing a string");
  char c = *p_++;
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return fail("invalid escape");
  }
  // Zero can stand for "not a simple escape" because no short escape decodes to a zero byte; only
  // the u case gets past this point.
  if (simple) {
    if (out) out->push_back(simple);
    return true;
  }
  auto hex4 = [this](std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("EOF while parsing a string");
      int h = hex_value(*p_++);
      if (h < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  // A surrogate escape without its partner is a lone surrogate, whichever half it is. A leading
  // half must be followed at once by a second \u escape: anything else there ends the escape
  // early (the byte that does is counted as read).
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  // A trailing half cannot come first. Both halves share one reason text, so the message says
  // "leading" here too.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail("EOF while parsing a string");
      if (*p_++ != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t lo = 0;
    if (!hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  if (out) utf8::append(*out, static_cast<char32_t>(cp));
  return true;
}

// The body of a string after its opening quote. Three modes: build (out set, view null) appends
// the decoded text to out; view (both set) answers a view into the text when no escape occurs and
// falls back to building into out; skip (both null) only validates.
bool Reader::string_body(std::string* out, std::string_view* view) {
  // Marks the beginning of the run not yet copied to out. Raw bytes, multi-byte characters
  // included, are appended as one run when a quote or a backslash ends it, and start is moved past
  // each escape.
  const char* start = p_;
  bool building = (view == nullptr);
  for (;;) {
    // Eight bytes at a time while none needs attention (quote, backslash, control, non-ASCII); a
    // false alarm only falls through to the byte loop.
    while (end_ - p_ >= 8) {
      std::uint64_t v;
      // memcpy reads the eight bytes without requiring p_ to be aligned.
      std::memcpy(&v, p_, 8);
      if (word_scan::needs_escape_or_non_ascii(v)) break;
      p_ += 8;
    }
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (!building) {
        *view = std::string_view(start, static_cast<std::size_t>(p_ - start));
      } else if (out) {
        out->append(start, p_);
        // An escape occurred in view mode, so the view points into out and lasts only until the
        // caller changes that string.
        if (view) *view = *out;
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (out) {
        if (!building) {
          // In view mode out is a scratch string that may still hold an earlier key or value, so
          // it is emptied at the first escape. Build mode does not clear: its callers pass an
          // empty string.
          out->clear();
          building = true;
        }
        out->append(start, p_);
      }
      ++p_;
      if (!parse_escape(out)) return false;
      start = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A zero length means the bytes at p_ form no valid UTF-8 sequence before end_. A valid
    // sequence is stepped over whole and stays part of the current run.
    std::size_t n = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) {
      ++p_;
      return fail("invalid unicode code point");
    }
    p_ += n;
  }
}

bool Reader::scan_number(std::string_view& text, bool& integer) {
  // Requires peek to have answered Number: the first byte is read without a bounds check. The scan
  // stops at the first byte that cannot continue the number and leaves it unread, so "1x" succeeds
  // here and the x is rejected by whatever reads next.
  const char* s = p_;
  integer = true;
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
  }
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone before the fraction or exponent, so 01 is an error, not a 0
    // followed by a stray digit.
    if (p_ < end_ && is_digit(*p_)) {
      ++p_;
      return fail("invalid number");
    }
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    ++p_;
    return fail("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) {
      ++p_;
      return fail("invalid number");
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) {
      ++p_;
      return fail("invalid number");
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  text = std::string_view(s, static_cast<std::size_t>(p_ - s));
  return true;
}

bool Reader::parse_number(Value& out) {
  std::string_view text;
  bool integer = false;
  if (!scan_number(text, integer)) return false;
  // Integers that fit are stored as numbers: unsigned when not negative, signed when negative.
  // Fractions, exponents and integers beyond 64 bits keep their literal text, so no digits are
  // lost. A "-0" has magnitude 0 and becomes an unsigned zero.
  if (integer) {
    bool neg = text[0] == '-';
    if (auto mag = parse_magnitude(neg ? text.substr(1) : text)) {
      if (!neg || *mag == 0) {
        out.repr() = *mag;
        return true;
      }
      // The limit is 2^63, one more than INT64_MAX, so that -9223372036854775808 still fits. The
      // subtraction is done in unsigned arithmetic, where it wraps instead of overflowing: for 5
      // it yields 2^64 - 5, which converts to -5.
      if (*mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.repr() = static_cast<std::int64_t>(0 - *mag);
        return true;
      }
    }
  }
  out.repr() = RawNumber{std::string(text)};
  return true;
}

bool Reader::read_value(Value& out) {
  switch (peek()) {
    case Token::End: return fail("EOF while parsing a value");
    case Token::Invalid: ++p_; return fail("expected value");
    case Token::Null:
      if (!expect_literal("null")) return false;
      out.repr().emplace<std::monostate>();
      return true;
    case Token::True:
      if (!expect_literal("true")) return false;
      out.repr() = true;
      return true;
    case Token::False:
      if (!expect_literal("false")) return false;
      out.repr() = false;
      return true;
    case Token::Number: return parse_number(out);
    case Token::String: {
      ++p_;
      // The string is emplaced first and decoded in place, so a failure leaves partial text in
      // out.
      return string_body(&out.repr().emplace<std::string>(), nullptr);
    }
    case Token::Array: {
      if (!enter_array()) return false;
      // Elements are read in place into a buffer kept per depth (only one container is open at
      // each depth), then moved once into an array of exactly the final size.
      std::vector<Value>& buf = buffers(depth_).values;
      bool first = true;
      for (;;) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        // The new slot stays put while it is being filled, because nested containers use the
        // buffers of deeper levels and do not grow this one.
        if (!read_value(buf.emplace_back())) return false;
      }
      Array arr(std::make_move_iterator(buf.begin()), std::make_move_iterator(buf.end()));
      // Clearing drops the moved-from elements but keeps the capacity for the next array at this
      // depth.
      buf.clear();
      out.repr().emplace<Array>(std::move(arr));
      return true;
    }
    case Token::Object: {
      if (!enter_object()) return false;
      std::vector<Member>& buf = buffers(depth_).members;
      bool first = true;
      std::string scratch;
      std::string_view key;
      for (;;) {
        int r = next_key(first, key, scratch);
        if (r < 0) return false;
        if (r == 0) break;
        Member& m = buf.emplace_back();
        // The key is copied at once, since it may be a view into scratch, which the next escaped
        // key overwrites.
        m.key.assign(key);
        if (!read_value(m.value)) return false;
      }
      // next_key has already lowered depth_ on reading the brace, so depth_ + 1 is the level of
      // the object just closed, the same one buf came from.
      out.repr().emplace<Object>(Object::adopt_sorted(sorted_members(buf, buffers(depth_ + 1).order)));
      buf.clear();
      return true;
    }
  }
  return false;
}

// Moves the members of one object out of its read buffer in ascending bytewise key order, keeping
// the last of repeated keys. Sorting indices instead of members moves every member exactly once.
std::vector<Member> Reader::sorted_members(std::vector<Member>& buf, std::vector<std::uint32_t>& order) {
  const std::size_t n = buf.size();
  bool sorted = true;
  // Strictly ascending keys prove both the order and the absence of duplicates, so the members can
  // be moved across without building an index. Objects with no member or one take this path too.
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = buf[i - 1].key < buf[i].key;
  std::vector<Member> members;
  if (sorted) {
    members.assign(std::make_move_iterator(buf.begin()), std::make_move_iterator(buf.end()));
    return members;
  }
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto less = [&buf](std::uint32_t a, std::uint32_t b) { return buf[a].key < buf[b].key; };
  // Small objects use an insertion sort on the indices. It shifts only on strictly less, so it is
  // as stable as the std::stable_sort used for larger ones, and the loop below depends on that.
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t x = order[i];
      std::size_t j = i;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  // For keys b, a, b the sorted order is 1, 0, 2. Position 1 is skipped because position 2 holds
  // the same key, leaving a and the last b. The key comparison looks only at members not yet moved
  // out.
  members.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Stable order keeps text order among equal keys: the last of a run is the one that wins.
    if (i + 1 < n && buf[order[i]].key == buf[order[i + 1]].key) continue;
    members.push_back(std::move(buf[order[i]]));
  }
  return members;
}

Reader::Buffers& Reader::buffers(int depth) {
  // Capacity for every depth the limit allows is reserved up front, so adding a deeper level never
  // moves the levels whose buffers are being filled; levels are built only when reached.
  if (buffers_.capacity() == 0) buffers_.reserve(kMaxDepth + 2);
  while (buffers_.size() <= static_cast<std::size_t>(depth)) buffers_.emplace_back();
  // The deepest index is 127, which needs 128 entries and so stays within the 129 reserved;
  // references held by outer read_value calls remain valid.
  return buffers_[static_cast<std::size_t>(depth)];
}

// Applies the same syntax, UTF-8 and depth checks as read_value but creates no Value and uses no
// per-depth buffers. Only keys with escapes are decoded, into a local scratch string.
bool Reader::skip_value() {
  switch (peek()) {
    case Token::End: return fail("EOF while parsing a value");
    case Token::Invalid: ++p_; return fail("expected value");
    case Token::Null: return expect_literal("null");
    case Token::True: return expect_literal("true");
    case Token::False: return expect_literal("false");
    case Token::Number: {
      std::string_view text;
      bool integer = false;
      return scan_number(text, integer);
    }
    case Token::String: ++p_; return string_body(nullptr, nullptr);
    case Token::Array: {
      if (!enter_array()) return false;
      bool first = true;
      for (;;) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) return true;
        if (!skip_value()) return false;
      }
    }
    case Token::Object: {
      if (!enter_object()) return false;
      bool first = true;
      std::string scratch;
      std::string_view key;
      for (;;) {
        int r = next_key(first, key, scratch);
        if (r < 0) return false;
        if (r == 0) return true;
        if (!skip_value()) return false;
      }
    }
  }
  return false;
}

bool Reader::enter_object() {
  ++p_;
  return descend();
}

bool Reader::enter_array() {
  ++p_;
  return descend();
}

int Reader::next_key(bool& first, std::string_view& key, std::string& scratch) {
  skip_ws();
  // The comma expression records the failure and then returns -1, because the false from fail
  // would read as 0, the end of the object.
  if (p_ == end_) return fail("EOF while parsing an object"), -1;
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return 0;
  }
  // A comma is required before each key but the first. An object opening with a comma therefore
  // reaches the quote check below and fails with "key must be a string".
  if (first) {
    first = false;
  } else {
    if (*p_ != ',') {
      ++p_;
      return fail("expected `,` or `}`"), -1;
    }
    ++p_;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value"), -1;
    if (*p_ == '}') {
      ++p_;
      return fail("trailing comma"), -1;
    }
  }
  if (*p_ != '"') {
    ++p_;
    return fail("key must be a string"), -1;
  }
  ++p_;
  if (!string_body(&scratch, &key)) return -1;
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing an object"), -1;
  if (*p_ != ':') {
    ++p_;
    return fail("expected `:`"), -1;
  }
  ++p_;
  return 1;
}

int Reader::next_element(bool& first) {
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a list"), -1;
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return 0;
  }
  if (first) {
    first = false;
    return 1;
  }
  if (*p_ != ',') {
    ++p_;
    return fail("expected `,` or `]`"), -1;
  }
  ++p_;
  skip_ws();
  // Only a bracket is checked for after the comma. If the text ends there, 1 is still returned and
  // the value reader reports the end of input.
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    return fail("trailing comma"), -1;
  }
  return 1;
}

bool Reader::finish() {
  // An earlier failure keeps its own reason; the rest of the text is not examined.
  if (failed_) return false;
  skip_ws();
  if (p_ != end_) {
    ++p_;
    return fail("trailing characters");
  }
  return true;
}

bool Reader::try_null() noexcept {
  // A word that merely starts like null is left in place without recording a failure, so the next
  // read reports it. White space is consumed either way.
  if (peek() == Token::Null && end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return false;
}

std::string Reader::describe_found() {
  switch (peek()) {
    // An empty answer from a scalar means its own syntax was bad and the failure is already
    // recorded; fail_invalid_type checks failed_ before using the text.
    case Token::Null: return expect_literal("null") ? "null" : "";
    case Token::True: return expect_literal("true") ? "boolean `true`" : "";
    case Token::False: return expect_literal("false") ? "boolean `false`" : "";
    case Token::Number: {
      std::string_view text;
      bool integer = false;
      if (!scan_number(text, integer)) return "";
      std::string s = integer ? "integer `" : "floating point `";
      if (text == "-0") text = "0";
      s.append(text).push_back('`');
      return s;
    }
    case Token::String: {
      ++p_;
      std::string body;
      if (!string_body(&body, nullptr)) return "";
      std::string s = "string ";
      bool clipped = false;
      append_debug_quoted(s, clip_for_message(body, clipped));
      if (clipped) s.append("...");
      return s;
    }
    case Token::Array: return "sequence";
    case Token::Object: return "map";
    default: return "";
  }
}

bool Reader::fail_invalid_type(std::string_view expecting) {
  Token t = peek();
  if (t == Token::End) return fail("EOF while parsing a value");
  if (t == Token::Invalid) {
    ++p_;
    return fail("expected value");
  }
  // Taken after peek has skipped white space, so it is the offset of the value's first byte.
  // Adding 1 counts an opening bracket as read: asking for a boolean at "[1]" fails at column 1,
  // while at "42" it fails at column 2, after the number.
  std::size_t at = offset();
  std::string found = describe_found();
  if (failed_) return false;
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expecting);
  // A container is reported at its opening bracket; a scalar once it has been read.
  if (t == Token::Array || t == Token::Object) return fail_at(at + 1, std::move(s));
  return fail(std::move(s));
}

bool Reader::read_bool(bool& out, std::string_view expecting) {
  Token t = peek();
  if (t == Token::True || t == Token::False) {
    // out is set from the first letter, before the rest of the word is checked, so it may have
    // changed even when the call fails.
    out = (t == Token::True);
    return expect_literal(out ? "true" : "false");
  }
  return fail_invalid_type(expecting);
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  if (peek() != Token::String) return fail_invalid_type(expecting);
  ++p_;
  // string_body appends in this mode, so text left from an earlier read would otherwise end up in
  // front of the new string.
  out.clear();
  return string_body(&out, nullptr);
}

bool Reader::read_string_view(std::string_view& out, std::string& scratch, std::string_view expecting) {
  if (peek() != Token::String) return fail_invalid_type(expecting);
  ++p_;
  // Scratch is written only when an escape occurs; otherwise out refers to the input text and
  // lives as long as that does.
  return string_body(&scratch, &out);
}

bool Reader::read_number_text(std::string_view& text, bool& integer, std::string_view expecting) {
  if (peek() != Token::Number) return fail_invalid_type(expecting);
  return scan_number(text, integer);
}

bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  std::string_view text;
  bool integer = false;
  if (!read_number_text(text, integer, expecting)) return false;
  auto describe = [&](std::string_view kind) {
    std::string s(kind);
    s.append(" `").append(text == "-0" ? "0" : text).push_back('`');
    return s;
  };
  // The literal's form decides, not its value: 1.0 and 1e3 are refused as floating point even
  // though they are whole numbers.
  if (!integer) {
    std::string s = "invalid type: " + describe("floating point") + ", expected ";
    s.append(expecting);
    return fail(std::move(s));
  }
  if (text == "-0") {
    out = 0;
    return true;
  }
  // Negative integers, values above max and values beyond 64 bits all fall through to the same
  // "invalid value" failure. With max 255, the text 256 is reported as integer `256`.
  if (text[0] != '-') {
    if (auto v = parse_magnitude(text); v && *v <= max) {
      out = *v;
      return true;
    }
  }
  return fail_invalid_value(describe("integer"), expecting);
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting) {
  std::string_view text;
  bool integer = false;
  if (!read_number_text(text, integer, expecting)) return false;
  auto describe = [&](std::string_view kind) {
    std::string s(kind);
    s.append(" `").append(text == "-0" ? "0" : text).push_back('`');
    return s;
  };
  if (!integer) {
    std::string s = "invalid type: " + describe("floating point") + ", expected ";
    s.append(expecting);
    return fail(std::move(s));
  }
  std::int64_t v = 0;
  // scan_number has already ensured an optional minus and digits only, so the end pointer needs no
  // check. "-0" parses to 0 directly, and a literal outside int64 sets ec and falls through to the
  // failure.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc() && v >= min && v <= max) {
    out = v;
    return true;
  }
  return fail_invalid_value(describe("integer"), expecting);
}

bool Reader::read_f64(double& out, std::string_view expecting) {
  std::string_view text;
  bool integer = false;
  if (!read_number_text(text, integer, expecting)) return false;
  // Integer literals are accepted as well. A value too small for a double reads as a signed zero,
  // so only overflow, such as 1e400, is reported as out of range.
  auto d = number_text_to_f64(text);
  if (!d) return fail("number out of range");
  out = *d;
  return true;
}

Result<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  // finish runs only after a successful read, and either step leaves its reason in the reader,
  // from which the error is moved out.
  if (!r.read_value(v) || !r.finish()) return fail(r.take_error());
  return v;
}

}  // namespace quarn::json
