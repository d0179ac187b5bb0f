// The feedback mapping: ties a piece of feedback (the message that carried it) to the thought it
// concerns, with a free-form type and its creation time. Read strictly (unknown members skipped, a
// repeated member refused, the positional array form accepted) and written compactly in
// declaration order; times by the relaxed RFC 3339 rule, which refuses an instant outside the years
// 0000-9999 as out of range.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/relaxed_time.hpp"
#include "json/value.hpp"
#include "store/common/claim_result.hpp"
#include "store/common/row_columns.hpp"
#include "util/result.hpp"

namespace quarn::feedback_mappings {

struct FeedbackMapping {
  std::string feedback_id;
  std::optional<std::string> source_message_id;
  // When present, the thought_id of a stored thought (the table's foreign key).
  std::optional<std::string> target_thought_id;
  // Free text, no vocabulary.
  std::optional<std::string> feedback_type;
  json::RelaxedTimestamp created_at;
};

struct FeedbackFilter {
  std::optional<std::string> source_message_id;
  std::optional<std::string> feedback_type;
  std::optional<json::RelaxedTimestamp> created_after;
  std::optional<json::RelaxedTimestamp> created_before;
};

// feedback_id non-empty (blanks pass); no U+0000 in any text; the indexed ids within the key
// bound. The first failure, as invalid argument.
Result<void, errors::TableStoreError> validate_mapping(const FeedbackMapping& m);

std::string feedback_mappings_to_json(const std::vector<FeedbackMapping>& list);
// The mapping as a dynamic value (members in bytewise name order): the claim answer's form.
json::Value feedback_mapping_to_value(const FeedbackMapping& m);

// Write-once recording keyed on feedback_id: Stored when this call inserted the row, AlreadyClaimed
// with the stored row (unchanged, whatever this call passed) otherwise.
struct FeedbackClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  FeedbackMapping feedback;
};
// {"feedback": the row, "outcome": ...}, members in bytewise order at every level.
std::string feedback_claim_result_json(const FeedbackClaim& claim);

}  // namespace quarn::feedback_mappings

template <>
struct quarn::json::Describe<quarn::feedback_mappings::FeedbackMapping> {
  using T = quarn::feedback_mappings::FeedbackMapping;
  static constexpr auto def = json::record<T>(
      "FeedbackMapping", json::field("feedback_id", &T::feedback_id),
      json::field("source_message_id", &T::source_message_id), json::field("target_thought_id", &T::target_thought_id),
      json::field("feedback_type", &T::feedback_type), json::field("created_at", &T::created_at));
};

template <>
struct quarn::json::Describe<quarn::feedback_mappings::FeedbackFilter> {
  using T = quarn::feedback_mappings::FeedbackFilter;
  static constexpr auto def = json::record<T>(
      "FeedbackFilter", json::field("source_message_id", &T::source_message_id),
      json::field("feedback_type", &T::feedback_type), json::field("created_after", &T::created_after),
      json::field("created_before", &T::created_before));
};

namespace quarn::feedback_mappings {

// A stored mapping: its columns in the order every statement selects them (FEEDBACK_COLUMNS in the
// dialect files), each with the member it fills. Both dialects' decoders read rows through this.
inline constexpr auto kFeedbackRow = [] {
  namespace r = store::rows;
  using T = FeedbackMapping;
  return r::describe(errors::domain::kFeedbackMappings, "created_at", "feedback_id",
                     r::col<r::Text>("feedback_id", &T::feedback_id),
                     r::col<r::OptText>("source_message_id", &T::source_message_id),
                     r::col<r::OptText>("target_thought_id", &T::target_thought_id),
                     r::col<r::OptText>("feedback_type", &T::feedback_type),
                     r::col<r::Time>("created_at", &T::created_at));
}();

}  // namespace quarn::feedback_mappings
