// What a declared record, vocabulary or tagged enum looks like as JSON, for people: its members, the
// JSON type of each, which may be absent, and whether the positional array form is read. Built at
// run time from the same declaration (Describe<T>::def) that the reader and the writer use, so the
// description cannot drift from what is read and written.
//
//   json::ShapeSet shapes;
//   shapes.add<tickets::TicketFilter>();   // and every declared type its members name
//   for (const auto& [name, shape] : shapes.all()) ...
//
// A declaration that only describes what hand-written code writes says so (WrittenOnly<T>): its
// members' presence is then what its writer would give (see WrittenOnly), and nothing is read.
//
// A declaration whose name is also another record's (its reader's messages keep the name) publishes
// its shape under a name of its own, given beside the declaration:
//
//   static constexpr std::string_view shape_name = "NodeHybridSignature";
//
// A member's type is written in words ("string", "array of integer"); a declared type is written as
// its name in backquotes ("`TraceSummary`"), and has a shape of its own in the set. A member type
// without a wording fails to compile: a new Codec<T> says what it reads by specialising
// TypeWording<T>.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"

namespace quarn::json {

// The codec types of json/ whose headers need more than this library (crypto for Base64Bytes):
// named here, so a description needs only the headers of the types it describes.
struct AnyYearTimestamp;
struct Base64Bytes;
struct Document;
struct RelaxedTimestamp;
struct Single;

// A declaration made only to describe JSON that hand-written code writes (WrittenOnly<T> is true):
// nothing reads through it, and its members are present as the declaration's writer would write
// them: an empty optional is left out, or null when flagged kWriteNull; a kSkipIfDefault member is
// left out at its default.
template <class T>
struct WrittenOnly : std::false_type {};

struct MemberShape {
  std::string name;
  std::string type;           // "string", "array of `KeyRecord`", ...
  bool may_be_absent = false;  // the reader accepts the object without it
  bool nullable = false;       // null reads as none
  bool operator==(const MemberShape&) const = default;
};

struct Shape {
  enum class Kind : std::uint8_t { Object, Vocabulary, Tagged };
  Kind kind = Kind::Object;
  std::string name;
  // Object: its members in declared order. Tagged: one per variant (name = the wire tag, type = its
  // body, empty for a variant without one).
  std::vector<MemberShape> members;
  bool array_form = false;      // Object: also read from an array of the members in declared order
  bool unknown_refused = false;  // Object: a member it does not declare fails the read
  bool written_only = false;     // Object, Tagged: only written, never read (see WrittenOnly)
  std::vector<std::string> values;  // Vocabulary: the accepted strings
  std::string tagging;              // Tagged: "internal", "adjacent" or "external"
  std::string tag;                  // Tagged: the tag's key (internal, adjacent)
  std::string content;              // Tagged: the content's key (adjacent)
  bool operator==(const Shape&) const = default;
};

class ShapeSet;

// How a member type reads, in words. Declared types name themselves and add their shape.
template <class T>
struct TypeWording;

namespace detail {
template <class T>
concept HasShapeName = requires { std::string_view(Describe<T>::shape_name); };
template <class T>
concept HasWording = requires(ShapeSet& s) { TypeWording<T>::text(s); };
}  // namespace detail

class ShapeSet {
 public:
  template <class T>
  std::string add();

  const std::map<std::string, Shape, std::less<>>& all() const { return shapes_; }
  // The names two declarations give to different shapes (the first one added stays in all()).
  const std::set<std::string, std::less<>>& clashes() const { return clashes_; }

 private:
  template <class T>
  void describe(Shape& s);

