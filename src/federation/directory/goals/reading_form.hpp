// The goal as it is read (goal.cpp): the same members as the record, with the id and the
// dimension read through codecs of their own so that their refusals name what was wrong; with the
// listing filter's reading form. The method reference describes the goal from these declarations.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "federation/directory/goals/goal.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "util/uuid.hpp"

namespace quarn::federation::goal_wire {

// A type of its own, so that the Codec and TypeWording specialisations below apply to ids and not
// to every string.
struct UuidText {
  std::string text;  // lower-case hyphenated
};

// Wraps the enum to give it a separate codec and wording. A refused read leaves the value as it
// was.
struct Dimension {
  GoalDimension value = GoalDimension::Sustainability;
};

struct Deliberation {
  std::string artifact_type;
  std::string artifact_id;
};

struct Alignment {
  Dimension dimension;
  std::string rationale;
  std::optional<Deliberation> deliberation_ref;
};

// The one scope kind that carries data, hence a described record here; the other two use the
// GoalScope alternatives directly.
struct Cohort {
  std::string cohort_id;
};

struct Scope {
  // A default-constructed Scope holds the first alternative, the single declarer.
  std::variant<GoalScope::SingleDeclarer, Cohort, GoalScope::Federation> v;
};

struct GoalIn {
  UuidText goal_id;
  std::string declared_by_key_id;
  json::Timestamp declared_at;
  std::string goal_text;
  Scope scope;
  Alignment meta_goal_alignment;
  std::optional<json::Timestamp> retired_at;
};

struct FilterIn {
  std::optional<std::string> declared_by_key_id;
  // A plain string, unlike Alignment's dimension, so the Dimension codec does not check the word
  // while a filter is read.
  std::optional<std::string> m1_dimension;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  bool include_retired = false;
};

// These words serve the refusal message and the description only; parse_goal_dimension decides
// what is accepted. The two must be changed together, or the message would list words that differ
// from those really taken.
inline constexpr std::array<std::string_view, 7> kDimensionWords = {"sustainability", "adaptivity", "coherence",
                                                                    "plurality",      "flourishing", "justice",
                                                                    "wonder"};

}  // namespace quarn::federation::goal_wire

template <>
struct quarn::json::Codec<quarn::federation::goal_wire::UuidText> {
  // Parses the id and stores it re-spelled by uuid_text, so different accepted spellings of one
  // UUID end as the same text.
  static bool read(Reader& r, quarn::federation::goal_wire::UuidText& out) {
    // The token is checked first so that a number or null is refused as a wrong type, not as a
    // malformed UUID.
    if (r.peek() != Token::String) return r.fail_invalid_type("a UUID string");
    // The view read below may refer to scratch, so scratch has to live until the parse is done.
    std::string scratch;
    std::string_view s;
    if (!r.read_string_view(s, scratch)) return false;
    auto id = util::parse_uuid(s);
    // The parser's own message is passed on, so the refusal says what was wrong with the UUID.
    if (!id) return r.fail(std::move(id.error()));
    out.text = util::uuid_text(*id);
    return true;
  }
  // Writes the text as it stands, without parsing; code that fills the struct other than through
  // read must supply the canonical spelling itself.
  static void write(std::string& out, const quarn::federation::goal_wire::UuidText& v) { write_string(out, v.text); }
};

template <>
struct quarn::json::Codec<quarn::federation::goal_wire::Dimension> {
  static bool read(Reader& r, quarn::federation::goal_wire::Dimension& out) {
    if (r.peek() != Token::String) return r.fail_invalid_type("enum MetaGoalDimension");
    std::string scratch;
    std::string_view s;
    if (!r.read_string_view(s, scratch)) return false;
    auto d = federation::rows::parse_goal_dimension(s);
    // A string that is no known word is refused with the word itself and the accepted vocabulary,
    // rather than as a type error.
    if (!d) {
      const auto& words = quarn::federation::goal_wire::kDimensionWords;
      return r.fail(unknown_message("variant", s, std::span<const std::string_view>(words)));
    }
    out.value = *d;
    return true;
  }
  // Uses the same function that fills the meta_dimension column, so the written word and the
  // stored word agree.
  static void write(std::string& out, const quarn::federation::goal_wire::Dimension& v) {
    write_string(out, federation::rows::goal_dimension_text(v.value));
  }
};

