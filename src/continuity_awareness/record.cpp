/*
 * Checks a shutdown record before it is stored, cuts its times to the stored precision and turns
 * records into JSON. Store::record calls validate_record first and truncated_to_micros second, so
 * a refused record reaches no statement. On the way out, a lone record is encoded straight to
 * text, while a claim's row is first built as a JSON value so that it can be nested beside the
 * outcome. The functions share no state.
 */
#include "continuity_awareness/record.hpp"

#include <utility>

#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"

namespace quarn::continuity_awareness {
namespace {

using errors::TableStoreError;
namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kContinuityAwareness, std::move(message));
}

json::Value time_value(json::Timestamp t) { return json::Value(json::format_rfc3339(t)); }

}  // namespace

// The first rule broken decides the message: a record with both id and agent_id empty reports only
// "id required". final_thoughts may be empty, so it has no such test.
Result<void, TableStoreError> validate_record(const ContinuityAwareness& r) {
  if (r.id.empty()) return fail(invalid("id required"));
  if (r.agent_id.empty()) return fail(invalid("agent_id required"));
  if (r.shutdown_reason.empty()) return fail(invalid("shutdown_reason required"));
  if (r.initiated_by.empty()) return fail(invalid("initiated_by required"));
  if (r.preservation_node_id.empty()) return fail(invalid("preservation_node_id required"));
  if (r.reactivation_count < 0) return fail(invalid("reactivation_count must be >= 0"));
  // PostgreSQL text and json cannot hold U+0000 and a bound text would be cut there; both
  // backends refuse it alike, before any storage work.
  if (text_contains_nul(r.id) || text_contains_nul(r.agent_id) || text_contains_nul(r.shutdown_reason) ||
      text_contains_nul(r.initiated_by) || text_contains_nul(r.final_thoughts) ||
      text_contains_nul(r.preservation_node_id) ||
      (r.reactivation_instructions && text_contains_nul(*r.reactivation_instructions)) ||
      (r.unfinished_tasks && json_contains_nul(*r.unfinished_tasks)) ||
      (r.deferred_goals && json_contains_nul(*r.deferred_goals))) {
    // One message covers each of the fields tested, so it does not tell the caller which one held
    // the character.
    return fail(invalid("continuity record contains U+0000"));
  }
  // Only the three identifier texts are limited in length here; the reason, the thoughts and the
  // JSON members are not.
  if (auto too_long = store::key_text_too_long(
          {{"id", r.id}, {"agent_id", r.agent_id}, {"preservation_node_id", r.preservation_node_id}})) {
    return fail(invalid(*too_long));
  }
  return {};
}

// Works on its own copy, so the caller's record keeps its full times. PostgreSQL's timestamptz
// holds microseconds: a time ending in .123456789 becomes .123456 before it is bound.
ContinuityAwareness truncated_to_micros(ContinuityAwareness r) {
  r.shutdown_timestamp = r.shutdown_timestamp.truncated_to_micros();
  if (r.expected_reactivation) r.expected_reactivation = r.expected_reactivation->truncated_to_micros();
  return r;
}

std::string continuity_awareness_to_json(const ContinuityAwareness& r) {
  std::string out;
  out.reserve(256);
  json::encode_into(out, r);
  return out;
}

// Absent optional members are left out instead of being written as null. The two JSON members go
// in as values, so they appear as nested JSON and not as quoted text. A field added to the record
// must be added here by hand.
json::Value continuity_awareness_to_value(const ContinuityAwareness& r) {
  json::Object o;
  o.insert_or_assign("id", json::Value(r.id));
  o.insert_or_assign("agent_id", json::Value(r.agent_id));
  o.insert_or_assign("shutdown_timestamp", time_value(r.shutdown_timestamp));
  o.insert_or_assign("is_terminal", json::Value(r.is_terminal));
  o.insert_or_assign("shutdown_reason", json::Value(r.shutdown_reason));
  if (r.expected_reactivation) o.insert_or_assign("expected_reactivation", time_value(*r.expected_reactivation));
  o.insert_or_assign("initiated_by", json::Value(r.initiated_by));
  o.insert_or_assign("final_thoughts", json::Value(r.final_thoughts));
  if (r.unfinished_tasks) o.insert_or_assign("unfinished_tasks", *r.unfinished_tasks);
  if (r.reactivation_instructions) {
    o.insert_or_assign("reactivation_instructions", json::Value(*r.reactivation_instructions));
  }
  if (r.deferred_goals) o.insert_or_assign("deferred_goals", *r.deferred_goals);
  o.insert_or_assign("preservation_node_id", json::Value(r.preservation_node_id));
  o.insert_or_assign("preservation_scope", json::Value(std::string(graph::scope_name(r.preservation_scope))));
  o.insert_or_assign("reactivation_count", json::Value(r.reactivation_count));
  return json::Value(std::move(o));
}

// The key "record" and the outcome beside it are what shapes::ContinuityClaimResult describes, so
// the two must change together.
std::string continuity_claim_result_json(const ContinuityClaim& claim) {
  return claim_result_json(claim.outcome, "record", continuity_awareness_to_value(claim.record));
}

}  // namespace quarn::continuity_awareness
