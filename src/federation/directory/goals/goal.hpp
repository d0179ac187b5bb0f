// Goals: the record's JSON forms, its canonical text and the listing filter as callers write it.
//
// Reading (goal_from_json): one JSON value, an object or an array of the members in declared
// order (goal_id, declared_by_key_id, declared_at, goal_text, scope, meta_goal_alignment,
// retired_at); unknown members skipped, a repeated one refused, the first absent required member
// refused by name. goal_id is any UUID spelling, kept as its lower-case hyphenated text; times are
// RFC 3339 with an offset, held in UTC and cut to whole microseconds (so a goal read back from
// either backend hashes as it did when it was declared). The scope is tagged by "kind"; the
// alignment's dimension is one of the seven lower-case words.
//
// Writing (write_goal): members in declared order, compact, strings escaped by the JSON writer
// (UTF-8 kept); an absent deliberation reference or retirement is left out, never null.
//
// The row hash is SHA-256 of the canonical form of goal_to_value (members sorted bytewise, ASCII
// with \u escapes), as 64 lower-case hex digits; it is computed from the decoded record, so member
// order, unknown members, the spelling of the id and the offset of a time do not change it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/directory/directory.hpp"
#include "federation/rows/rows.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::federation {

using rows::DeliberationRef;
using rows::MetaGoalAlignment;

Result<Goal, json::Error> goal_from_json(std::string_view text);

void write_goal(std::string& out, const Goal& goal);
// "[" goals "," ... "]", each as write_goal writes it.
std::string write_goals(const std::vector<Goal>& goals);
void write_deliberation_ref(std::string& out, const DeliberationRef& ref);
json::Value deliberation_ref_to_value(const DeliberationRef& ref);
// Sets member "meta_goal_alignment" of the object.
void meta_goal_alignment_field_to_value(json::Object& object, const MetaGoalAlignment& alignment);
json::Value goal_to_value(const Goal& goal);
// Writes the canonical form directly; every goal has one, so the failure (federation_backend
// "serialize for hash: {}") is never produced today.
Result<std::string, errors::FederationError> goal_row_hash(const Goal& goal);

// The goal text as readers of the table compare it: every run of tab, line feed, form feed,
// carriage return and space becomes one space, none at either end. Vertical tab, other control
// characters and non-ASCII spaces are ordinary characters.
std::string collapse_whitespace(std::string_view text);

// The listing filter as the caller writes it ("GoalsFilter"): declared_by_key_id, m1_dimension,
// scope_kind, cohort_id (each a string or null) and include_retired (false when absent; null
// refused). The failure is either the JSON reader's message (decode) or, for a dimension outside
// the seven words, the full "unknown m1_dimension: {}" with the word as written.
struct GoalsFilterError {
  bool decode = true;
  std::string message;
};
Result<GoalsFilter, GoalsFilterError> goals_filter_from_json(std::string_view text);

// Refuses U+0000 in any text of the goal (PostgreSQL text cannot hold it), naming the member:
// federation_invalid_argument "<member> holds U+0000"; and, first, a declarer or cohort id longer
// than the one limit of key texts (store/common/key_text.hpp), which the goals table indexes:
// federation_invalid_argument "<member> is longer than 512 bytes (got N)".
DirResult<void> refuse_nul_in(const Goal& goal);
DirResult<void> refuse_nul_in(const GoalsFilter& filter);

}  // namespace quarn::federation
