/*
 * Checks a thought before it is written, converts status values to and from their wire names, and
 * renders thoughts, lists and pages as JSON text. The conversions and the rendering are driven by
 * the Describe specializations in thought.hpp, so a member or status name is changed there and not
 * here. Validation stops at the first broken rule, which makes the order of its tests part of what
 * callers see.
 */
#include "thoughts/thought.hpp"

#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace quarn::thoughts {
namespace {

using errors::TableStoreError;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(errors::domain::kThoughts, std::move(message));
}
bool opt_has_nul(const std::optional<std::string>& s) { return s && text_contains_nul(*s); }
// An absent value counts as free of U+0000; the two overloads let texts and JSON values be tested
// by the same name.
bool opt_has_nul(const std::optional<json::Value>& v) { return v && json_contains_nul(*v); }

}  // namespace

std::string_view thought_status_text(ThoughtStatus s) { return json::wire_name(s); }

std::optional<ThoughtStatus> parse_thought_status(std::string_view text) {
  return json::from_wire_name<ThoughtStatus>(text);
}

Result<void, TableStoreError> validate_thought(const Thought& t) {
  if (t.thought_id.empty()) return fail(invalid("thought_id required"));
  if (t.source_task_id.empty()) return fail(invalid("source_task_id required"));
  if (t.content.empty()) return fail(invalid("content required"));
  if (t.agent_occurrence_id.empty()) return fail(invalid("agent_occurrence_id required"));
  if (t.thought_type.empty()) return fail(invalid("thought_type required"));
  // Zero is valid for both counters and is their default; only negative values are refused.
  if (t.round_number < 0) return fail(invalid(fmt::fill("round_number must be >= 0, got {}", t.round_number)));
  if (t.thought_depth < 0) return fail(invalid(fmt::fill("thought_depth must be >= 0, got {}", t.thought_depth)));
  // PostgreSQL text and jsonb cannot hold U+0000 and a bound text would be cut there; both
  // backends refuse it alike.
  if (text_contains_nul(t.thought_id) || text_contains_nul(t.source_task_id) || text_contains_nul(t.content) ||
      text_contains_nul(t.agent_occurrence_id) || text_contains_nul(t.thought_type) || opt_has_nul(t.channel_id) ||
      opt_has_nul(t.parent_thought_id) || opt_has_nul(t.context) || opt_has_nul(t.ponder_notes) ||
      opt_has_nul(t.final_action)) {
    return fail(invalid("thought contains U+0000"));
  }
  // The ids the thought's indexes hold.
  for (const auto& too_long :
       {store::key_text_too_long({{"thought_id", t.thought_id},
                                  {"source_task_id", t.source_task_id},
                                  {"agent_occurrence_id", t.agent_occurrence_id}}),
        store::key_text_too_long("parent_thought_id", t.parent_thought_id)}) {
    // Both results are computed before the loop starts, and the first one set is reported, so
    // parent_thought_id is named only when the other three ids fit.
    if (too_long) return fail(invalid(*too_long));
  }
  return {};
}

std::string serialize_thought(const Thought& t) {
  std::string out;
  // Only a starting capacity; longer output grows the string as usual.
  out.reserve(256);
  json::encode_into(out, t);
  return out;
}

std::string serialize_thought_list_page(const ThoughtListPage& page) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, page);
  return out;
}

std::string serialize_thoughts(const std::vector<Thought>& list) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, list);
  return out;
}

}  // namespace quarn::thoughts
