// The continuity-awareness record: what an agent leaves behind at each shutdown so that its next
// start finds where it left off (why and by whom it stopped, whether for good, what it left
// unfinished, the graph node preserving its state, how often it has been reactivated since). Read
// strictly (unknown members skipped, a repeated member refused, the positional form of all fourteen
// values accepted) and written compactly in declaration order; times by the relaxed RFC 3339 rule,
// which refuses an instant outside the years 0000-9999 as out of range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/table_store.hpp"
#include "graph/records.hpp"
#include "json/record.hpp"
#include "json/relaxed_time.hpp"
#include "json/value.hpp"
#include "store/common/claim_result.hpp"
#include "util/result.hpp"

namespace quarn::continuity_awareness {

struct ContinuityAwareness {
  std::string id;
  std::string agent_id;
  json::RelaxedTimestamp shutdown_timestamp;
  bool is_terminal = false;
  std::string shutdown_reason;
  std::optional<json::RelaxedTimestamp> expected_reactivation;
  std::string initiated_by;
  std::string final_thoughts;
  // Free JSON values: numbers keep their text, object members their bytewise order.
  std::optional<json::Value> unfinished_tasks;
  std::optional<std::string> reactivation_instructions;
  std::optional<json::Value> deferred_goals;
  // The graph node (node_id, scope) that preserves the agent's state; the table's foreign key.
  std::string preservation_node_id;
  graph::GraphScope preservation_scope = graph::GraphScope::Identity;
  std::int32_t reactivation_count = 0;
};

// The five required texts non-empty (blanks pass) in the order id, agent_id, shutdown_reason,
// initiated_by, preservation_node_id; reactivation_count not negative; no U+0000 in any text or
// JSON string; the indexed ids within the key bound. The first failure, as invalid argument.
Result<void, errors::TableStoreError> validate_record(const ContinuityAwareness& r);

// The record's times cut to whole microseconds, as both backends store them.
ContinuityAwareness truncated_to_micros(ContinuityAwareness r);

std::string continuity_awareness_to_json(const ContinuityAwareness& r);
// The record as a dynamic value (members in bytewise name order): the claim answer's form.
json::Value continuity_awareness_to_value(const ContinuityAwareness& r);

// Write-once recording keyed on id: Stored when this call inserted the row, AlreadyClaimed with
// the stored row (unchanged, whatever this call passed) otherwise.
struct ContinuityClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  ContinuityAwareness record;
};
// {"outcome": ..., "record": the row}, members in bytewise order at every level.
std::string continuity_claim_result_json(const ContinuityClaim& claim);

}  // namespace quarn::continuity_awareness

template <>
struct quarn::json::Describe<quarn::continuity_awareness::ContinuityAwareness> {
  using T = quarn::continuity_awareness::ContinuityAwareness;
  // The positional form holds all fourteen values, null standing for an absent optional one.
  static constexpr auto def = json::record<T>(
      "ContinuityAwareness", json::field("id", &T::id), json::field("agent_id", &T::agent_id),
      json::field("shutdown_timestamp", &T::shutdown_timestamp), json::field("is_terminal", &T::is_terminal),
      json::field("shutdown_reason", &T::shutdown_reason),
      json::field("expected_reactivation", &T::expected_reactivation, json::kInEveryArray),
      json::field("initiated_by", &T::initiated_by), json::field("final_thoughts", &T::final_thoughts),
      json::field("unfinished_tasks", &T::unfinished_tasks, json::kInEveryArray),
      json::field("reactivation_instructions", &T::reactivation_instructions, json::kInEveryArray),
      json::field("deferred_goals", &T::deferred_goals, json::kInEveryArray),
      json::field("preservation_node_id", &T::preservation_node_id),
      json::field("preservation_scope", &T::preservation_scope),
      json::field("reactivation_count", &T::reactivation_count));
};
