// Typed records: one declaration gives a strict reader and a compact writer.
//
// Declare a record by specialising Describe<T> at global scope (or inside namespace quarn::json),
// here with `namespace json = quarn::json;`:
//
//   struct Ticket { std::string id; std::optional<std::string> note; std::vector<std::string> tags; std::int64_t n = 5; };
//   template <> struct quarn::json::Describe<Ticket> {
//     static constexpr auto def = json::record<Ticket>("Ticket",
//         json::field("id", &Ticket::id),                     // required
//         json::field("note", &Ticket::note),                 // optional: absent or null gives none
//         json::field("tags", &Ticket::tags, json::kDefault | json::kSkipIfDefault),
//         json::field("n", &Ticket::n, json::kDefault));      // absent keeps the initializer (5)
//   };
//   auto t = json::decode<Ticket>(text);                      // Result<Ticket, json::Error>
//   std::string out = json::encode(*t);                       // {"id":..,"tags":[..],"n":5}
//
// Reading a record (expectation text "struct Ticket"):
//  * from an object: members in any order; unknown members are skipped unless the declaration says
//    .deny_unknown_fields(); a repeated member fails with "duplicate field `x`"; after the object the
//    first absent required member in declared order fails with "missing field `x`";
//  * from an array (unless .object_only()): values in declared order; when the array ends before a
//    field without a default (or one flagged kInEveryArray) the failure is "invalid length I,
//    expected struct Ticket with N elements" (I = that field's position, "1 element" for one
//    field); extra values fail with "trailing characters";
//  * any other value: "invalid type: <found>, expected struct Ticket".
// std::optional members are never required and read JSON null as none. Reading stops at the first
// failure and never yields a partial record; that failure is the innermost one.
//
// Writing: compact, members in declared order; an empty optional is omitted (kWriteNull writes
// null instead); kSkipIfDefault omits a member equal to its value in a default-constructed record;
// a JSON value member flagged kSignedExponent writes its numbers' exponents as "e" and a sign.
//
// Tagged enums hold a std::variant member in a wrapper type and are declared with
// internally_tagged / adjacently_tagged / externally_tagged; plain string vocabularies with
// string_enum. Other field types plug in by specialising Codec<T> (read + write).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "util/result.hpp"
#include "util/fmt.hpp"

namespace quarn::json {

// ---------------------------------------------------------------------------------------------
// Extension points.

// Codec<T>: how one field type is read and written. A specialisation provides
//   static bool read(Reader& r, T& out);         // on failure: call one of r.fail*() and return false
//   static void write(std::string& out, const T& v);
template <class T>
struct Codec;

// Describe<T>: the declaration of a record, tagged enum or string enum (static constexpr def).
template <class T>
struct Describe;

template <class T>
concept Described = requires { Describe<T>::def; };

// ---------------------------------------------------------------------------------------------
// Messages shared by the declarations (defined in record.cpp).

// "unknown variant `x`, expected `a`" / "... `a` or `b`" / "... one of `a`, `b`, `c`".
std::string unknown_message(std::string_view what, std::string_view got, std::span<const std::string_view> names);

// An expectation text composed only when a failure is reported: prefix + a [+ "::" + b].
struct Expect {
  std::string_view prefix;
  std::string_view a;
  std::string_view b = {};
  std::string text() const;
  // "<text> with N elements" ("1 element").
  std::string with_count(std::size_t n) const;
};

namespace detail {

// The object form {"<name>": value} shared by externally tagged enums and the vocabularies that
// accept it: open() enters the object and resolves its one key among `names` (the value is next);
// close() then refuses a second member. Failures: an empty object is "invalid length 0, expected
// <exp>", a key outside `names` the unknown-variant message, a second member "expected `}`".
class OneMemberObject {
 public:
  OneMemberObject() = default;
  // `shape_is_expected_value`: an object of no members, or of more than one, fails with "expected
  // value" instead of the length and the `}` messages.
  explicit OneMemberObject(bool shape_is_expected_value) : shape_is_expected_value_(shape_is_expected_value) {}
  bool open(Reader& r, const Expect& exp, std::span<const std::string_view> names, std::size_t& index);
  bool close(Reader& r);

 private:
  bool first_ = true;
  bool shape_is_expected_value_ = false;
  std::string scratch_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Built-in codecs.

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static void write(std::string& out, const Value& v) { write_value(out, v); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out, "f64"); }
  // NaN and infinities have no JSON form and are written as null.
  static void write(std::string& out, double v) { append_double(out, v); }
};

template <>
struct Codec<float> {
  static bool read(Reader& r, float& out) {
    double d = 0;
    if (!r.read_f64(d, "f32")) return false;
    out = static_cast<float>(d);
    return true;
  }
  static void write(std::string& out, float v) { append_float(out, v); }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

template <class I>
  requires(std::is_integral_v<I> && !std::same_as<I, bool> && !std::same_as<I, char> && sizeof(I) <= 8)
struct Codec<I> {
  static bool read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (!r.read_i64(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), integer_name<I>())) return false;
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (!r.read_u64(v, std::numeric_limits<I>::max(), integer_name<I>())) return false;
      out = static_cast<I>(v);
    }
    return true;
  }
  static void write(std::string& out, I v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.try_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out.append("null");
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    if (r.peek() != Token::Array) return r.fail_invalid_type("a sequence");
    if (!r.enter_array()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) return true;
      if (!Codec<T>::read(r, out.emplace_back())) return false;
    }
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
};

