// The outcome of a write-once claim (claim_result.hpp) in the words of json/describe.hpp, for the
// shapes of the stores' ClaimResult answers. Only shape declarations include this header.
#pragma once

#include <string>

#include "json/describe.hpp"
#include "store/common/claim_result.hpp"

template <>
struct quarn::json::TypeWording<quarn::ClaimOutcome> {
  static std::string text(ShapeSet&) {
    return quarn::json::vocabulary_wording(quarn::ClaimOutcome::Stored, quarn::ClaimOutcome::AlreadyClaimed,
                                           quarn::claim_outcome_text);
  }
};