  std::map<std::string, Shape, std::less<>> shapes_;
  std::map<std::string, const void*, std::less<>> declarations_;  // the declaration each name came from
  std::set<std::string, std::less<>> clashes_;
  std::set<const void*> compared_;  // the other declarations of a name already compared with it
};

// The name a declaration's shape is published under: its own shape_name, or the declared name.
template <class T>
constexpr std::string_view shape_name() {
  if constexpr (detail::HasShapeName<T>) {
    return Describe<T>::shape_name;
  } else {
    return Describe<T>::def.name;
  }
}

template <class T>
std::string wording(ShapeSet& s) {
  static_assert(detail::HasWording<T>, "a member type needs a TypeWording<T> to be described");
  return TypeWording<T>::text(s);
}

// `string, one of "a", "b" or "c"`: the wording of a vocabulary read or written by hand, from the
// texts of its enumerators first..last (`text(e)` gives one).
template <class E, class Text>
std::string vocabulary_wording(E first, E last, Text text) {
  std::string out = "string, one of ";
  for (auto v = static_cast<long>(first); v <= static_cast<long>(last); ++v) {
    if (v != static_cast<long>(first)) out += v == static_cast<long>(last) ? " or " : ", ";
    out += "\"" + std::string(text(static_cast<E>(v))) + "\"";
  }
  return out;
}

template <>
struct TypeWording<bool> {
  static std::string text(ShapeSet&) { return "boolean"; }
};
template <>
struct TypeWording<std::string> {
  static std::string text(ShapeSet&) { return "string"; }
};
template <class I>
  requires(std::is_integral_v<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct TypeWording<I> {
  static std::string text(ShapeSet&) {
    return std::is_signed_v<I> ? std::string("integer") : std::string("integer (not negative)");
  }
};
template <class F>
  requires std::is_floating_point_v<F>
struct TypeWording<F> {
  static std::string text(ShapeSet&) { return "number"; }
};
template <>
struct TypeWording<Value> {
  static std::string text(ShapeSet&) { return "any JSON value"; }
};
template <>
struct TypeWording<Document> {
  static std::string text(ShapeSet&) { return "any JSON value but null"; }
};
template <>
struct TypeWording<Single> {
  static std::string text(ShapeSet&) { return "string, number or boolean"; }
};
template <>
struct TypeWording<Timestamp> {
  static std::string text(ShapeSet&) { return "string (RFC 3339 date and time)"; }
};
template <>
struct TypeWording<RelaxedTimestamp> {
  static std::string text(ShapeSet&) { return "string (RFC 3339 date and time)"; }
};
template <>
struct TypeWording<AnyYearTimestamp> {
  static std::string text(ShapeSet&) { return "string (RFC 3339 date and time, any year)"; }
};
template <>
struct TypeWording<Base64Bytes> {
  static std::string text(ShapeSet&) { return "string (Base64 bytes)"; }
};
template <class T>
struct TypeWording<std::optional<T>> {
  static std::string text(ShapeSet& s) { return wording<T>(s); }
};
template <class T>
struct TypeWording<std::vector<T>> {
  static std::string text(ShapeSet& s) { return "array of " + wording<T>(s); }
};
template <class T, std::size_t N>
struct TypeWording<std::array<T, N>> {
  static std::string text(ShapeSet& s) { return fmt::concat("array of ", N, " ", wording<T>(s)); }
};
template <class T>
struct TypeWording<std::map<std::string, T>> {
  static std::string text(ShapeSet& s) { return "object whose every member is " + wording<T>(s); }
};
template <class A, class B>
struct TypeWording<std::pair<A, B>> {
  static std::string text(ShapeSet& s) { return "array [" + wording<A>(s) + ", " + wording<B>(s) + "]"; }
};
template <Described T>
struct TypeWording<T> {
  static std::string text(ShapeSet& s) { return "`" + s.add<T>() + "`"; }
};

template <class T>
std::string ShapeSet::add() {
  const std::string name(shape_name<T>());
  const void* declaration = &Describe<T>::def;
  if (auto seen = declarations_.find(name); seen != declarations_.end()) {
    if (seen->second != declaration && compared_.insert(declaration).second) {
      // Another declaration of the same name: a clash unless it describes the same JSON.
      Shape other;
      other.name = name;
      describe<T>(other);
      if (!(other == shapes_[name])) clashes_.insert(name);
    }
    return name;
  }
  // Entered before its members are described, so a type that names itself ends.
  declarations_.emplace(name, declaration);
  shapes_[name].name = name;
  Shape s;
  s.name = name;
  describe<T>(s);
  shapes_[name] = std::move(s);
  return name;
}

template <class T>
void ShapeSet::describe(Shape& s) {
  const auto& d = Describe<T>::def;
  using Def = std::remove_cvref_t<decltype(d)>;
  if constexpr (detail::is_record_def<Def>::value) {
    constexpr bool written_only = WrittenOnly<T>::value;
    s.kind = Shape::Kind::Object;
    s.written_only = written_only;
    s.array_form = d.positional && !written_only;
    s.unknown_refused = d.deny_unknown && !written_only;
    std::apply(
        [&](const auto&... f) {
          (s.members.push_back([&] {
             using M = typename std::remove_cvref_t<decltype(f)>::Type;
             constexpr bool optional = detail::is_optional<M>::value;
             MemberShape m{std::string(f.name), wording<M>(*this), optional || (f.flags & kDefault), optional};
             if (written_only) {
               // What the writer gives: an empty optional left out, or null (kWriteNull).
               m.may_be_absent = (optional && !(f.flags & kWriteNull)) || (f.flags & kSkipIfDefault);
               m.nullable = optional && (f.flags & kWriteNull);
             }
             return m;
           }()),
           ...);
        },
        d.fields);
  } else if constexpr (detail::is_string_enum_def<Def>::value) {
    s.kind = Shape::Kind::Vocabulary;
    for (auto w : d.wires) s.values.emplace_back(w);
  } else {
    static_assert(detail::is_tagged_def<Def>::value);
    s.kind = Shape::Kind::Tagged;
    s.written_only = WrittenOnly<T>::value;
    s.tagging = d.tagging == Tagging::Internal ? "internal" : d.tagging == Tagging::Adjacent ? "adjacent" : "external";
    s.tag = std::string(d.tag);
    s.content = std::string(d.content);
    std::apply(
        [&](const auto&... v) {
          (s.members.push_back([&] {
             using VD = std::remove_cvref_t<decltype(v)>;
             MemberShape m{std::string(v.wire), {}, false, false};
             if constexpr (!detail::is_unit_variant<VD>::value) m.type = wording<typename VD::Type>(*this);
             return m;
           }()),
           ...);
        },
        d.variants);
  }
}

}  // namespace quarn::json