// Fixed-length arrays ("an array of length 32"): fewer values fail with invalid length, more
// with "trailing characters". A 32-byte hash is std::array<std::uint8_t, 32>.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  // Built by append: in this header, which the precompiled header holds, GCC 12 does not honour a
  // diagnostic pragma, and its operator+ on a temporary string reads as a copy past its bounds
  // (util/gcc12_false_positive.hpp).
  static std::string expecting() { return fmt::concat("an array of length ", N); }
  static bool read(Reader& r, std::array<T, N>& out) {
    if (r.peek() != Token::Array) return r.fail_invalid_type(expecting());
    if (!r.enter_array()) return false;
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) return r.fail_invalid_length(i, expecting());
      if (!Codec<T>::read(r, out[i])) return false;
    }
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e > 0) return r.fail("trailing characters");
    return true;
  }
  static void write(std::string& out, const std::array<T, N>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
};

// String-keyed maps ("a map"). Members are read in text order, so of repeated keys the last one wins,
// as for Value objects; std::map writes them back in bytewise key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, std::map<std::string, T>& out) {
    if (r.peek() != Token::Object) return r.fail_invalid_type("a map");
    if (!r.enter_object()) return false;
    out.clear();
    bool first = true;
    std::string scratch;
    std::string_view key;
    for (;;) {
      int k = r.next_key(first, key, scratch);
      if (k < 0) return false;
      if (k == 0) return true;
      T& slot = out[std::string(key)];
      slot = T{};
      if (!Codec<T>::read(r, slot)) return false;
    }
  }
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      Codec<T>::write(out, e);
    }
    out.push_back('}');
  }
};

// Pairs: an array of exactly two values ("a tuple of size 2").
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(Reader& r, std::pair<A, B>& out) {
    constexpr std::string_view kExpect = "a tuple of size 2";
    if (r.peek() != Token::Array) return r.fail_invalid_type(kExpect);
    if (!r.enter_array()) return false;
    bool first = true;
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) return r.fail_invalid_length(0, kExpect);
    if (!Codec<A>::read(r, out.first)) return false;
    e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) return r.fail_invalid_length(1, kExpect);
    if (!Codec<B>::read(r, out.second)) return false;
    e = r.next_element(first);
    if (e < 0) return false;
    if (e > 0) return r.fail("trailing characters");
    return true;
  }
  static void write(std::string& out, const std::pair<A, B>& v) {
    out.push_back('[');
    Codec<A>::write(out, v.first);
    out.push_back(',');
    Codec<B>::write(out, v.second);
    out.push_back(']');
  }
};

// ---------------------------------------------------------------------------------------------
// Record declarations.

enum FieldFlags : unsigned {
  kRequired = 0,
  kDefault = 1u,        // absent keeps the value of a default-constructed record
  kSkipIfDefault = 2u,  // the writer omits the member when it equals that value
  kWriteNull = 4u,      // an empty optional is written as null instead of being omitted
  kInEveryArray = 8u,   // the positional form must hold the member even when it is optional (null for none)
  kSignedExponent = 16u,  // a JSON value member: its numbers written with NumberText::SignedExponent
};

template <class C, class M>
struct FieldDef {
  using Type = M;
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view name, M C::*member, unsigned flags = kRequired) {
  return FieldDef<C, M>{name, member, flags};
}

template <class C, class... Fs>
struct RecordDef {
  static constexpr std::size_t kSize = sizeof...(Fs);
  static_assert(kSize <= 64, "a record holds at most 64 fields");
  std::string_view name;
  std::tuple<Fs...> fields;
  bool deny_unknown = false;
  bool positional = true;

  constexpr RecordDef deny_unknown_fields() const {
    RecordDef d = *this;
    d.deny_unknown = true;
    return d;
  }
  // Refuses the positional array form (records that never had a field count).
  constexpr RecordDef object_only() const {
    RecordDef d = *this;
    d.positional = false;
    return d;
  }
};

