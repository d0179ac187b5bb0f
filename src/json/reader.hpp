// JSON reader: a pull cursor over one text, plus whole-text parsing into a Value.
//
// Rules (RFC 8259, strict):
//  * white space is space, tab, line feed and carriage return only;
//  * arrays and objects nest at most 127 levels; the 128th fails with "recursion limit exceeded"
//    (every nested level costs a bounded C++ frame, so hostile depth cannot exhaust the stack);
//  * strings must be valid UTF-8, may not hold raw control characters, and \u escapes must pair
//    surrogates correctly;
//  * after the value only white space may follow ("trailing characters").
//
// Positions: failures carry a 1-based line and a column that counts the BYTES of that line consumed
// when reading stopped, the offending byte included (an empty text fails at line 1 column 0). A
// whole-text failure message is the reason followed by " at line L column C".
//
// The cursor never throws and never allocates for keys without escapes. Methods return false (or -1)
// on failure; the first failure is kept and later ones are ignored, so the innermost (first)
// reason is what the caller reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::json {

struct Error {
  std::string reason;       // what went wrong, without position
  std::uint32_t line = 0;   // 0 when the failure has no text position (reading from a Value)
  std::uint32_t column = 0;

  // The reason, followed by " at line L column C" when the failure has a position.
  std::string message() const;
};

// Shapes of the next value, judged from its first byte.
enum class Token : std::uint8_t { End, Null, True, False, Number, String, Array, Object, Invalid };

class Reader {
 public:
  static constexpr int kMaxDepth = 127;

  // A restorable position, for shapes that must look ahead (tags that may follow the body).
  struct Mark {
    const char* p;
    int depth;
  };

  explicit Reader(std::string_view text, bool with_positions = true) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), positions_(with_positions) {}

  // Skips white space and classifies the next value without consuming it.
  Token peek() noexcept;

  // Whole values.
  bool read_value(Value& out);
  bool skip_value();

  // Scalars. Each one fails with "invalid type: <found>, expected <expecting>" on another shape.
  bool read_bool(bool& out, std::string_view expecting = "a boolean");
  bool read_string(std::string& out, std::string_view expecting = "a string");
  // A string as a view: into the text when it holds no escape, else into scratch.
  bool read_string_view(std::string_view& out, std::string& scratch, std::string_view expecting = "a string");
  // A number token: its literal text, and whether it is an integer literal (no fraction, exponent).
  bool read_number_text(std::string_view& text, bool& integer, std::string_view expecting);
  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expecting);
  bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting);
  bool read_f64(double& out, std::string_view expecting = "f64");
  // Consumes a null if one comes next; true when it did.
  bool try_null() noexcept;

  // Containers. The caller has peeked the opening bracket. enter_* consumes it and counts depth.
  bool enter_object();
  bool enter_array();
  // 1: a key was read (and its ':'), the value is next; 0: the closing brace was consumed; -1: failure.
  // `first` is the caller's per-object state, true before the first call.
  int next_key(bool& first, std::string_view& key, std::string& scratch);
  // 1: an element is next; 0: the closing bracket was consumed; -1: failure.
  int next_element(bool& first);

  // After a whole-text value: only white space may follow.
  bool finish();

  // Failures. Each returns false for convenient `return r.fail...`.
  // Describes the value at the cursor ("integer `42`", "map", ...) and fails with invalid type.
  // At the end of the text or on a byte that starts no value, it fails with the syntax reason.
  bool fail_invalid_type(std::string_view expecting);
  bool fail_invalid_value(std::string_view found, std::string_view expecting);
  bool fail_invalid_length(std::size_t length, std::string_view expecting);
  bool fail(std::string reason);  // at the current offset
  bool fail_at(std::size_t offset, std::string reason);

  bool failed() const noexcept { return failed_; }
  const Error& error() const noexcept { return error_; }
  Error take_error() noexcept { return std::move(error_); }

  Mark mark() const noexcept { return Mark{p_, depth_}; }
  void rewind(Mark m) noexcept {
    p_ = m.p;
    depth_ = m.depth;
  }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  bool at_end() noexcept {
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() noexcept;
  bool string_body(std::string* out, std::string_view* view);  // after the opening quote
  bool scan_number(std::string_view& text, bool& integer);
  bool parse_number(Value& out);
  bool expect_literal(std::string_view word);
  bool parse_escape(std::string* out);
  bool descend();
  std::string describe_found();  // consumes scalars; used only on failure paths

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool positions_;
  bool failed_ = false;
  Error error_;
  struct Buffers {
    std::vector<Value> values;
    std::vector<Member> members;
    std::vector<std::uint32_t> order;
  };
  Buffers& buffers(int depth);
  static std::vector<Member> sorted_members(std::vector<Member>& buf, std::vector<std::uint32_t>& order);
  std::vector<Buffers> buffers_;  // per depth: the container being read there
};

// Parses one whole JSON text into a Value.
Result<Value, Error> parse(std::string_view text);

// Converts a JSON number literal to double: underflow gives a signed zero, overflow gives nothing.
std::optional<double> number_text_to_f64(std::string_view text) noexcept;

// Text from the input echoed in a message, cut to at most kEchoLimit bytes on a character boundary
// with "..." appended, so a hostile multi-megabyte string cannot make a multi-megabyte message.
inline constexpr std::size_t kEchoLimit = 1024;
std::string_view clip_for_message(std::string_view s, bool& clipped) noexcept;

// Quotes a string the way messages show found strings: "abc" with \" \\ \n \t \r and \u{..} escapes.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace quarn::json
