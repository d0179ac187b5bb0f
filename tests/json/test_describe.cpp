/*
 * Checks the descriptions that ShapeSet derives from the same Describe declarations that drive
 * decoding and encoding. Adding a type records its shape under its declared name and follows its
 * members to the declared types they mention, so one call can fill in several shapes. The tests
 * compare those shapes with literal member lists, and in places with what decode accepts or encode
 * writes, so that description and behaviour cannot drift apart. The last test covers two types
 * that claim the same name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"

namespace shape_test {

struct Inner {
  std::string id;
};

enum class Colour { Red, Green };

struct Outer {
  std::string name;
  std::optional<std::int64_t> count;
  std::uint32_t limit = 50;
  std::vector<Inner> items;
  std::map<std::string, double> weights;
  quarn::json::Timestamp at;
  Colour colour = Colour::Red;
  quarn::json::Value extra;
};

struct Closed {
  bool flag = false;
};

// Written by hand elsewhere; declared only to be described.
struct Written {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::string> left_out;
  std::uint32_t n = 0;
  std::vector<std::string> tags;
};

// Holds itself through a vector, so a walk over its members would not end unless names already
// seen were skipped.
struct Tree {
  std::string label;
  std::vector<Tree> children;
};

struct Moved {
  std::string to;
};
struct Stopped {};
struct Event {
  std::variant<Moved, Stopped> v;
};

// Two declarations that give one name to different shapes, and one that gives it the same shape.
namespace a {
struct Cursor {
  std::string last;
};
}  // namespace a
namespace b {
struct Cursor {
  std::int64_t offset = 0;
};
}  // namespace b
namespace c {
struct Cursor {
  std::string last;
};
}  // namespace c
// The three pages differ just in which Cursor they hold, so a test reaches the cursor through a
// member instead of adding it directly.
struct PageA {
  std::optional<a::Cursor> next;
};
struct PageB {
  std::optional<b::Cursor> next;
};
struct PageC {
  std::optional<c::Cursor> next;
};

}  // namespace shape_test

namespace json = quarn::json;
using namespace shape_test;

template <>
struct quarn::json::Describe<Inner> {
  static constexpr auto def = json::record<Inner>("Inner", json::field("id", &Inner::id));
};
template <>
struct quarn::json::Describe<Colour> {
  static constexpr auto def =
      json::string_enum<Colour>("Colour", json::wire("red", Colour::Red), json::wire("green", Colour::Green));
};
template <>
struct quarn::json::Describe<Outer> {
  // `count` carries no kDefault and may still be absent, because it is an optional. The other
  // members that may be absent need the flag; `name`, `at` and `colour` lack it and are required.
  static constexpr auto def = json::record<Outer>(
      "Outer", json::field("name", &Outer::name), json::field("count", &Outer::count),
      json::field("limit", &Outer::limit, json::kDefault), json::field("items", &Outer::items, json::kDefault),
      json::field("weights", &Outer::weights, json::kDefault), json::field("at", &Outer::at),
      json::field("colour", &Outer::colour), json::field("extra", &Outer::extra, json::kDefault));
};
template <>
struct quarn::json::Describe<Closed> {
  static constexpr auto def =
      json::record<Closed>("Closed", json::field("flag", &Closed::flag)).deny_unknown_fields().object_only();
};
template <>
struct quarn::json::Describe<Written> {
  // Each way of writing an empty or default value appears here: `note` is written as null,
  // `left_out` is dropped, `n` is written even at 0, and `tags` is dropped while empty.
  // deny_unknown_fields is a rule for reading, so the description of a written-only type must not
  // repeat it.
  static constexpr auto def =
      json::record<Written>("Written", json::field("id", &Written::id),
                            json::field("note", &Written::note, json::kWriteNull),
                            json::field("left_out", &Written::left_out), json::field("n", &Written::n, json::kDefault),
                            json::field("tags", &Written::tags, json::kDefault | json::kSkipIfDefault))
          .deny_unknown_fields();
};
// Switches the description of this type from what a reader accepts to what the writer produces. A
// specialisation like this has to be declared before the first use that would instantiate the
// general template.
template <>
struct quarn::json::WrittenOnly<Written> : std::true_type {};
template <>
struct quarn::json::Describe<Tree> {
  static constexpr auto def = json::record<Tree>("Tree", json::field("label", &Tree::label),
                                                 json::field("children", &Tree::children, json::kDefault));
};
template <>
struct quarn::json::Describe<Moved> {
  static constexpr auto def = json::record<Moved>("Moved", json::field("to", &Moved::to));
};
template <>
struct quarn::json::Describe<Event> {
  // The tag sits in the same object as the body, under "kind". The first alternative has a body
  // with its own description; the second is the tag alone.
  static constexpr auto def =
      json::internally_tagged<Event>("Event", "kind", &Event::v, json::struct_variant<Moved>("moved", "Moved"),
                                     json::unit_variant<Stopped>("stopped", "Stopped"));
};
template <>
struct quarn::json::Describe<a::Cursor> {
  // All three cursors declare the name "Cursor". This one and the one in namespace c describe the
  // same JSON, while the one in b has a different member.
  static constexpr auto def = json::record<a::Cursor>("Cursor", json::field("last", &a::Cursor::last));
};
template <>
struct quarn::json::Describe<b::Cursor> {
  static constexpr auto def = json::record<b::Cursor>("Cursor", json::field("offset", &b::Cursor::offset));
};
template <>
struct quarn::json::Describe<c::Cursor> {
  static constexpr auto def = json::record<c::Cursor>("Cursor", json::field("last", &c::Cursor::last));
};
template <>
struct quarn::json::Describe<PageA> {
  static constexpr auto def = json::record<PageA>("PageA", json::field("next", &PageA::next));
};
template <>
struct quarn::json::Describe<PageB> {
  static constexpr auto def = json::record<PageB>("PageB", json::field("next", &PageB::next));
};
template <>
struct quarn::json::Describe<PageC> {
  static constexpr auto def = json::record<PageC>("PageC", json::field("next", &PageC::next));
};

namespace {

using Member = json::MemberShape;

// The two flags in a member list are whether the member may be absent and whether it may be null.
// `count` has both as an optional, while `limit` may be left out but not given as null. Type texts
// put declared types in backquotes, and those names are keys into the same set.
TEST(ShapeSet, ObjectMembersInDeclaredOrderWithTypesAndPresence) {
  json::ShapeSet s;
  EXPECT_EQ(s.add<Outer>(), "Outer");
  const json::Shape& o = s.all().at("Outer");
  EXPECT_EQ(o.kind, json::Shape::Kind::Object);
  EXPECT_TRUE(o.array_form);
  EXPECT_FALSE(o.unknown_refused);
  const std::vector<Member> want = {
      {"name", "string", false, false},
      {"count", "integer", true, true},
      {"limit", "integer (not negative)", true, false},
      {"items", "array of `Inner`", true, false},
      {"weights", "object whose every member is number", true, false},
      {"at", "string (RFC 3339 date and time)", false, false},
      {"colour", "`Colour`", false, false},
      {"extra", "any JSON value", true, false},
  };
  EXPECT_EQ(o.members, want);
  // The declared types its members name are shapes of the set as well.
  ASSERT_EQ(s.all().count("Inner"), 1u);
  EXPECT_EQ(s.all().at("Inner").members, (std::vector<Member>{{"id", "string", false, false}}));
  ASSERT_EQ(s.all().count("Colour"), 1u);
  EXPECT_EQ(s.all().at("Colour").kind, json::Shape::Kind::Vocabulary);
  EXPECT_EQ(s.all().at("Colour").values, (std::vector<std::string>{"red", "green"}));
  EXPECT_TRUE(s.clashes().empty());
}

// What the description says is required is what the reader requires, and what it says may be
// absent the reader does without.
TEST(ShapeSet, PresenceAgreesWithTheReader) {
  // Has exactly the members described as required, so its successful decoding proves that the
  // others can be left out together.
  const std::string all_required = R"({"name":"n","at":"2026-01-02T03:04:05Z","colour":"green"})";
  EXPECT_TRUE(json::decode<Outer>(all_required).has_value());
  json::ShapeSet s;
  s.add<Outer>();
  for (const Member& m : s.all().at("Outer").members) {
    if (m.may_be_absent) continue;
    // The text is parsed afresh for each member, so exactly one is missing at a time and the error
    // must name that one.
    json::Value v = *json::parse(all_required);
    v.if_object()->erase(m.name);
    auto got = json::decode<Outer>(json::to_text(v));
    ASSERT_FALSE(got.has_value()) << m.name;
    EXPECT_NE(got.error().message().find("missing field `" + m.name + "`"), std::string::npos) << m.name;
  }
}

// object_only turns off the array form, and deny_unknown_fields shows up as unknown_refused. Outer
// uses neither and has the opposite values in the test above.
TEST(ShapeSet, ObjectOnlyAndClosedRecords) {
  json::ShapeSet s;
  s.add<Closed>();
  const json::Shape& c = s.all().at("Closed");
  EXPECT_FALSE(c.array_form);
  EXPECT_TRUE(c.unknown_refused);
  EXPECT_EQ(c.members, (std::vector<Member>{{"flag", "boolean", false, false}}));
}

TEST(ShapeSet, AWrittenOnlyRecordHasEveryMemberAndIsNotRead) {
  json::ShapeSet s;
  s.add<Written>();
  s.add<Closed>();
  const json::Shape& w = s.all().at("Written");
  EXPECT_TRUE(w.written_only);
  // Both flags describe reading, so they stay false although the record declares
  // deny_unknown_fields.
  EXPECT_FALSE(w.array_form);
  EXPECT_FALSE(w.unknown_refused);
  // Presence as the writer gives it: an empty optional null (kWriteNull) or left out, a defaulted
  // member written, one skipped at its default left out.
  EXPECT_EQ(w.members, (std::vector<Member>{{"id", "string", false, false},
                                            {"note", "string", false, true},
                                            {"left_out", "string", true, false},
                                            {"n", "integer (not negative)", false, false},
                                            {"tags", "array of string", true, false}}));
  // Ties the list above to real output: `note` appears as null and `n` as 0, while `left_out` and
  // `tags` are missing, just as their flags say.
  EXPECT_EQ(json::encode(Written{"a", std::nullopt, std::nullopt, 0, {}}), R"({"id":"a","note":null,"n":0})");
  EXPECT_FALSE(s.all().at("Closed").written_only);
}

// A size of one shows that the walk stops on meeting Tree again; the member refers to it by name.
TEST(ShapeSet, ARecordThatHoldsItselfIsDescribedOnce) {
  json::ShapeSet s;
  s.add<Tree>();
  ASSERT_EQ(s.all().size(), 1u);
  EXPECT_EQ(s.all().at("Tree").members,
            (std::vector<Member>{{"label", "string", false, false}, {"children", "array of `Tree`", true, false}}));
}

// For a tagged type the members are the tag values, each with the name of its body. "stopped" has
// no body, so its type text is empty.
TEST(ShapeSet, TaggedVariantsNameTheirBodies) {
  json::ShapeSet s;
  s.add<Event>();
  const json::Shape& e = s.all().at("Event");
  EXPECT_EQ(e.kind, json::Shape::Kind::Tagged);
  EXPECT_EQ(e.tagging, "internal");
  EXPECT_EQ(e.tag, "kind");
  EXPECT_EQ(e.members, (std::vector<Member>{{"moved", "`Moved`", false, false}, {"stopped", "", false, false}}));
  EXPECT_EQ(s.all().count("Moved"), 1u);
}

TEST(ShapeSet, OneNameForTwoDifferentShapesIsAClash) {
  json::ShapeSet same;
  same.add<PageA>();
  same.add<PageC>();  // another declaration, the same JSON
  EXPECT_TRUE(same.clashes().empty());

  // The order of the two adds matters: PageA comes first, so its Cursor with `last` is kept and
  // the later one is reported as a clash.
  json::ShapeSet differ;
  differ.add<PageA>();
  differ.add<PageB>();
  EXPECT_EQ(differ.clashes(), (std::set<std::string, std::less<>>{"Cursor"}));
  // The first one added is the one kept.
  EXPECT_EQ(differ.all().at("Cursor").members, (std::vector<Member>{{"last", "string", false, false}}));
}

}  // namespace