template <>
struct quarn::json::TypeWording<quarn::federation::goal_wire::UuidText> {
  static std::string text(ShapeSet&) { return "string (a UUID, any spelling)"; }
};

template <>
struct quarn::json::TypeWording<quarn::federation::goal_wire::Dimension> {
  static std::string text(ShapeSet&) {
    const auto& words = quarn::federation::goal_wire::kDimensionWords;
    // The bounds are the first and last index, 0 and 6 for the seven words, so the wording follows
    // the array's size.
    return quarn::json::vocabulary_wording(std::size_t{0}, words.size() - 1, [&](std::size_t i) { return words[i]; });
  }
};

template <>
struct quarn::json::Describe<quarn::federation::goal_wire::Deliberation> {
  using T = quarn::federation::goal_wire::Deliberation;
  // The quoted names are the JSON keys. Renaming a C++ member leaves the format alone; changing a
  // string here changes it.
  static constexpr auto def = json::record<T>("DeliberationRef", json::field("artifact_type", &T::artifact_type),
                                              json::field("artifact_id", &T::artifact_id));
};

template <>
struct quarn::json::Describe<quarn::federation::goal_wire::Alignment> {
  using T = quarn::federation::goal_wire::Alignment;
  // The dimension is read by the codec above, and deliberation_ref through its own description
  // when present.
  static constexpr auto def =
      json::record<T>("MetaGoalAlignment", json::field("dimension", &T::dimension),
                      json::field("rationale", &T::rationale), json::field("deliberation_ref", &T::deliberation_ref));
};

template <>
struct quarn::json::Describe<quarn::federation::goal_wire::Cohort> {
  using T = quarn::federation::goal_wire::Cohort;
  static constexpr auto def = json::record<T>("Cohort", json::field("cohort_id", &T::cohort_id));
};

template <>
struct quarn::json::Describe<quarn::federation::goal_wire::Scope> {
  // The tag sits in the same object as the variant's fields: a cohort scope is
  // {"kind":"cohort","cohort_id":"c1"}, while {"kind":"federation"} has nothing beside the tag.
  // The three tag words are also those scope_kind_word stores in the scope_kind column, so a
  // changed word has to change in both places.
  static constexpr auto def = json::internally_tagged<quarn::federation::goal_wire::Scope>(
      "GoalScope", "kind", &quarn::federation::goal_wire::Scope::v,
      json::unit_variant<quarn::federation::rows::GoalScope::SingleDeclarer>("single_declarer", "SingleDeclarer"),
      json::struct_variant<quarn::federation::goal_wire::Cohort>("cohort", "Cohort"),
      json::unit_variant<quarn::federation::rows::GoalScope::Federation>("federation", "Federation"));
};

template <>
struct quarn::json::Describe<quarn::federation::goal_wire::GoalIn> {
  using T = quarn::federation::goal_wire::GoalIn;
  // The scope and the alignment are nested objects read by their own descriptions, so a refusal
  // inside them comes from those.
  static constexpr auto def = json::record<T>(
      "Goal", json::field("goal_id", &T::goal_id), json::field("declared_by_key_id", &T::declared_by_key_id),
      json::field("declared_at", &T::declared_at), json::field("goal_text", &T::goal_text),
      json::field("scope", &T::scope), json::field("meta_goal_alignment", &T::meta_goal_alignment),
      json::field("retired_at", &T::retired_at));
};

template <>
struct quarn::json::Describe<quarn::federation::goal_wire::FilterIn> {
  using T = quarn::federation::goal_wire::FilterIn;
  // include_retired is the one field marked kDefault: a filter that omits it keeps the member's
  // initial false, and retired goals stay out of the listing.
  static constexpr auto def = json::record<T>(
      "GoalsFilter", json::field("declared_by_key_id", &T::declared_by_key_id),
      json::field("m1_dimension", &T::m1_dimension), json::field("scope_kind", &T::scope_kind),
      json::field("cohort_id", &T::cohort_id), json::field("include_retired", &T::include_retired, json::kDefault));
};
