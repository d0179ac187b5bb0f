/*
 * Checks how typed records are read from and written to JSON by way of descriptions held in
 * Describe specialisations. The structs come first, then a description for each described type,
 * then tests that decode a text and compare either the encoded result or the error. Descriptions
 * build on each other: a record member can itself be a record, a string enum or a tagged variant,
 * and errors and the nesting depth carry through these levels. Much of the expected output is
 * exact message wording, so changing a name or the order of fields in a description changes what
 * the tests see.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"

// Small records that mimic the shapes the engine's subsystems declare.
namespace rec {

// Two required members and one that may be missing, which makes it the basic case for both the
// object and the array form.
struct Ticket {
  std::string id;
  std::int64_t priority = 0;
  std::vector<std::string> tags;
};

// Mixes required members, optional ones, timestamps and free JSON values. The optional ones stand
// between required ones, which matters when the record is given as an array.
struct KeyRec {
  std::string key_id;
  std::optional<std::string> pubkey_pq;
  std::string algorithm;
  quarn::json::Timestamp valid_from;
  std::optional<quarn::json::Timestamp> valid_until;
  quarn::json::Value envelope;
  std::vector<std::string> roles;
  std::optional<quarn::json::Value> evidence;
};

// One member only, so its array form is a list of one element, and errors of the inner record must
// come through unchanged.
struct SignedKeyRec {
  KeyRec record;
};

struct Strict {
  std::string a;
  bool b = false;
};

// The 50 is what a reader gets when the member is absent: the default comes from this initialiser
// and is not repeated in the description.
struct Defaults {
  std::uint32_t limit = 50;
  std::vector<std::string> tags;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<std::string> shown;
};

// One member for each number type, so the type named in a message (u8, i64 and so on) tells which
// reading rule was applied.
struct Ints {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};

// The length is part of the type, so a list of any other length is an error and is neither padded
// nor cut.
struct Hashed {
  std::array<std::uint8_t, 32> hash{};
};

enum class Color { Red, Green, Blue };

struct Paint {
  Color color = Color::Red;
  std::optional<Color> trim;
};

// Vocabularies with the options of string_enum: the one-member object form, the "expected value"
// wording, and both.
enum class Shade { Light, Dark };
enum class Tone { Warm, Cool };
enum class Finish { Matte, Gloss };

// Puts the three vocabularies side by side, so a test row picks a set of options by the member it
// fills.
struct Swatch {
  Shade shade = Shade::Light;
  Tone tone = Tone::Warm;
  Finish finish = Finish::Matte;
};

// The object form where every other object is "expected value".
enum class Grain { Fine, Coarse };
struct Board {
  Grain grain = Grain::Fine;
};

// JSON values written as read and with signed exponents.
struct Reading {
  quarn::json::Value as_read;
  quarn::json::Value value;
  std::optional<quarn::json::Value> extra;
};

// GoalScope: internally tagged on "kind".
struct SingleDeclarer {
  bool operator==(const SingleDeclarer&) const = default;
};
struct Federation {
  bool operator==(const Federation&) const = default;
};
struct Cohort {
  std::string cohort_id;
};
// A default-constructed value holds the first alternative, the one without a body.
struct GoalScope {
  std::variant<SingleDeclarer, Cohort, Federation> v;
};

// BatchEvent: internally tagged on "event_type" with one struct variant.
struct CompleteTrace {
  quarn::json::Value trace;
  std::string trace_level;
};
struct BatchEvent {
  std::variant<CompleteTrace> v;
};

// MatchAddress: internally tagged, two struct variants.
struct BatchComponent {
  std::uint32_t index = 0;
  std::string json_path;
};
struct InlineText {
  std::optional<std::string> field;
};
struct MatchAddress {
  std::variant<BatchComponent, InlineText> v;
};

// ContentClass: adjacently tagged; body-less variants share one plain enum alternative.
enum class ContentKind { ApiKey, BearerToken, Password };
struct CustomClass {
  std::string name;
  bool operator==(const CustomClass&) const = default;
};
// The three kinds without a body share one alternative, so the variant's index alone does not tell
// them apart; the enum value inside it has to be read too.
struct ContentClass {
  std::variant<ContentKind, std::string> v;
};

// ModelClass: adjacently tagged, "Unknown" without body, "Named" with a string.
struct UnknownModel {
  bool operator==(const UnknownModel&) const = default;
};
struct ModelClass {
  std::variant<UnknownModel, std::string> v;
};

// MasterKeyRef: adjacently tagged, two struct variants.
struct SoftwareKey {
  std::string key_id;
};
struct HardwareKey {
  std::string alias;
  std::uint32_t slot = 0;
};
struct MasterKeyRef {
  std::variant<SoftwareKey, HardwareKey> v;
};

// PlatformAttestation: externally tagged with record bodies.
struct AndroidAttestation {
  std::string chain;
  std::uint32_t level = 0;
};
struct SoftwareAttestation {
  std::string note;
};
struct NoAttestation {
  bool operator==(const NoAttestation&) const = default;
};
struct PlatformAttestation {
  std::variant<AndroidAttestation, SoftwareAttestation, NoAttestation> v;
};

// Places a tagged type directly in a member and another one inside a list, to check that the
// readers nest.
struct Holder {
  GoalScope scope;
  std::vector<ContentClass> classes;
};

}  // namespace rec

namespace json = quarn::json;

// A specialisation has to be declared before the first use that would instantiate Describe for its
// type, so these stand ahead of the tests.
template <>
struct quarn::json::Describe<rec::Ticket> {
  // The order of the fields is the order of the array form and of the written members, so
  // ["t1",3,["a"]] fills id, priority and tags. The last one may be missing in either form because
  // of kDefault; the other two are required.
  static constexpr auto def = json::record<rec::Ticket>("Ticket", json::field("id", &rec::Ticket::id),
                                                        json::field("priority", &rec::Ticket::priority),
                                                        json::field("tags", &rec::Ticket::tags, json::kDefault));
};

template <>
struct quarn::json::Describe<rec::KeyRec> {
  // Messages use the name given here, KeyRecord, and not the C++ name. The std::optional members
  // need no flag: absent and null both read as empty, and an empty one is not written. The list of
  // roles has kDefault, so it may be absent but not null, and it is written even when empty.
  static constexpr auto def = json::record<rec::KeyRec>(
      "KeyRecord", json::field("key_id", &rec::KeyRec::key_id), json::field("pubkey_pq", &rec::KeyRec::pubkey_pq),
      json::field("algorithm", &rec::KeyRec::algorithm), json::field("valid_from", &rec::KeyRec::valid_from),
      json::field("valid_until", &rec::KeyRec::valid_until), json::field("envelope", &rec::KeyRec::envelope),
      json::field("roles", &rec::KeyRec::roles, json::kDefault),
      json::field("evidence", &rec::KeyRec::evidence));
};

template <>
struct quarn::json::Describe<rec::SignedKeyRec> {
  static constexpr auto def =
      json::record<rec::SignedKeyRec>("SignedKeyRecord", json::field("record", &rec::SignedKeyRec::record));
};

template <>
struct quarn::json::Describe<rec::Strict> {
  // Unknown members are skipped by default; here they are an error that lists the known names.
  // object_only turns off the array form, so ["x",true] is refused as a sequence although its
  // elements would fit.
  static constexpr auto def = json::record<rec::Strict>("Strict", json::field("a", &rec::Strict::a),
                                                        json::field("b", &rec::Strict::b, json::kDefault))
                                  .deny_unknown_fields()
                                  .object_only();
};

template <>
struct quarn::json::Describe<rec::Defaults> {
  // Each line shows another writing rule. limit is written even at its default, tags and flag are
  // left out at theirs, an empty note is left out, and an empty shown is written as null.
  static constexpr auto def = json::record<rec::Defaults>(
      "Defaults", json::field("limit", &rec::Defaults::limit, json::kDefault),
      json::field("tags", &rec::Defaults::tags, json::kDefault | json::kSkipIfDefault),
      json::field("flag", &rec::Defaults::flag, json::kDefault | json::kSkipIfDefault),
      json::field("note", &rec::Defaults::note), json::field("shown", &rec::Defaults::shown, json::kWriteNull));
};

template <>
struct quarn::json::Describe<rec::Ints> {
  // With a default on each member, a test row can name just the one it is about.
  static constexpr auto def = json::record<rec::Ints>(
      "Ints", json::field("u8", &rec::Ints::u8, json::kDefault), json::field("u16", &rec::Ints::u16, json::kDefault),
      json::field("u32", &rec::Ints::u32, json::kDefault), json::field("u64", &rec::Ints::u64, json::kDefault),
      json::field("i32", &rec::Ints::i32, json::kDefault), json::field("i64", &rec::Ints::i64, json::kDefault),
      json::field("f64", &rec::Ints::f64, json::kDefault));
};

template <>
struct quarn::json::Describe<rec::Hashed> {
  static constexpr auto def = json::record<rec::Hashed>("Hashed", json::field("hash", &rec::Hashed::hash));
};

template <>
struct quarn::json::Describe<rec::Color> {
  // The first text of each pair is the only spelling accepted, with case significant. The order of
  // the pairs is the order in which an "unknown variant" message lists them.
  static constexpr auto def =
      json::string_enum<rec::Color>("Color", json::wire("red", rec::Color::Red), json::wire("green", rec::Color::Green),
                                    json::wire("blue", rec::Color::Blue));
};

template <>
struct quarn::json::Describe<rec::Shade> {
  // Accepts {"dark":null} as well as "dark". The object form is for reading only: the writer gives
  // the plain string for both.
  static constexpr auto def =
      json::string_enum<rec::Shade>("Shade", json::wire("light", rec::Shade::Light), json::wire("dark", rec::Shade::Dark))
          .with_unit_object();
};

template <>
struct quarn::json::Describe<rec::Tone> {
  // A value of the wrong type is reported as a bare "expected value" without naming the type. A
  // string that is not in the vocabulary still gets the full "unknown variant" message.
  static constexpr auto def =
      json::string_enum<rec::Tone>("Tone", json::wire("warm", rec::Tone::Warm), json::wire("cool", rec::Tone::Cool))
          .expected_value_on_wrong_type();
};

template <>
struct quarn::json::Describe<rec::Finish> {
  // With both options, {"gloss":null} is read while true or a list is "expected value". A wrong
  // body inside the object form keeps its detailed message, as {"gloss":"x"} shows.
  static constexpr auto def = json::string_enum<rec::Finish>("Finish", json::wire("matte", rec::Finish::Matte),
                                                             json::wire("gloss", rec::Finish::Gloss))
                                  .with_unit_object()
                                  .expected_value_on_wrong_type();
};

template <>
struct quarn::json::Describe<rec::Grain> {
  // An object that does not have the one-member shape with null is "expected value", be it empty,
  // longer or with another body. An object of the right shape with an unknown name still names the
  // variant.
  static constexpr auto def =
      json::string_enum<rec::Grain>("Grain", json::wire("fine", rec::Grain::Fine),
                                    json::wire("coarse", rec::Grain::Coarse))
          .with_unit_object()
          .expected_value_on_other_objects();
};

template <>
struct quarn::json::Describe<rec::Board> {
  static constexpr auto def = json::record<rec::Board>("Board", json::field("grain", &rec::Board::grain));
};

template <>
struct quarn::json::Describe<rec::Swatch> {
  static constexpr auto def = json::record<rec::Swatch>(
      "Swatch", json::field("shade", &rec::Swatch::shade, json::kDefault),
      json::field("tone", &rec::Swatch::tone, json::kDefault),
      json::field("finish", &rec::Swatch::finish, json::kDefault));
};

template <>
struct quarn::json::Describe<rec::Reading> {
  // The same number can be put in as_read and in value to show the difference: 1E2 is written back
  // as 1E2 by the first and as 1e+2 by the second. The flag combines with kWriteNull, so an empty
  // extra appears as null.
  static constexpr auto def = json::record<rec::Reading>(
      "Reading", json::field("as_read", &rec::Reading::as_read),
      json::field("value", &rec::Reading::value, json::kSignedExponent),
      json::field("extra", &rec::Reading::extra, json::kSignedExponent | json::kWriteNull));
};

template <>
struct quarn::json::Describe<rec::Paint> {
  static constexpr auto def = json::record<rec::Paint>("Paint", json::field("color", &rec::Paint::color),
                                                       json::field("trim", &rec::Paint::trim));
};

template <>
struct quarn::json::Describe<rec::Cohort> {
  static constexpr auto def = json::record<rec::Cohort>("Cohort", json::field("cohort_id", &rec::Cohort::cohort_id));
};

template <>
struct quarn::json::Describe<rec::GoalScope> {
  // The tag is a member beside those of the body, as in {"kind":"cohort","cohort_id":"c1"}. In
  // each variant the first text is the value of the tag and the second is the name used in
  // messages, such as GoalScope::Cohort.
  static constexpr auto def = json::internally_tagged<rec::GoalScope>(
      "GoalScope", "kind", &rec::GoalScope::v, json::unit_variant<rec::SingleDeclarer>("single_declarer", "SingleDeclarer"),
      json::struct_variant<rec::Cohort>("cohort", "Cohort"),
      json::unit_variant<rec::Federation>("federation", "Federation"));
};

template <>
struct quarn::json::Describe<rec::CompleteTrace> {
  static constexpr auto def =
      json::record<rec::CompleteTrace>("CompleteTrace", json::field("trace", &rec::CompleteTrace::trace),
                                       json::field("trace_level", &rec::CompleteTrace::trace_level));
};

template <>
struct quarn::json::Describe<rec::BatchEvent> {
  // With a single variant the message for a wrong tag lists one name, without the words "one of".
  static constexpr auto def = json::internally_tagged<rec::BatchEvent>(
      "BatchEvent", "event_type", &rec::BatchEvent::v, json::struct_variant<rec::CompleteTrace>("complete_trace", "CompleteTrace"));
};

template <>
struct quarn::json::Describe<rec::BatchComponent> {
  static constexpr auto def =
      json::record<rec::BatchComponent>("BatchComponent", json::field("index", &rec::BatchComponent::index),
                                        json::field("json_path", &rec::BatchComponent::json_path));
};

template <>
struct quarn::json::Describe<rec::InlineText> {
  // The one member is optional, so {"kind":"inline_text"} is complete with the tag alone.
  static constexpr auto def =
      json::record<rec::InlineText>("InlineText", json::field("field", &rec::InlineText::field)).object_only();
};

template <>
struct quarn::json::Describe<rec::MatchAddress> {
  static constexpr auto def = json::internally_tagged<rec::MatchAddress>(
      "MatchAddress", "kind", &rec::MatchAddress::v,
      json::struct_variant<rec::BatchComponent>("batch_component", "BatchComponent"),
      json::struct_variant<rec::InlineText>("inline_text", "InlineText"));
};

template <>
struct quarn::json::Describe<rec::ContentClass> {
  // The tag and the body have a member each, "kind" and "value". A unit variant passes the enum
  // value it stands for, since the type alone could not say which of the three was meant. Custom
  // carries a string, so its "value" is required.
  static constexpr auto def = json::adjacently_tagged<rec::ContentClass>(
      "ContentClass", "kind", "value", &rec::ContentClass::v,
      json::unit_variant("ApiKey", "ApiKey", rec::ContentKind::ApiKey),
      json::unit_variant("BearerToken", "BearerToken", rec::ContentKind::BearerToken),
      json::unit_variant("Password", "Password", rec::ContentKind::Password),
      json::newtype_variant<std::string>("Custom", "Custom"));
};

template <>
struct quarn::json::Describe<rec::ModelClass> {
  // Here the variant without a body has an empty type of its own, so the alternative alone
  // identifies it and no value has to be passed.
  static constexpr auto def = json::adjacently_tagged<rec::ModelClass>(
      "ModelClass", "kind", "value", &rec::ModelClass::v, json::unit_variant<rec::UnknownModel>("Unknown", "Unknown"),
      json::newtype_variant<std::string>("Named", "Named"));
};

template <>
struct quarn::json::Describe<rec::SoftwareKey> {
  static constexpr auto def =
      json::record<rec::SoftwareKey>("SoftwareKey", json::field("key_id", &rec::SoftwareKey::key_id));
};

template <>
struct quarn::json::Describe<rec::HardwareKey> {
  static constexpr auto def = json::record<rec::HardwareKey>(
      "HardwareKey", json::field("alias", &rec::HardwareKey::alias), json::field("slot", &rec::HardwareKey::slot));
};

template <>
struct quarn::json::Describe<rec::MasterKeyRef> {
  // The body under "value" is a described record and may use the array form too: ["a",2] gives
  // alias and slot of a HardwareKey.
  static constexpr auto def = json::adjacently_tagged<rec::MasterKeyRef>(
      "MasterKeyRef", "kind", "value", &rec::MasterKeyRef::v, json::struct_variant<rec::SoftwareKey>("Software", "Software"),
      json::struct_variant<rec::HardwareKey>("Hardware", "Hardware"));
};

template <>
struct quarn::json::Describe<rec::AndroidAttestation> {
  static constexpr auto def =
      json::record<rec::AndroidAttestation>("AndroidAttestation", json::field("chain", &rec::AndroidAttestation::chain),
                                            json::field("level", &rec::AndroidAttestation::level));
};

template <>
struct quarn::json::Describe<rec::SoftwareAttestation> {
  static constexpr auto def = json::record<rec::SoftwareAttestation>(
      "SoftwareAttestation", json::field("note", &rec::SoftwareAttestation::note));
};

template <>
struct quarn::json::Describe<rec::PlatformAttestation> {
  // The name of the variant is the only member of the object and the body is its value, as in
  // {"Software":{"note":"n"}}. The variant without a body is written as the plain string "None",
  // and {"None":null} is read as the same.
  static constexpr auto def = json::externally_tagged<rec::PlatformAttestation>(
      "PlatformAttestation", &rec::PlatformAttestation::v, json::newtype_variant<rec::AndroidAttestation>("Android", "Android"),
      json::newtype_variant<rec::SoftwareAttestation>("Software", "Software"),
      json::unit_variant<rec::NoAttestation>("None", "None"));
};

template <>
struct quarn::json::Describe<rec::Holder> {
  // scope is required while classes may be absent.
  static constexpr auto def = json::record<rec::Holder>("Holder", json::field("scope", &rec::Holder::scope),
                                                        json::field("classes", &rec::Holder::classes, json::kDefault));
};

namespace quarn::json {
namespace {

// The full message of a failed read, or "OK: " + the written form.
template <class T>
std::string read_msg(std::string_view text) {
  // Keeps the line and column, for rows where the position is part of what is checked.
  auto r = decode<T>(text);
  if (r) return "OK: " + encode(*r);
  return r.error().message();
}

// Like read_msg but without the position, so a table about wording does not depend on the columns
// of its texts.
template <class T>
std::string reason(std::string_view text) {
  auto r = decode<T>(text);
  if (r) return "OK: " + encode(*r);
  return r.error().reason;
}

struct Case {
  const char* in;
  const char* out;
};

// Members may come in any order and unknown ones are skipped with their whole value; the result is
// written in declared order. In the array form, ["t1",3] is enough because tags has a default,
// while ["t1"] is too short. The message still counts all 3 elements, including the one that could
// be left out. A fourth element is refused at the comma before it, column 11.
TEST(JsonRecord, ObjectAndArrayForms) {
  const Case cases[] = {
      {R"({"id":"t1","priority":3,"tags":["a","b"]})", R"(OK: {"id":"t1","priority":3,"tags":["a","b"]})"},
      {R"({"priority":3,"id":"t1"})", R"(OK: {"id":"t1","priority":3,"tags":[]})"},
      {R"({"x":[1,{"y":null}],"id":"t1","priority":-1,"z":"q"})", R"(OK: {"id":"t1","priority":-1,"tags":[]})"},
      {R"(["t1",3,["a"]])", R"(OK: {"id":"t1","priority":3,"tags":["a"]})"},
      {R"(["t1",3])", R"(OK: {"id":"t1","priority":3,"tags":[]})"},
      {"42", "invalid type: integer `42`, expected struct Ticket at line 1 column 2"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct Ticket at line 1 column 5"},
      {"true", "invalid type: boolean `true`, expected struct Ticket at line 1 column 4"},
      {"null", "invalid type: null, expected struct Ticket at line 1 column 4"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Ticket at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Ticket with 3 elements at line 1 column 2"},
      {R"(["t1"])", "invalid length 1, expected struct Ticket with 3 elements at line 1 column 6"},
      {R"(["t1",3,[],4])", "trailing characters at line 1 column 11"},
      {R"({"id":"t1"})", "missing field `priority` at line 1 column 11"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"t1","id":"t2","priority":1})", "duplicate field `id` at line 1 column 16"},
      {R"({"id":5,"priority":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","priority":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 33"},
      {R"({"id":"a","priority":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"id":"a","priority":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"id":"a","priority":1} x)", "trailing characters at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_msg<rec::Ticket>(c.in), c.out) << c.in;
}

TEST(JsonRecord, OneFieldWrapperAndOptionalPositions) {
  // Three things change on the way through. The time 03:04:05+01:00 is written in UTC as 02:04:05Z
  // with a T in place of the space; the envelope is sorted and keeps the last "a"; and the empty
  // roles list is added. The 1.50 keeps its zero.
  const std::string key =
      R"({"key_id":"k","algorithm":"hybrid","valid_from":"2026-01-02 03:04:05+01:00","envelope":{"b":1.50,"a":1,"a":2}})";
  auto r = decode<rec::SignedKeyRec>(R"({"record":)" + key + "}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(encode(*r),
            R"({"record":{"key_id":"k","algorithm":"hybrid","valid_from":"2026-01-02T02:04:05Z","envelope":{"a":2,"b":1.50},"roles":[]}})");
  // Absent and null optionals read alike and are written alike.
  auto with_nulls = decode<rec::KeyRec>(
      R"({"key_id":"k","pubkey_pq":null,"algorithm":"hybrid","valid_from":"2026-01-02T02:04:05Z","valid_until":null,"envelope":null,"evidence":null})");
  ASSERT_TRUE(with_nulls) << with_nulls.error().message();
  EXPECT_EQ(encode(*with_nulls),
            R"({"key_id":"k","algorithm":"hybrid","valid_from":"2026-01-02T02:04:05Z","envelope":null,"roles":[]})");

  // In the array form the length reported is the index of the first required element that is
  // missing. ["k"] says 2 and not 1, because the optional pubkey_pq at index 1 may be absent and
  // algorithm at index 2 may not. In the row with two "record" members, the first one already
  // fails, so the repetition is never reached.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct SignedKeyRecord with 1 element at line 1 column 2"},
      {R"([{"x":1}])", "missing field `key_id` at line 1 column 8"},
      {R"({"record":{},"record":{}})", "missing field `key_id` at line 1 column 12"},
      {R"({"other":1})", "missing field `record` at line 1 column 11"},
      {R"({"record":["k"]})", "invalid length 2, expected struct KeyRecord with 8 elements at line 1 column 15"},
      {R"({"record":["k",null]})", "invalid length 2, expected struct KeyRecord with 8 elements at line 1 column 20"},
      {R"({"record":["k",null,"hybrid","2026-01-02T02:04:05Z",null]})",
       "invalid length 5, expected struct KeyRecord with 8 elements at line 1 column 57"},
      {R"({"record":{"key_id":"k","algorithm":"h","valid_from":"2026-01-02T02:04:05Z","envelope":1,"roles":null}})",
       "invalid type: null, expected a sequence at line 1 column 101"},
      {R"({"record":{"key_id":"k","algorithm":"h","valid_from":"2026-01-02T02:04:05Z"}})",
       "missing field `envelope` at line 1 column 76"},
      {R"({"record":{"key_id":"k","algorithm":"h","valid_from":"yesterday","envelope":1}})",
       "input contains invalid characters at line 1 column 64"},
      {R"({"record":{"key_id":"k","algorithm":"h","valid_from":12,"envelope":1}})",
       "invalid type: integer `12`, expected an RFC 3339 formatted date and time string at line 1 column 55"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_msg<rec::SignedKeyRec>(c.in), c.out) << c.in;

  // Six of the eight elements are given; the last two are a list with a default and an optional
  // value. 1e400 survives because the envelope keeps number text and does not turn it into a
  // double.
  auto positional = decode<rec::SignedKeyRec>(R"([["k",null,"hybrid","2026-01-02T02:04:05Z",null,{"z":[1e400]}]])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(encode(positional->record.envelope), R"({"z":[1e400]})");
  EXPECT_TRUE(positional->record.roles.empty());
}

// The second value, 5, would be a type error of its own. The message shows that the repeated name
// is noticed before that value is read.
TEST(JsonRecord, DuplicateCheckedBeforeSecondValue) {
  EXPECT_EQ(reason<rec::SignedKeyRec>(
                R"({"record":{"key_id":"k","algorithm":"h","valid_from":"2026-01-02T02:04:05Z","envelope":1},"record":5})"),
            "duplicate field `record`");
}

// Strict refuses both things Ticket allows, an unknown member and the array form, while the
// default for b still works as usual.
TEST(JsonRecord, DenyUnknownAndObjectOnly) {
  const Case cases[] = {
      {R"({"a":"x"})", R"(OK: {"a":"x","b":false})"},
      {R"({"a":"x","c":1})", "unknown field `c`, expected `a` or `b`"},
      {R"(["x",true])", "invalid type: sequence, expected struct Strict"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<rec::Strict>(c.in), c.out) << c.in;
}

TEST(JsonRecord, DefaultsAndWriterOptions) {
  auto d = decode<rec::Defaults>("{}");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limit, 50u);
  // Of the four members left at their defaults or empty beside limit, only shown is written,
  // because of kWriteNull.
  EXPECT_EQ(encode(*d), R"({"limit":50,"shown":null})");
  d->tags = {"x"};
  d->flag = true;
  d->note = "n";
  // Each member that was left out appears once it differs from its default, in its declared place.
  // shown is still empty and so still null.
  EXPECT_EQ(encode(*d), R"({"limit":50,"tags":["x"],"flag":true,"note":"n","shown":null})");
  // Round trip through the writer reads the same record.
  auto again = decode<rec::Defaults>(encode(*d));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tags, d->tags);
  EXPECT_EQ(again->note, d->note);
  // A default field may still not be null.
  EXPECT_EQ(reason<rec::Defaults>(R"({"limit":null})"), "invalid type: null, expected u32");
}

// A number of the wrong form is an "invalid type", and an integer outside the range is an "invalid
// value". So 1.0 and 1e3 are refused for integers although they are whole, and 256 for u8 is out
// of range. An integer beyond 64 bits is still called an integer. -0 fits u8 because it is read as
// 0, and f64 accepts integers but not 1e400.
TEST(JsonRecord, IntegerWidthsAndRanges) {
  const Case cases[] = {
      {R"({"u8":255})", "OK"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u8":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"u8":-0})", "OK"},
      {R"({"u8":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"u8":"1"})", "invalid type: string \"1\", expected u8"},
      {R"({"u16":65535})", "OK"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u64":18446744073709551615})", "OK"},
      {R"({"u64":18446744073709551616})", "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"i32":-2147483648})", "OK"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i64":-9223372036854775808})", "OK"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i64":1e3})", "invalid type: floating point `1e3`, expected i64"},
      {R"({"f64":1e3})", "OK"},
      {R"({"f64":7})", "OK"},
      {R"({"f64":1e400})", "number out of range"},
      {R"({"f64":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"i32":true})", "invalid type: boolean `true`, expected i32"},
      {R"({"i32":{}})", "invalid type: map, expected i32"},
      {R"({"i32":[]})", "invalid type: sequence, expected i32"},
  };
  for (const auto& c : cases) {
    std::string got = reason<rec::Ints>(c.in);
    // A success would list all seven members, which says nothing about the row, so it is cut down
    // to "OK".
    if (got.starts_with("OK")) got = "OK";
    EXPECT_EQ(got, c.out) << c.in;
  }
  // Both 64-bit limits must come back digit for digit; passing through a double would round them.
  auto v = decode<rec::Ints>(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":0.1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->u64, UINT64_MAX);
  EXPECT_EQ(v->i64, INT64_MIN);
  EXPECT_EQ(encode(*v), R"({"u8":0,"u16":0,"u32":0,"u64":18446744073709551615,"i32":0,"i64":-9223372036854775808,"f64":0.1})");
}

TEST(JsonRecord, FixedByteArrays) {
  std::string ok = "{\"hash\":[";
  // The values are 0, 8, 16 and so on up to 31 * 8 = 248, so each fits a byte and each place has
  // its own value.
  for (int i = 0; i < 32; ++i) ok += (i ? "," : "") + std::to_string(i * 8);
  ok += "]}";
  auto h = decode<rec::Hashed>(ok);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->hash[31], 248);
  EXPECT_EQ(encode(*h), ok);

  std::string short31 = "{\"hash\":[";
  for (int i = 0; i < 31; ++i) short31 += (i ? "," : "") + std::string("1");
  short31 += "]}";
  EXPECT_EQ(reason<rec::Hashed>(short31), "invalid length 31, expected an array of length 32");
  std::string long33 = "{\"hash\":[";
  for (int i = 0; i < 33; ++i) long33 += (i ? "," : "") + std::string("1");
  long33 += "]}";
  // After the 32nd element only the closing bracket may follow, so one too many is reported as
  // trailing text and not as a length.
  EXPECT_EQ(reason<rec::Hashed>(long33), "trailing characters");
  std::string big = ok;
  // "248" occurs once, as the last element, so the array keeps its length and just that value
  // leaves the range of u8.
  big.replace(big.find("248"), 3, "256");
  EXPECT_EQ(reason<rec::Hashed>(big), "invalid value: integer `256`, expected u8");
  // A hash given as hexadecimal text is not converted; the form has to be a list of numbers.
  EXPECT_EQ(reason<rec::Hashed>(R"({"hash":"00ff"})"), "invalid type: string \"00ff\", expected an array of length 32");
}

TEST(JsonRecord, StringEnums) {
  // An optional enum takes null as empty and then leaves the member out. "Green" fails because the
  // wire names are compared with their case.
  const Case cases[] = {
      {R"({"color":"green"})", R"(OK: {"color":"green"})"},
      {R"({"color":"blue","trim":"red"})", R"(OK: {"color":"blue","trim":"red"})"},
      {R"({"color":"blue","trim":null})", R"(OK: {"color":"blue"})"},
      {R"({"color":"Green"})", "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {R"({"color":1})", "invalid type: integer `1`, expected enum Color"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<rec::Paint>(c.in), c.out) << c.in;
  // Both directions use the names given in the description, so code outside the reader and writer
  // need not repeat them.
  EXPECT_EQ(wire_name(rec::Color::Blue), "blue");
  EXPECT_EQ(from_wire_name<rec::Color>("red"), rec::Color::Red);
}

// The object form must hold one known name with null. A wrong name, a body other than null, a
// second member and an empty object each have their own message; after the first member only a
// closing brace is accepted. An early end of the text is reported as such even for tone, which
// otherwise says "expected value" for a wrong type.
TEST(JsonRecord, StringEnumOptions) {
  const Case cases[] = {
      // The one-member object form, where the vocabulary accepts it.
      {R"({"shade":{"dark":null}})", R"(OK: {"shade":"dark","tone":"warm","finish":"matte"})"},
      {R"({"finish":{ "gloss" : null }})", R"(OK: {"shade":"light","tone":"warm","finish":"gloss"})"},
      {R"({"shade":{"Dark":null}})", "unknown variant `Dark`, expected `light` or `dark`"},
      {R"({"shade":{"dark":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"shade":{"dark":{}}})", "invalid type: map, expected unit"},
      {R"({"shade":{"dark":null,"light":null}})", "expected `}`"},
      {R"({"shade":{}})", "invalid length 0, expected enum Shade"},
      {R"({"finish":{"gloss":"x"}})", "invalid type: string \"x\", expected unit"},
      // Strings only elsewhere.
      {R"({"tone":{"cool":null}})", "expected value"},
      // The wrong-type wording.
      {R"({"shade":null})", "invalid type: null, expected enum Shade"},
      {R"({"shade":[]})", "invalid type: sequence, expected enum Shade"},
      {R"({"tone":null})", "expected value"},
      {R"({"tone":7})", "expected value"},
      {R"({"finish":true})", "expected value"},
      {R"({"finish":["matte"]})", "expected value"},
      {R"({"tone":"Cool"})", "unknown variant `Cool`, expected `warm` or `cool`"},
      {R"({"tone":)", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<rec::Swatch>(c.in), c.out) << c.in;
}

// Compare the rows with those for shade: there an empty object gives a length error and a second
// member a missing brace, here both are "expected value". The early end of the text keeps its own
// message.
TEST(JsonRecord, StringEnumObjectsOfAnotherShapeAreExpectedValue) {
  const Case cases[] = {
      {R"({"grain":{"coarse":null}})", R"(OK: {"grain":"coarse"})"},
      {R"({"grain":{"Coarse":null}})", "unknown variant `Coarse`, expected `fine` or `coarse`"},
      {R"({"grain":{}})", "expected value"},
      {R"({"grain":{"fine":null,"coarse":null}})", "expected value"},
      {R"({"grain":{"fine":1}})", "expected value"},
      {R"({"grain":{"fine":{}}})", "expected value"},
      {R"({"grain":7})", "expected value"},
      {R"({"grain":{"fine":)", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<rec::Board>(c.in), c.out) << c.in;
}

// The rewriting makes the E small and adds a plus where the exponent has no sign. The digits stay
// as they are, so 1e+02 keeps its zero, 2.50 has no exponent and is untouched, and a long integer
// part is not rounded. It reaches into nested lists and objects but leaves strings alone, so "1E2"
// stays. The change from -0 to 0 happens in as_read too, since that is done by the reader.
TEST(JsonRecord, SignedExponentMembers) {
  const Case cases[] = {
      {R"({"as_read":1E2,"value":1E2})", R"(OK: {"as_read":1E2,"value":1e+2,"extra":null})"},
      {R"({"as_read":0,"value":[1E-2,1e5,-1.5E+3,2.50,1e+02]})",
       R"(OK: {"as_read":0,"value":[1e-2,1e+5,-1.5e+3,2.50,1e+02],"extra":null})"},
      {R"({"as_read":[-0,1.0E0],"value":{"b":-0,"a":{"n":123456789012345678901234567890E-3}},"extra":7E1})",
       R"(OK: {"as_read":[0,1.0E0],"value":{"a":{"n":123456789012345678901234567890e-3},"b":0},"extra":7e+1})"},
      {R"({"as_read":"1E2","value":"1E2","extra":[true,null,18446744073709551616]})",
       R"(OK: {"as_read":"1E2","value":"1E2","extra":[true,null,18446744073709551616]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<rec::Reading>(c.in), c.out) << c.in;
  auto v = parse("[1E2,1.50]");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), "[1E2,1.50]");
  // The form is chosen when the value is written, so one parsed value can give either text.
  EXPECT_EQ(to_text(*v, NumberText::SignedExponent), "[1e+2,1.50]");
}

// The tag may come after the body's members. In the array form it comes first and is not counted
// with the body: ["cohort"] is a body of length 0 where 1 element is expected. A variant without a
// body skips extra members in an object. A plain string is not accepted as a short form, and a
// missing tag is reported even when the other members would fit a variant.
TEST(JsonTagged, InternallyTaggedGoalScope) {
  const Case cases[] = {
      {R"({"kind":"cohort","cohort_id":"c1"})", R"(OK: {"kind":"cohort","cohort_id":"c1"})"},
      {R"({"cohort_id":"c1","kind":"cohort"})", R"(OK: {"kind":"cohort","cohort_id":"c1"})"},
      {R"({"kind":"single_declarer"})", R"(OK: {"kind":"single_declarer"})"},
      {R"({"kind":"federation","extra":[1,2]})", R"(OK: {"kind":"federation"})"},
      {R"(["cohort","c2"])", R"(OK: {"kind":"cohort","cohort_id":"c2"})"},
      {R"(["federation"])", R"(OK: {"kind":"federation"})"},
      {R"(["cohort"])", "invalid length 0, expected struct variant GoalScope::Cohort with 1 element"},
      {R"(["cohort","c","x"])", "trailing characters"},
      {R"("cohort")", "invalid type: string \"cohort\", expected internally tagged enum GoalScope"},
      {R"({"kind":"cohort"})", "missing field `cohort_id`"},
      {R"({"cohort_id":"c1"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"cohort","kind":"cohort","cohort_id":"c"})", "duplicate field `kind`"},
      {R"({"kind":"nation"})", "unknown variant `nation`, expected one of `single_declarer`, `cohort`, `federation`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"cohort","cohort_id":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<rec::GoalScope>(c.in), c.out) << c.in;
  // Failures inside the body keep their own position in the text.
  EXPECT_EQ(read_msg<rec::GoalScope>("{\"cohort_id\":7,\n\"kind\":\"cohort\"}"),
            "invalid type: integer `7`, expected a string at line 1 column 14");
}

// An unknown tag is reported before anything is said about the body, which in that row lacks a
// member too.
TEST(JsonTagged, InternallyTaggedSingleVariant) {
  const Case cases[] = {
      {R"({"event_type":"complete_trace","trace":{"b":1,"a":2.50},"trace_level":"full"})",
       R"(OK: {"event_type":"complete_trace","trace":{"a":2.50,"b":1},"trace_level":"full"})"},
      {R"({"event_type":"partial","trace":1})", "unknown variant `partial`, expected `complete_trace`"},
      {R"({"event_type":"complete_trace","trace":1})", "missing field `trace_level`"},
      {R"(["complete_trace"])", "invalid length 0, expected struct variant BatchEvent::CompleteTrace with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<rec::BatchEvent>(c.in), c.out) << c.in;
  // ["batch_component",1] has length 1 because the tag is not counted. With two variants the
  // message joins the names by "or"; from three on it says "one of".
  const Case addr[] = {
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":"batch_component","index":3,"json_path":"$.a"})",
       R"(OK: {"kind":"batch_component","index":3,"json_path":"$.a"})"},
      {R"({"kind":"inline_text"})", R"(OK: {"kind":"inline_text"})"},
      {R"(["batch_component",1])", "invalid length 1, expected struct variant MatchAddress::BatchComponent with 2 elements"},
      {R"({"kind":"text"})", "unknown variant `text`, expected `batch_component` or `inline_text`"},
  };
  for (const auto& c : addr) EXPECT_EQ(reason<rec::MatchAddress>(c.in), c.out) << c.in;
}

// Unlike the internally tagged form, the array here counts the tag, so ["Custom"] has length 1.
// ["BearerToken"] has the same length and is accepted, because that variant needs no value. A
// variant without a body accepts an absent or a null "value" and nothing else; it is written
// without that member.
TEST(JsonTagged, AdjacentlyTagged) {
  const Case content[] = {
      {R"({"kind":"ApiKey"})", R"(OK: {"kind":"ApiKey"})"},
      {R"({"kind":"Password","value":null})", R"(OK: {"kind":"Password"})"},
      {R"({"kind":"Custom","value":"pin"})", R"(OK: {"kind":"Custom","value":"pin"})"},
      {R"({"value":"pin","kind":"Custom"})", R"(OK: {"kind":"Custom","value":"pin"})"},
      {R"(["Custom","pin"])", R"(OK: {"kind":"Custom","value":"pin"})"},
      {R"(["BearerToken"])", R"(OK: {"kind":"BearerToken"})"},
      {R"({"kind":"Custom"})", "missing field `value`"},
      {R"({"value":"x"})", "missing field `kind`"},
      {R"({"kind":"Custom","value":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"ApiKey","value":5})", "invalid type: integer `5`, expected unit"},
      {R"({"kind":"Token"})", "unknown variant `Token`, expected one of `ApiKey`, `BearerToken`, `Password`, `Custom`"},
      {R"("ApiKey")", "invalid type: string \"ApiKey\", expected adjacently tagged enum ContentClass"},
      {R"([])", "invalid length 0, expected adjacently tagged enum ContentClass"},
      {R"(["Custom"])", "invalid length 1, expected adjacently tagged enum ContentClass"},
      {R"(["Custom","a","b"])", "trailing characters"},
      {R"({"kind":"Custom","value":"a","value":"b"})", "duplicate field `value`"},
  };
  for (const auto& c : content) EXPECT_EQ(reason<rec::ContentClass>(c.in), c.out) << c.in;

  const Case model[] = {
      {R"({"kind":"Unknown"})", R"(OK: {"kind":"Unknown"})"},
      {R"({"kind":"Named","value":"m-1"})", R"(OK: {"kind":"Named","value":"m-1"})"},
      {R"({"kind":"Named"})", "missing field `value`"},
  };
  for (const auto& c : model) EXPECT_EQ(reason<rec::ModelClass>(c.in), c.out) << c.in;

  // A body of the wrong type names the variant it was meant for. The empty list gives length 0,
  // counted within the body alone.
  const Case master[] = {
      {R"({"kind":"Software","value":{"key_id":"k"}})", R"(OK: {"kind":"Software","value":{"key_id":"k"}})"},
      {R"({"value":["a",2],"kind":"Hardware"})", R"(OK: {"kind":"Hardware","value":{"alias":"a","slot":2}})"},
      {R"({"kind":"Software","value":"k"})", "invalid type: string \"k\", expected struct variant MasterKeyRef::Software"},
      {R"({"kind":"Hardware","value":[]})", "invalid length 0, expected struct variant MasterKeyRef::Hardware with 2 elements"},
      {R"("Software")", "invalid type: string \"Software\", expected adjacently tagged enum MasterKeyRef"},
      {R"({"kind":"Software"})", "missing field `value`"},
  };
  for (const auto& c : master) EXPECT_EQ(reason<rec::MasterKeyRef>(c.in), c.out) << c.in;
  // The content keeps its own position even when it comes before the tag.
  EXPECT_EQ(read_msg<rec::MasterKeyRef>(R"({"value":{"key_id":1},"kind":"Software"})"),
            "invalid type: integer `1`, expected a string at line 1 column 20");
}

// The object must hold exactly one member: an empty one is a length error and a second member is
// met where the closing brace is due. "Android" as a plain string is refused because that variant
// needs a body. Errors inside a body name the record, AndroidAttestation, and not the variant.
TEST(JsonTagged, ExternallyTagged) {
  const Case cases[] = {
      {R"({"Android":{"chain":"c","level":2}})", R"(OK: {"Android":{"chain":"c","level":2}})"},
      {R"({"Software":{"note":"n"}})", R"(OK: {"Software":{"note":"n"}})"},
      {R"("None")", R"(OK: "None")"},
      {R"({"None":null})", R"(OK: "None")"},
      {R"({"Ios":{}})", "unknown variant `Ios`, expected one of `Android`, `Software`, `None`"},
      {R"({"Android":{"chain":"c"}})", "missing field `level`"},
      {R"({"Android":5})", "invalid type: integer `5`, expected struct AndroidAttestation"},
      {R"({"Android":{"chain":"c","level":2},"Software":{}})", "expected `}`"},
      {R"("Android")", "invalid type: unit variant, expected newtype variant PlatformAttestation::Android"},
      {R"(5)", "invalid type: integer `5`, expected enum PlatformAttestation"},
      {R"({})", "invalid length 0, expected enum PlatformAttestation"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<rec::PlatformAttestation>(c.in), c.out) << c.in;
}

TEST(JsonTagged, NestedInRecords) {
  // The second class is given as an array and comes back as an object, since the writer does not
  // remember which form was read.
  auto h = decode<rec::Holder>(R"({"scope":{"kind":"cohort","cohort_id":"x"},"classes":[{"kind":"ApiKey"},["Custom","z"]]})");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(encode(*h), R"({"scope":{"kind":"cohort","cohort_id":"x"},"classes":[{"kind":"ApiKey"},{"kind":"Custom","value":"z"}]})");
  // The innermost expectation is the one reported.
  EXPECT_EQ(reason<rec::Holder>(R"({"scope":{"kind":"cohort","cohort_id":"x"},"classes":[{"kind":"Custom"}]})"),
            "missing field `value`");
  EXPECT_EQ(reason<rec::Holder>(R"({"scope":"cohort"})"),
            "invalid type: string \"cohort\", expected internally tagged enum GoalScope");
}

TEST(JsonRecord, DepthCountsRecordsToo) {
  // Each record level, tagged or not, counts toward the limit of 127.
  std::string deep = R"({"scope":{"kind":"federation","x":)";
  // The outer object and the scope object are two levels, so 125 lists make 127 and just fit. The
  // lists are the value of an unknown member, which shows that skipped values count as well. One
  // list more, below, makes 128 and fails.
  for (int i = 0; i < 125; ++i) deep += "[";
  for (int i = 0; i < 125; ++i) deep += "]";
  deep += "}}";
  EXPECT_TRUE(decode<rec::Holder>(deep));
  std::string deeper = R"({"scope":{"kind":"federation","x":)";
  for (int i = 0; i < 126; ++i) deeper += "[";
  for (int i = 0; i < 126; ++i) deeper += "]";
  deeper += "}}";
  EXPECT_EQ(reason<rec::Holder>(deeper), "recursion limit exceeded");
  const std::string hostile(100000, '[');
  EXPECT_EQ(reason<rec::SignedKeyRec>(R"({"record":{"envelope":)" + hostile), "recursion limit exceeded");
  // Here the type error comes first: the first bracket opens the array form of the ticket and the
  // second one stands where the string id is due. The next type accepts lists all the way down, so
  // it does reach the limit.
  EXPECT_EQ(reason<rec::Ticket>(hostile), "invalid type: sequence, expected a string");
  EXPECT_EQ(reason<std::vector<std::vector<Value>>>(hostile), "recursion limit exceeded");
}

TEST(JsonRecord, DecodeValueAndPrefix) {
  auto v = parse(R"({"priority":2,"id":"q"})");
  ASSERT_TRUE(v);
  auto t = decode_value<rec::Ticket>(*v);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "q");
  auto bad = decode_value<rec::Ticket>(*parse(R"({"id":"q"})"));
  ASSERT_FALSE(bad);
  // A value that has already been parsed has no text positions, so the message ends without a line
  // and column.
  EXPECT_EQ(bad.error().message(), "missing field `priority`");

  std::size_t used = 0;
  auto pre = decode_prefix<std::vector<std::string>>(R"(  ["a","b"] tail)", used);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->size(), 2u);
  // Two leading spaces and the nine bytes of the list make 11. The space after the list is not
  // counted, and the rest of the text is not an error as it would be for decode.
  EXPECT_EQ(used, 11u);

  auto value = to_value(*t);
  ASSERT_TRUE(value);
  // tags appears although it was absent from the input, because to_value starts from the record
  // and that holds an empty list.
  EXPECT_EQ(to_text(*value), R"({"id":"q","priority":2,"tags":[]})");
}

// An echoed text is cut to 1024 bytes, so a message stays short however large the input. The dots
// stand after the closing quote for a string value but inside the backticks for a variant name.
TEST(JsonRecord, HugeEchoesAreClipped) {
  const std::string big(1 << 20, 'x');
  const std::string msg = reason<rec::Ticket>("\"" + big + "\"");
  EXPECT_EQ(msg, "invalid type: string \"" + std::string(1024, 'x') + "\"..., expected struct Ticket");
  const std::string umsg = reason<rec::Paint>(R"({"color":")" + big + "\"}");
  EXPECT_EQ(umsg, "unknown variant `" + std::string(1024, 'x') + "...`, expected one of `red`, `green`, `blue`");
  // A cut never splits a character.
  const std::string accents = "\"" + std::string(1023, 'a') + "\xC3\xA9\"";
  // The text is 1023 letters and one character of two bytes, 1025 bytes in all. A cut at 1024
  // would fall inside that character, so the echo stops at 1023.
  EXPECT_EQ(reason<rec::Ticket>(accents), "invalid type: string \"" + std::string(1023, 'a') + "\"..., expected struct Ticket");
}

TEST(JsonRecord, AllTruncationsFailCleanly) {
  const std::string doc =
      R"({"record":{"key_id":"k","pubkey_pq":"p","algorithm":"hybrid","valid_from":"2026-01-02T03:04:05.120Z","envelope":{"a":[1,2.5,"\u00e9"]},"roles":["r"],"evidence":{"e":true}}})";
  // The whole document has to decode first; otherwise the loop would pass for a fault that has
  // nothing to do with cutting.
  ASSERT_TRUE(decode<rec::SignedKeyRec>(doc));
  // The last byte closes the outer object, so each shorter prefix is incomplete, including those
  // that end inside an escape, a number or the timestamp.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    EXPECT_FALSE(decode<rec::SignedKeyRec>(std::string_view(doc).substr(0, n))) << n;
  }
}

}  // namespace
}  // namespace quarn::json
