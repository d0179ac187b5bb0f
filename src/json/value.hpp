// Dynamic JSON value.
//
// Numbers keep the text they were read with: an integer literal (no fraction, no exponent) that fits
// u64 (no minus sign) or i64 (minus sign) is held as that integer and written back in plain decimal
// (so "-0" becomes "0"); every other literal ("1.50", "1E2", "-0.0", a thirty-digit integer, "1e400")
// is held character for character. Hashes and signatures cover the written text, so 1 and 1.0 stay
// two different values.
//
// Objects hold their members sorted by key in ascending bytewise (UTF-8) order with unique keys.
// When a text repeats a key, the last occurrence wins. Iterating an object therefore yields the
// canonical member order directly.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn::json {

class Value;
struct Member;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

using Array = std::vector<Value>;

// A number literal kept verbatim (anything but a plain 64-bit integer). The text is valid JSON number
// grammar; only the reader and Value::number() create one.
struct RawNumber {
  std::string text;
  bool operator==(const RawNumber&) const = default;
};

class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  // The special members are defined below Member, like every member that touches the vector's
  // elements: clang instantiates the vector's constexpr members where they are named, and Member is
  // incomplete inside this class.
  Object() noexcept;
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Builds an object from members in any order; of equal keys the one that came last wins.
  static Object from_unsorted(std::vector<Member> members);
  // Takes members that are already in ascending bytewise key order without repeats (unchecked).
  static Object adopt_sorted(std::vector<Member> members) noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const std::vector<Member>& members() const noexcept { return members_; }

  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Inserts or replaces, keeping the sort order. Returns the stored value.
  Value& insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  // Doubles go through from_double (their text is computed); chars would silently become bools.
  Value(double) = delete;
  Value(float) = delete;
  Value(char) = delete;
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  // A finite double becomes the shortest text that reads back as the same double (see
  // format_double); NaN and infinities become null, which is what every writer of ours emits for them.
  static Value from_double(double d);
  // A number from its literal text, normalised like the reader does. Empty when the text is not a
  // JSON number.
  static std::optional<Value> number(std::string_view text);

  Kind kind() const noexcept;
  bool is_null() const noexcept { return v_.index() == 0; }
  bool is_bool() const noexcept { return v_.index() == 1; }
  bool is_number() const noexcept { return v_.index() >= 2 && v_.index() <= 4; }
  bool is_string() const noexcept { return v_.index() == 5; }
  bool is_array() const noexcept { return v_.index() == 6; }
  bool is_object() const noexcept { return v_.index() == 7; }

  std::optional<bool> as_bool() const noexcept;
  // Integer accessors answer only for integer literals within range ("1.0" is not an integer).
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  // Any number whose value is a finite double (underflow reads as zero); empty for 1e400 and non-numbers.
  std::optional<double> as_f64() const noexcept;
  // The number's text as it is written; empty for non-numbers.
  std::string number_text() const;
  // Appends the number's text to out (no-op for non-numbers).
  void append_number_text(std::string& out) const;

  std::optional<std::string_view> as_string() const noexcept {
    if (const auto* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
    return std::nullopt;
  }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // Member lookup on an object; null pointer when this is not an object or the key is absent.
  const Value* get(std::string_view key) const noexcept {
    const Object* o = if_object();
    return o ? o->find(key) : nullptr;
  }

  bool operator==(const Value& other) const = default;

  // Internal representation, exposed for the writer and the reader.
  using Repr = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, RawNumber, std::string, Array, Object>;
  const Repr& repr() const noexcept { return v_; }
  Repr& repr() noexcept { return v_; }

 private:
  Repr v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Object::Object() noexcept = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline Object Object::adopt_sorted(std::vector<Member> members) noexcept {
  Object o;
  o.members_ = std::move(members);
  return o;
}
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// True when a string or a member name anywhere inside holds U+0000. Text columns cannot hold it (a
// bound parameter would be cut there), so callers refuse such values before they reach storage.
bool contains_nul(const Value& v) noexcept;

// Shortest round-trip text of a double in the system's layout: plain decimal for decimal exponents
// -5..15 ("100.0", "0.00001", "12.34"), scientific otherwise ("1e+16", "1.5e-7"); zero is "0.0",
// negative zero "-0.0". NaN and infinities have no JSON text: the caller decides (writers emit null).
void append_double(std::string& out, double d);
// append_double for a finite value, null for NaN and the infinities: how the writers of computed
// figures (means, rates, z-scores) answer a value that has no JSON number.
void append_double_or_null(std::string& out, double d);
std::string format_double(double d);
// The same layout for single precision, plain decimal for exponents -6..12.
void append_float(std::string& out, float f);

}  // namespace quarn::json
