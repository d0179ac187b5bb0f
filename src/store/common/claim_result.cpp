/*
 * Builds the claim answer as a JSON object and writes it as text; a `member` equal to "outcome"
 * would overwrite the outcome, so callers must pass another name.
 */
#include "store/common/claim_result.hpp"

#include <utility>

#include "json/writer.hpp"

namespace quarn {

std::string_view claim_outcome_text(ClaimOutcome o) {
  return o == ClaimOutcome::Stored ? "stored" : "already_claimed";
}

std::string claim_result_json(ClaimOutcome outcome, std::string_view member, json::Value record) {
  json::Object answer;
  answer.insert_or_assign("outcome", json::Value(claim_outcome_text(outcome)));
  answer.insert_or_assign(std::string(member), std::move(record));
  std::string out;
  out.reserve(128);
  json::write_value(out, json::Value(std::move(answer)));
  return out;
}

}  // namespace quarn
