/*
 * Checks a feedback mapping before it is stored and turns mappings and claim answers into JSON.
 * There are two routes to JSON: lists are encoded through the record description in the header,
 * while a claim's row is built member by member as a dynamic value.
 */
#include "feedback_mappings/mapping.hpp"

#include <utility>

#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"

namespace quarn::feedback_mappings {
namespace {

using errors::TableStoreError;
namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kFeedbackMappings, std::move(message));
}

}  // namespace

// The checks run from empty id to U+0000 to length, and the first failure is the one reported. The
// store's record calls this before it touches the backend.
Result<void, TableStoreError> validate_mapping(const FeedbackMapping& m) {
  if (m.feedback_id.empty()) return fail(invalid("feedback_id required"));
  // PostgreSQL text cannot hold U+0000 and a bound text would be cut there; both backends refuse
  // it alike, before any storage work.
  auto opt_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (text_contains_nul(m.feedback_id) || opt_nul(m.source_message_id) || opt_nul(m.target_thought_id) ||
      opt_nul(m.feedback_type)) {
    return fail(invalid("feedback mapping contains U+0000"));
  }
  // All four lengths are checked before the loop starts; the loop then reports the first failure
  // in the order listed.
  for (const auto& too_long :
       {store::key_text_too_long("feedback_id", std::string_view(m.feedback_id)),
        store::key_text_too_long("source_message_id", m.source_message_id),
        store::key_text_too_long("target_thought_id", m.target_thought_id),
        store::key_text_too_long("feedback_type", m.feedback_type)}) {
    if (too_long) return fail(invalid(*too_long));
  }
  return {};
}

std::string feedback_mappings_to_json(const std::vector<FeedbackMapping>& list) {
  std::string out;
  // Three mappings reserve 16 + 3 * 128 = 400 bytes; this is a starting size, not a limit.
  out.reserve(16 + 128 * list.size());
  json::encode_into(out, list);
  return out;
}

// Optional members that are absent are left out, not set to null. A new field of FeedbackMapping
// must be added here by hand as well as to its description.
json::Value feedback_mapping_to_value(const FeedbackMapping& m) {
  json::Object o;
  o.insert_or_assign("feedback_id", json::Value(m.feedback_id));
  if (m.source_message_id) o.insert_or_assign("source_message_id", json::Value(*m.source_message_id));
  if (m.target_thought_id) o.insert_or_assign("target_thought_id", json::Value(*m.target_thought_id));
  if (m.feedback_type) o.insert_or_assign("feedback_type", json::Value(*m.feedback_type));
  o.insert_or_assign("created_at", json::Value(json::format_rfc3339(m.created_at)));
  return json::Value(std::move(o));
}

std::string feedback_claim_result_json(const FeedbackClaim& claim) {
  return claim_result_json(claim.outcome, "feedback", feedback_mapping_to_value(claim.feedback));
}

}  // namespace quarn::feedback_mappings