template <class C, class... Fs>
constexpr RecordDef<C, Fs...> record(std::string_view name, Fs... fields) {
  return RecordDef<C, Fs...>{name, std::tuple<Fs...>(fields...)};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_record_def : std::false_type {};
template <class C, class... Fs>
struct is_record_def<RecordDef<C, Fs...>> : std::true_type {};

template <class T>
concept DescribedRecord = Described<T> && is_record_def<std::remove_cvref_t<decltype(Describe<T>::def)>>::value;

template <class T>
constexpr const auto& def_of() {
  return Describe<T>::def;
}

template <class T>
inline constexpr std::size_t kFieldCount = std::remove_cvref_t<decltype(Describe<T>::def)>::kSize;

template <class T, std::size_t I>
using FieldAt = std::remove_cvref_t<decltype(std::get<I>(Describe<T>::def.fields))>;

template <class T, std::size_t I>
constexpr bool field_required() {
  using M = typename FieldAt<T, I>::Type;
  return !is_optional<M>::value && !(std::get<I>(Describe<T>::def.fields).flags & kDefault);
}

// Whether an array that ends before field I is too short.
template <class T, std::size_t I>
constexpr bool field_required_in_array() {
  return field_required<T, I>() || (std::get<I>(Describe<T>::def.fields).flags & kInEveryArray);
}

template <class T>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, Describe<T>::def.fields);

