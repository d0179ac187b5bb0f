// The JSON forms of a federation goal: the text the goal reads answer (write_goal), the value
// whose canonical form is hashed into the goal row (goal_row_hash), and the deliberation reference
// alone (the goals table's meta_deliberation column).
//
// write_goal writes members in declared order, compact, strings escaped by the JSON writer (UTF-8
// kept); an absent deliberation reference or retirement is left out, never null. The row hash is
// SHA-256 of the canonical form (members sorted bytewise, ASCII with \u escapes), as 64 lower-case
// hex digits.
#pragma once

#include <string>

#include "errors/federation.hpp"
#include "json/value.hpp"
#include "store/federation/rows.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

using store::fed::DeliberationRef;
using store::fed::Goal;
using store::fed::MetaGoalAlignment;

void write_goal(std::string& out, const Goal& goal);
void write_deliberation_ref(std::string& out, const DeliberationRef& ref);
json::Value deliberation_ref_to_value(const DeliberationRef& ref);
// Sets member "meta_goal_alignment" of the object.
void meta_goal_alignment_field_to_value(json::Object& object, const MetaGoalAlignment& alignment);
json::Value goal_to_value(const Goal& goal);
// federation_backend "serialize for hash: {}" should the value not be writable.
Result<std::string, errors::FederationError> goal_row_hash(const Goal& goal);

}  // namespace quarn::quarnnode
