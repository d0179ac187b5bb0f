// The scheduled task record: work an agent occurrence sets itself for later, its status
// vocabulary (lower-case in JSON, upper-case in the table), its JSON forms and its column
// description. The reader enforces only the JSON types; the upsert's checks hold the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "store/common/row_columns.hpp"

namespace quarn::scheduled_tasks {

enum class ScheduledTaskStatus : std::uint8_t { Pending, Active, Complete, Failed };

// The table's word ("PENDING", ...).
std::string_view table_word(ScheduledTaskStatus s);
// The whole stored word, byte for byte.
std::optional<ScheduledTaskStatus> from_table_word(std::string_view text);
// A caller's status in any letter case (full Unicode upper-casing), nothing trimmed.
std::optional<ScheduledTaskStatus> parse_status_any_case(std::string_view text);

struct ScheduledTask {
  std::string id;
  std::string name;
  std::string goal_description;
  ScheduledTaskStatus status = ScheduledTaskStatus::Pending;
  std::optional<json::Timestamp> defer_until;
  std::optional<std::string> schedule_cron;  // kept as given, never parsed here
  std::string trigger_prompt;
  std::string origin_thought_id;
  json::Timestamp created_at;
  std::optional<json::Timestamp> last_triggered_at;
  std::optional<json::Timestamp> next_trigger_at;
  std::int32_t deferral_count = 0;
  std::optional<json::Value> deferral_history;
  std::optional<std::string> created_by_agent;
  std::string agent_occurrence_id = "default";
};

// Required texts non-empty (blanks pass) in the record's order, the count not negative, no U+0000
// in any text or JSON string: the first failure, as invalid argument of the store.
Result<void, errors::TableStoreError> validate_scheduled_task(const ScheduledTask& t);

// The record's times cut to whole microseconds, as both backends store them.
ScheduledTask truncated_to_micros(ScheduledTask t);

// A compact JSON array of the records, members in declaration order, absent optionals left out.
std::string scheduled_task_list_to_json(const std::vector<ScheduledTask>& tasks);

}  // namespace quarn::scheduled_tasks

template <>
struct quarn::json::Describe<quarn::scheduled_tasks::ScheduledTaskStatus> {
  using S = quarn::scheduled_tasks::ScheduledTaskStatus;
  static constexpr auto def = json::string_enum<S>(
      "ScheduledTaskStatus", json::wire("pending", S::Pending), json::wire("active", S::Active),
      json::wire("complete", S::Complete), json::wire("failed", S::Failed))
                                  .with_unit_object()
                                  .expected_value_on_wrong_type();
};

template <>
struct quarn::json::Describe<quarn::scheduled_tasks::ScheduledTask> {
  using T = quarn::scheduled_tasks::ScheduledTask;
  static constexpr auto def = json::record<T>(
      "ScheduledTask", json::field("id", &T::id), json::field("name", &T::name),
      json::field("goal_description", &T::goal_description), json::field("status", &T::status, json::kDefault),
      json::field("defer_until", &T::defer_until), json::field("schedule_cron", &T::schedule_cron),
      json::field("trigger_prompt", &T::trigger_prompt), json::field("origin_thought_id", &T::origin_thought_id),
      json::field("created_at", &T::created_at), json::field("last_triggered_at", &T::last_triggered_at),
      json::field("next_trigger_at", &T::next_trigger_at),
      json::field("deferral_count", &T::deferral_count, json::kDefault),
      json::field("deferral_history", &T::deferral_history, json::kSignedExponent), json::field("created_by_agent", &T::created_by_agent),
      json::field("agent_occurrence_id", &T::agent_occurrence_id, json::kDefault));
};

namespace quarn::scheduled_tasks {

// A stored task, in the order every statement selects its columns.
inline constexpr auto kScheduledTaskRow = [] {
  namespace r = store::rows;
  using T = ScheduledTask;
  return r::describe(
      errors::domain::kScheduledTasks, "next_trigger_at", "id", r::col<r::Text>("id", &T::id),
      r::col<r::Text>("name", &T::name), r::col<r::Text>("goal_description", &T::goal_description),
      r::col<r::Word<&from_table_word>>("status", &T::status), r::col<r::OptTime>("defer_until", &T::defer_until),
      r::col<r::OptText>("schedule_cron", &T::schedule_cron), r::col<r::Text>("trigger_prompt", &T::trigger_prompt),
      r::col<r::Text>("origin_thought_id", &T::origin_thought_id), r::col<r::Time>("created_at", &T::created_at),
      r::col<r::OptTime>("last_triggered_at", &T::last_triggered_at),
      r::col<r::OptTime>("next_trigger_at", &T::next_trigger_at),
      r::col<r::Int32>("deferral_count", &T::deferral_count),
      r::col<r::OptJson>("deferral_history", &T::deferral_history),
      r::col<r::OptText>("created_by_agent", &T::created_by_agent),
      r::col<r::Text>("agent_occurrence_id", &T::agent_occurrence_id));
}();

}  // namespace quarn::scheduled_tasks