template <class T>
int find_field(std::string_view key) {
  const auto& names = kFieldNames<T>;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

template <class T, std::size_t... I>
bool read_field_at(Reader& r, T& out, std::size_t idx, std::index_sequence<I...>) {
  bool ok = false;
  (void)((idx == I ? (ok = Codec<typename FieldAt<T, I>::Type>::read(r, out.*(std::get<I>(Describe<T>::def.fields).member)),
                      true)
                   : false) ||
         ...);
  return ok;
}

// The message is built by append, as expecting() above says why.
template <class T, std::size_t... I>
bool check_missing(Reader& r, std::uint64_t seen, std::index_sequence<I...>) {
  bool ok = true;
  (void)((field_required<T, I>() && !(seen & (std::uint64_t{1} << I))
              ? (ok = r.fail(fmt::concat("missing field `", kFieldNames<T>[I], "`")), true)
              : false) ||
         ...);
  return ok;
}

// Fields from an object whose '{' has been peeked. `ignore_key` (a tag beside the fields) is skipped.
template <class T>
bool read_record_object(Reader& r, T& out, std::string_view ignore_key) {
  constexpr std::size_t N = kFieldCount<T>;
  if (!r.enter_object()) return false;
  std::uint64_t seen = 0;
  bool first = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    int k = r.next_key(first, key, scratch);
    if (k < 0) return false;
    if (k == 0) break;
    if (!ignore_key.empty() && key == ignore_key) {
      if (!r.skip_value()) return false;
      continue;
    }
    int idx = find_field<T>(key);
    if (idx < 0) {
      if (Describe<T>::def.deny_unknown) {
        return r.fail(unknown_message("field", key, std::span<const std::string_view>(kFieldNames<T>)));
      }
      if (!r.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << idx;
    if (seen & bit) return r.fail("duplicate field `" + std::string(key) + "`");
    seen |= bit;
    if (!read_field_at(r, out, static_cast<std::size_t>(idx), std::make_index_sequence<N>{})) return false;
  }
  return check_missing<T>(r, seen, std::make_index_sequence<N>{});
}

// Fields from the rest of an entered array, in declared order; consumes the closing bracket.
template <class T, std::size_t... I>
bool read_record_seq_impl(Reader& r, T& out, const Expect& exp, bool& first, std::index_sequence<I...>) {
  constexpr std::size_t N = sizeof...(I);
  int state = 0;  // 0: reading, 1: the array ended early, -1: failure
  std::size_t ended_at = 0;
  auto step = [&]<std::size_t J>() {
    int e = r.next_element(first);
    if (e < 0) {
      state = -1;
      return false;
    }
    if (e == 0) {
      state = 1;
      ended_at = J;
      return false;
    }
    if (!Codec<typename FieldAt<T, J>::Type>::read(r, out.*(std::get<J>(Describe<T>::def.fields).member))) {
      state = -1;
      return false;
    }
    return true;
  };
  (void)(step.template operator()<I>() && ...);
  if (state < 0) return false;
  if (state == 1) {
    constexpr std::array<bool, N> required{field_required_in_array<T, I>()...};
    for (std::size_t j = ended_at; j < N; ++j) {
      if (required[j]) return r.fail_invalid_length(j, exp.with_count(N));
    }
    return true;
  }
  int e = r.next_element(first);
  if (e < 0) return false;
  if (e > 0) return r.fail("trailing characters");
  return true;
}

template <class T>
bool read_record_seq(Reader& r, T& out, const Expect& exp, bool& first) {
  return read_record_seq_impl(r, out, exp, first, std::make_index_sequence<kFieldCount<T>>{});
}

// A record in either form, named by `exp` in failures.
template <class T>
bool read_record(Reader& r, T& out, const Expect& exp) {
  Token t = r.peek();
  if (t == Token::Object) return read_record_object(r, out, {});
  if (t == Token::Array && Describe<T>::def.positional) {
    if (!r.enter_array()) return false;
    bool first = true;
    return read_record_seq(r, out, exp, first);
  }
  return r.fail_invalid_type(exp.text());
}

template <class T, std::size_t I>
void write_field(std::string& out, const T& v, bool& first) {
  constexpr const auto& f = std::get<I>(Describe<T>::def.fields);
  using M = typename FieldAt<T, I>::Type;
  const M& m = v.*(f.member);
  if constexpr (is_optional<M>::value) {
    if (!m && !(f.flags & kWriteNull)) return;
  }
  if constexpr (f.flags & kSkipIfDefault) {
    static_assert(std::equality_comparable<M>, "kSkipIfDefault needs operator== on the member type");
    static const T defaults{};
    if (m == defaults.*(f.member)) return;
  }
  if (!first) out.push_back(',');
  first = false;
  write_string(out, f.name);
  out.push_back(':');
  if constexpr ((f.flags & kSignedExponent) != 0) {
    static_assert(std::same_as<M, Value> || std::same_as<M, std::optional<Value>>,
                  "kSignedExponent flags a JSON value member");
    if constexpr (std::same_as<M, Value>) {
      write_value(out, m, NumberText::SignedExponent);
    } else if (m) {
      write_value(out, *m, NumberText::SignedExponent);
    } else {
      out.append("null");
    }
  } else {
    Codec<M>::write(out, m);
  }
}

template <class T, std::size_t... I>
void write_fields_impl(std::string& out, const T& v, bool& first, std::index_sequence<I...>) {
  (write_field<T, I>(out, v, first), ...);
}

// Writes the members (no braces); `first` tells whether a comma is due.
template <class T>
void write_fields(std::string& out, const T& v, bool& first) {
  write_fields_impl(out, v, first, std::make_index_sequence<kFieldCount<T>>{});
}

}  // namespace detail

template <class T>
  requires detail::DescribedRecord<T>
struct Codec<T> {
  static bool read(Reader& r, T& out) {
    return detail::read_record(r, out, Expect{"struct ", Describe<T>::def.name});
  }
  static void write(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    detail::write_fields(out, v, first);
    out.push_back('}');
  }
};

// ---------------------------------------------------------------------------------------------
// Plain string vocabularies: the value is a JSON string naming the variant. Another string fails
// with the unknown-variant message listing the wire names in declaration order; a value of another
// JSON type with "invalid type: <found>, expected enum <name>". Two options of the declaration:
//   .with_unit_object()        also reads {"<wire>": null}, the object form a unit variant has in
//                              some writers; its faults are those of OneMemberObject, and a value
//                              other than null under the key is "invalid type: <found>, expected unit";
//   .expected_value_on_wrong_type()  words the wrong-type failure "expected value";
//   .expected_value_on_other_objects()  and, with the object form, every object but {"<wire>": null}
//                              whose key is a wire name (an unknown key stays an unknown variant).
// The writer always writes the plain string.

template <class E, std::size_t N>
struct StringEnumDef {
  std::string_view name;
  std::array<std::string_view, N> wires;
  std::array<E, N> values;
  bool unit_object = false;
  bool expected_value = false;
  bool other_objects_expected_value = false;

  constexpr StringEnumDef with_unit_object() const {
    StringEnumDef d = *this;
    d.unit_object = true;
    return d;
  }
  constexpr StringEnumDef expected_value_on_wrong_type() const {
    StringEnumDef d = *this;
    d.expected_value = true;
    return d;
  }
  constexpr StringEnumDef expected_value_on_other_objects() const {
    StringEnumDef d = expected_value_on_wrong_type();
    d.other_objects_expected_value = true;
    return d;
  }
};

template <class E>
struct Wire {
  std::string_view wire;
  E value;
};

template <class E>
constexpr Wire<E> wire(std::string_view w, E value) {
  return Wire<E>{w, value};
}

template <class E, class... W>
constexpr StringEnumDef<E, sizeof...(W)> string_enum(std::string_view name, W... entries) {
  return StringEnumDef<E, sizeof...(W)>{name, {entries.wire...}, {entries.value...}};
}

namespace detail {
template <class T>
struct is_string_enum_def : std::false_type {};
template <class E, std::size_t N>
struct is_string_enum_def<StringEnumDef<E, N>> : std::true_type {};
template <class T>
concept DescribedStringEnum =
    Described<T> && is_string_enum_def<std::remove_cvref_t<decltype(Describe<T>::def)>>::value;
}  // namespace detail

// The wire name of a vocabulary value (empty for a value outside the declaration).
template <detail::DescribedStringEnum E>
constexpr std::string_view wire_name(E v) {
  const auto& d = Describe<E>::def;
  for (std::size_t i = 0; i < d.values.size(); ++i) {
    if (d.values[i] == v) return d.wires[i];
  }
  return {};
}

template <detail::DescribedStringEnum E>
std::optional<E> from_wire_name(std::string_view w) {
  const auto& d = Describe<E>::def;
  for (std::size_t i = 0; i < d.wires.size(); ++i) {
    if (d.wires[i] == w) return d.values[i];
  }
  return std::nullopt;
}

// Reads one value of a string vocabulary under the declaration `d`: the vocabulary's own
// (Describe<E>::def, as its codec does) or one derived from it with another option turned on, for a
// member whose record accepts a form the vocabulary's other readers do not.
template <class E, std::size_t N>
bool read_string_enum(Reader& r, const StringEnumDef<E, N>& d, E& out) {
  const std::span<const std::string_view> names(d.wires);
  const Token t = r.peek();
  if (t == Token::Object && d.unit_object) {
    detail::OneMemberObject object(d.other_objects_expected_value);
    std::size_t index = 0;
    if (!object.open(r, Expect{"enum ", d.name}, names, index)) return false;
    if (!r.try_null()) {
      const Token v = r.peek();
      if (d.other_objects_expected_value && v != Token::End && v != Token::Invalid) return r.fail("expected value");
      return r.fail_invalid_type("unit");
    }
    if (!object.close(r)) return false;
    out = d.values[index];
    return true;
  }
  if (t != Token::String) {
    // The end of the text and a byte that starts no value keep the reader's syntax reason.
    if (d.expected_value && t != Token::End && t != Token::Invalid) return r.fail("expected value");
    return r.fail_invalid_type(Expect{"enum ", d.name}.text());
  }
  std::string scratch;
  std::string_view s;
  if (!r.read_string_view(s, scratch)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (d.wires[i] == s) {
      out = d.values[i];
      return true;
    }
  }
  return r.fail(unknown_message("variant", s, names));
}

template <class E>
  requires detail::DescribedStringEnum<E>
struct Codec<E> {
  static bool read(Reader& r, E& out) { return read_string_enum(r, Describe<E>::def, out); }
  // A value outside the declaration has no wire name; it is written as null rather than as a
  // made-up string, so a reader refuses it instead of misreading it.
  static void write(std::string& out, E v) {
    std::string_view w = wire_name(v);
    if (w.empty()) {
      out.append("null");
    } else {
      write_string(out, w);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Tagged enums. The enum is a wrapper type holding a std::variant member; each declared variant
// names one alternative type of it (alternatives must be distinct types; unit variants may share one
// alternative type when they differ in `value`, e.g. a plain enum).
//
//   struct GoalScope { std::variant<SingleDeclarer, Cohort, Federation> v; };   // Cohort: a described record
//   template <> struct quarn::json::Describe<GoalScope> {
//     static constexpr auto def = json::internally_tagged<GoalScope>("GoalScope", "kind", &GoalScope::v,
//         json::unit_variant<SingleDeclarer>("single_declarer", "SingleDeclarer"),
//         json::struct_variant<Cohort>("cohort", "Cohort"),
//         json::unit_variant<Federation>("federation", "Federation"));
//   };
//
// Forms and their failures:
//  * internally tagged: an object holding the tag key beside the body's fields (in any order), or an
//    array [tag, fields...]; otherwise "internally tagged enum E". Unit variants ignore the rest.
//  * adjacently tagged: an object with the tag key and, for variants with a body, the content key
//    (either order; other keys ignored), or an array [tag, content]; otherwise "adjacently tagged
//    enum E". A body-less variant accepts an absent or null content.
//  * externally tagged: {"Wire": body}, or "Wire" for a unit variant; otherwise "enum E".
// A tag that is not a string fails with "variant identifier"; an unknown one lists the wire names in
// declaration order. Struct variants are named "struct variant E::Type" in failures.

enum class Tagging { Internal, Adjacent, External };

template <class Alt>
struct UnitVariant {
  using Type = Alt;
  std::string_view wire;
  std::string_view type_name;
  Alt value;
};
template <class Alt>
struct StructVariant {
  using Type = Alt;
  std::string_view wire;
  std::string_view type_name;
};
template <class Alt>
struct NewtypeVariant {
  using Type = Alt;
  std::string_view wire;
  std::string_view type_name;
};

// A variant without a body.
template <class Alt>
constexpr UnitVariant<Alt> unit_variant(std::string_view wire, std::string_view type_name, Alt value = Alt{}) {
  return UnitVariant<Alt>{wire, type_name, value};
}
// A variant whose body is the fields of a described record; named "struct variant Enum::Type".
template <class Alt>
constexpr StructVariant<Alt> struct_variant(std::string_view wire, std::string_view type_name) {
  return StructVariant<Alt>{wire, type_name};
}
// A variant whose body is any one value read by Codec<Alt>.
template <class Alt>
constexpr NewtypeVariant<Alt> newtype_variant(std::string_view wire, std::string_view type_name) {
  return NewtypeVariant<Alt>{wire, type_name};
}

template <class E, class V, class... Vs>
struct TaggedDef {
  static constexpr std::size_t kSize = sizeof...(Vs);
  Tagging tagging;
  std::string_view name;
  std::string_view tag;
  std::string_view content;
  V E::*member;
  std::tuple<Vs...> variants;
};

template <class E, class V, class... Vs>
constexpr TaggedDef<E, V, Vs...> internally_tagged(std::string_view name, std::string_view tag, V E::*member,
                                                   Vs... variants) {
  return TaggedDef<E, V, Vs...>{Tagging::Internal, name, tag, {}, member, std::tuple<Vs...>(variants...)};
}
template <class E, class V, class... Vs>
constexpr TaggedDef<E, V, Vs...> adjacently_tagged(std::string_view name, std::string_view tag,
                                                   std::string_view content, V E::*member, Vs... variants) {
  return TaggedDef<E, V, Vs...>{Tagging::Adjacent, name, tag, content, member, std::tuple<Vs...>(variants...)};
}
template <class E, class V, class... Vs>
constexpr TaggedDef<E, V, Vs...> externally_tagged(std::string_view name, V E::*member, Vs... variants) {
  return TaggedDef<E, V, Vs...>{Tagging::External, name, {}, {}, member, std::tuple<Vs...>(variants...)};
}

namespace detail {

template <class T>
struct is_tagged_def : std::false_type {};
template <class E, class V, class... Vs>
struct is_tagged_def<TaggedDef<E, V, Vs...>> : std::true_type {};
template <class T>
concept DescribedTagged = Described<T> && is_tagged_def<std::remove_cvref_t<decltype(Describe<T>::def)>>::value;

template <class T>
struct is_unit_variant : std::false_type {};
template <class A>
struct is_unit_variant<UnitVariant<A>> : std::true_type {};
template <class T>
struct is_struct_variant : std::false_type {};
template <class A>
struct is_struct_variant<StructVariant<A>> : std::true_type {};

template <class E>
inline constexpr auto kWireNames = std::apply(
    [](const auto&... v) { return std::array<std::string_view, sizeof...(v)>{v.wire...}; }, Describe<E>::def.variants);

template <class E>
int find_variant(std::string_view w) {
  const auto& names = kWireNames<E>;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == w) return static_cast<int>(i);
  }
  return -1;
}

template <class E, std::size_t I>
using VariantAt = std::remove_cvref_t<decltype(std::get<I>(Describe<E>::def.variants))>;

// Reads the tag value (a string naming a variant) and resolves it; fails with "variant identifier"
// for a non-string and with the unknown-variant message listing the wire names.
template <class E>
bool read_tag(Reader& r, int& idx) {
  if (r.peek() != Token::String) return r.fail_invalid_type("variant identifier");
  std::string scratch;
  std::string_view s;
  if (!r.read_string_view(s, scratch)) return false;
  idx = find_variant<E>(s);
  if (idx < 0) return r.fail(unknown_message("variant", s, std::span<const std::string_view>(kWireNames<E>)));
  return true;
}

template <class E, class F, std::size_t... I>
bool dispatch_variant(std::size_t idx, F&& f, std::index_sequence<I...>) {
  bool ok = false;
  (void)((idx == I ? (ok = f.template operator()<I>(), true) : false) || ...);
  return ok;
}

template <class E, class F>
bool with_variant(std::size_t idx, F&& f) {
  return dispatch_variant<E>(idx, std::forward<F>(f), std::make_index_sequence<std::remove_cvref_t<decltype(Describe<E>::def)>::kSize>{});
}

template <class E, std::size_t I>
Expect variant_expect() {
  using VD = VariantAt<E, I>;
  const auto& vd = std::get<I>(Describe<E>::def.variants);
  if constexpr (is_struct_variant<VD>::value) {
    return Expect{"struct variant ", Describe<E>::def.name, vd.type_name};
  } else if constexpr (is_unit_variant<VD>::value) {
    return Expect{"unit variant ", Describe<E>::def.name, vd.type_name};
  } else {
    return Expect{"newtype variant ", Describe<E>::def.name, vd.type_name};
  }
}

// The body of variant I given as one value (adjacent content, external body).
template <class E, std::size_t I>
bool read_variant_value(Reader& r, E& out) {
  using VD = VariantAt<E, I>;
  using Alt = typename VD::Type;
  const auto& vd = std::get<I>(Describe<E>::def.variants);
  auto& var = out.*(Describe<E>::def.member);
  if constexpr (is_unit_variant<VD>::value) {
    if (!r.try_null()) return r.fail_invalid_type("unit");
    var.template emplace<Alt>(vd.value);
    return true;
  } else if constexpr (is_struct_variant<VD>::value) {
    return read_record(r, var.template emplace<Alt>(), variant_expect<E, I>());
  } else {
    return Codec<Alt>::read(r, var.template emplace<Alt>());
  }
}

template <class E>
bool read_internal(Reader& r, E& out) {
  const auto& d = Describe<E>::def;
  auto& var = out.*(d.member);
  Token t = r.peek();
  if (t == Token::Object) {
    // The tag may come after the body's fields: find it first, then read the body from the start
    // of the object with the tag skipped. Positions stay those of the text.
    const Reader::Mark start = r.mark();
    if (!r.enter_object()) return false;
    bool first = true;
    bool have = false;
    int idx = -1;
    std::string scratch;
    std::string_view key;
    for (;;) {
      int k = r.next_key(first, key, scratch);
      if (k < 0) return false;
      if (k == 0) break;
      if (key == d.tag) {
        if (have) return r.fail("duplicate field `" + std::string(d.tag) + "`");
        have = true;
        if (!read_tag<E>(r, idx)) return false;
      } else if (!r.skip_value()) {
        return false;
      }
    }
    if (!have) return r.fail("missing field `" + std::string(d.tag) + "`");
    const Reader::Mark end = r.mark();
    return with_variant<E>(static_cast<std::size_t>(idx), [&]<std::size_t I>() {
      using VD = VariantAt<E, I>;
      using Alt = typename VD::Type;
      if constexpr (is_unit_variant<VD>::value) {
        var.template emplace<Alt>(std::get<I>(d.variants).value);
        r.rewind(end);
        return true;
      } else {
        static_assert(DescribedRecord<Alt>, "an internally tagged variant body must be a described record");
        r.rewind(start);
        return read_record_object(r, var.template emplace<Alt>(), d.tag);
      }
    });
  }
  if (t == Token::Array) {
    // The first element is the tag, the rest the body in field order.
    if (!r.enter_array()) return false;
    bool first = true;
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) return r.fail("missing field `" + std::string(d.tag) + "`");
    int idx = -1;
    if (!read_tag<E>(r, idx)) return false;
    return with_variant<E>(static_cast<std::size_t>(idx), [&]<std::size_t I>() {
      using VD = VariantAt<E, I>;
      using Alt = typename VD::Type;
      if constexpr (is_unit_variant<VD>::value) {
        for (;;) {
          int e2 = r.next_element(first);
          if (e2 < 0) return false;
          if (e2 == 0) break;
          if (!r.skip_value()) return false;
        }
        var.template emplace<Alt>(std::get<I>(d.variants).value);
        return true;
      } else {
        static_assert(DescribedRecord<Alt>, "an internally tagged variant body must be a described record");
        Expect exp = is_struct_variant<VD>::value ? variant_expect<E, I>() : Expect{"struct ", Describe<Alt>::def.name};
        return read_record_seq(r, var.template emplace<Alt>(), exp, first);
      }
    });
  }
  return r.fail_invalid_type(Expect{"internally tagged enum ", d.name}.text());
}

template <class E>
bool read_adjacent(Reader& r, E& out) {
  const auto& d = Describe<E>::def;
  auto& var = out.*(d.member);
  const Expect exp{"adjacently tagged enum ", d.name};
  Token t = r.peek();
  if (t == Token::Object) {
    if (!r.enter_object()) return false;
    bool first = true;
    bool have_tag = false;
    bool have_content = false;
    int idx = -1;
    Reader::Mark content{};
    std::string scratch;
    std::string_view key;
    for (;;) {
      int k = r.next_key(first, key, scratch);
      if (k < 0) return false;
      if (k == 0) break;
      if (key == d.tag) {
        if (have_tag) return r.fail("duplicate field `" + std::string(d.tag) + "`");
        have_tag = true;
        if (!read_tag<E>(r, idx)) return false;
      } else if (key == d.content) {
        if (have_content) return r.fail("duplicate field `" + std::string(d.content) + "`");
        have_content = true;
        content = r.mark();
        if (!r.skip_value()) return false;
      } else if (!r.skip_value()) {
        return false;
      }
    }
    if (!have_tag) return r.fail("missing field `" + std::string(d.tag) + "`");
    const Reader::Mark end = r.mark();
    return with_variant<E>(static_cast<std::size_t>(idx), [&]<std::size_t I>() {
      using VD = VariantAt<E, I>;
      if constexpr (is_unit_variant<VD>::value) {
        if (!have_content) {
          var.template emplace<typename VD::Type>(std::get<I>(d.variants).value);
          return true;
        }
      } else {
        if (!have_content) return r.fail("missing field `" + std::string(d.content) + "`");
      }
      r.rewind(content);
      if (!read_variant_value<E, I>(r, out)) return false;
      r.rewind(end);
      return true;
    });
  }
  if (t == Token::Array) {
    // [tag, content]
    if (!r.enter_array()) return false;
    bool first = true;
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) return r.fail_invalid_length(0, exp.text());
    int idx = -1;
    if (!read_tag<E>(r, idx)) return false;
    return with_variant<E>(static_cast<std::size_t>(idx), [&]<std::size_t I>() {
      using VD = VariantAt<E, I>;
      int e2 = r.next_element(first);
      if (e2 < 0) return false;
      if (e2 == 0) {
        if constexpr (is_unit_variant<VD>::value) {
          var.template emplace<typename VD::Type>(std::get<I>(d.variants).value);
          return true;
        } else {
          return r.fail_invalid_length(1, exp.text());
        }
      }
      if (!read_variant_value<E, I>(r, out)) return false;
      int e3 = r.next_element(first);
      if (e3 < 0) return false;
      if (e3 > 0) return r.fail("trailing characters");
      return true;
    });
  }
  return r.fail_invalid_type(exp.text());
}

template <class E>
bool read_external(Reader& r, E& out) {
  const auto& d = Describe<E>::def;
  auto& var = out.*(d.member);
  const Expect exp{"enum ", d.name};
  Token t = r.peek();
  if (t == Token::String) {
    int idx = -1;
    if (!read_tag<E>(r, idx)) return false;
    return with_variant<E>(static_cast<std::size_t>(idx), [&]<std::size_t I>() {
      using VD = VariantAt<E, I>;
      if constexpr (is_unit_variant<VD>::value) {
        var.template emplace<typename VD::Type>(std::get<I>(d.variants).value);
        return true;
      } else {
        return r.fail("invalid type: unit variant, expected " + variant_expect<E, I>().text());
      }
    });
  }
  if (t == Token::Object) {
    OneMemberObject object;
    std::size_t idx = 0;
    if (!object.open(r, exp, std::span<const std::string_view>(kWireNames<E>), idx)) return false;
    if (!with_variant<E>(idx, [&]<std::size_t I>() { return read_variant_value<E, I>(r, out); })) return false;
    return object.close(r);
  }
  return r.fail_invalid_type(exp.text());
}

template <class E>
void write_tagged(std::string& out, const E& v) {
  const auto& d = Describe<E>::def;
  const auto& var = v.*(d.member);
  auto step = [&]<std::size_t I>() {
    using VD = VariantAt<E, I>;
    using Alt = typename VD::Type;
    const auto& vd = std::get<I>(d.variants);
    if (!std::holds_alternative<Alt>(var)) return false;
    const Alt& alt = std::get<Alt>(var);
    if constexpr (is_unit_variant<VD>::value) {
      if constexpr (std::equality_comparable<Alt>) {
        if (!(alt == vd.value)) return false;
      }
    }
    if (d.tagging == Tagging::External) {
      if constexpr (is_unit_variant<VD>::value) {
        write_string(out, vd.wire);
      } else {
        out.push_back('{');
        write_string(out, vd.wire);
        out.push_back(':');
        Codec<Alt>::write(out, alt);
        out.push_back('}');
      }
      return true;
    }
    out.push_back('{');
    write_string(out, d.tag);
    out.push_back(':');
    write_string(out, vd.wire);
    if constexpr (!is_unit_variant<VD>::value) {
      if (d.tagging == Tagging::Internal) {
        if constexpr (DescribedRecord<Alt>) {
          bool first = false;
          write_fields(out, alt, first);
        }
      } else {
        out.push_back(',');
        write_string(out, d.content);
        out.push_back(':');
        Codec<Alt>::write(out, alt);
      }
    }
    out.push_back('}');
    return true;
  };
  bool written = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (step.template operator()<I>() || ...);
  }(std::make_index_sequence<std::remove_cvref_t<decltype(d)>::kSize>{});
  // A variant value outside the declaration has no wire form.
  if (!written) out.append("null");
}

}  // namespace detail

template <class E>
  requires detail::DescribedTagged<E>
struct Codec<E> {
  static bool read(Reader& r, E& out) {
    constexpr Tagging kForm = Describe<E>::def.tagging;
    if constexpr (kForm == Tagging::Internal) {
      return detail::read_internal(r, out);
    } else if constexpr (kForm == Tagging::Adjacent) {
      return detail::read_adjacent(r, out);
    } else {
      return detail::read_external(r, out);
    }
  }
  static void write(std::string& out, const E& v) { detail::write_tagged(out, v); }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads one whole text as T: white space around the value allowed, nothing else after it.
// Failure messages end with " at line L column C".
template <class T>
Result<T, Error> decode(std::string_view text) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return quarn::fail(r.take_error());
  return out;
}

// Reads T from the start of a text; `consumed` gets the offset just after the value. What follows
// is the caller's to check.
template <class T>
Result<T, Error> decode_prefix(std::string_view text, std::size_t& consumed) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out)) return quarn::fail(r.take_error());
  consumed = r.offset();
  return out;
}

// Reads T from an already parsed value (a stored JSON column, a member of a bigger document), by
// the same rules. Failures carry no position.
template <class T>
Result<T, Error> decode_value(const Value& v) {
  const std::string text = to_text(v);
  Reader r(text, /*with_positions=*/false);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return quarn::fail(r.take_error());
  return out;
}

template <class T>
void encode_into(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

// The dynamic value of a typed one (for hashing or canonical writing of a record). Fails only when
// the written form nests deeper than the reader accepts.
template <class T>
Result<Value, Error> to_value(const T& v) {
  return parse(encode(v));
}

}  // namespace quarn::json
