// The task record: what an agent keeps for one unit of work, its status vocabulary, the listing's
// filter, cursor and page, and the answers of the upsert. Every form is read strictly (unknown
// members skipped, a repeated member refused) and written compactly in declaration order.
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
#include "json/writer.hpp"
#include "store/common/claim_result.hpp"
#include "store/common/row_columns.hpp"
#include "util/result.hpp"

namespace quarn::tasks {

enum class TaskStatus : std::uint8_t { Pending, Active, Completed, Failed, Cancelled, Deferred };

// The stored and exchanged text of a status ("pending", ...).
std::string_view as_sql_str(TaskStatus s);
// The whole text, byte for byte; other letter case or blanks give none.
std::optional<TaskStatus> parse_status(std::string_view text);

struct Task {
  std::string task_id;
  std::string channel_id;
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  std::int32_t priority = 0;
  json::Timestamp created_at;
  json::Timestamp updated_at;
  std::optional<std::string> parent_task_id;
  std::optional<json::Value> context;
  std::optional<json::Value> outcome;
  std::int32_t retry_count = 0;
  // The signature members are kept as given: nothing here verifies them or treats them as proof.
  std::optional<std::string> signed_by;
  std::optional<std::string> signature;
  std::optional<json::Timestamp> signed_at;
  bool updated_info_available = false;
  std::optional<std::string> updated_info_content;
  std::string agent_occurrence_id;
  std::optional<json::Value> images;
};

// Required members non-empty (blanks pass), retry_count not negative, no U+0000 in any text or
// JSON string; the first failure, as invalid argument of the task store.
Result<void, errors::TableStoreError> validate_task(const Task& t);

// The correlation id: the non-empty string member "correlation_id" of an object context; a view
// into the task.
std::optional<std::string_view> task_correlation_id(const Task& t);

// The task's times cut to whole microseconds, as both backends store them.
Task truncated_to_micros(Task t);

struct TaskFilter {
  std::optional<std::string> agent_occurrence_id;
  std::optional<TaskStatus> status;
  std::optional<std::string> channel_id;
  std::optional<std::string> parent_task_id;
  std::optional<json::Timestamp> updated_after;
  std::optional<json::Timestamp> updated_before;
  std::optional<json::Timestamp> created_before;
  std::optional<json::Timestamp> created_after;
};

struct TaskCursor {
  std::string version;
  json::Timestamp last_ts;
  std::string last_id;
};

struct TaskListPage {
  std::vector<Task> items;
  std::optional<TaskCursor> next_cursor;
};

enum class UpsertKind : std::uint8_t { Stored, AlreadyExists };
struct TaskUpsertOutcome {
  UpsertKind kind = UpsertKind::Stored;
  Task task;
};

// Writers: compact JSON, members in declaration order, absent optionals left out.
std::string task_to_json(const Task& t);
std::string task_list_page_to_json(const TaskListPage& page);
std::string task_upsert_outcome_to_json(const TaskUpsertOutcome& o);

// A write-once claim's answer and its ClaimResult text.
struct TaskClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  Task task;
};
std::string task_claim_result_json(const TaskClaim& claim);
// The task as a dynamic value: members in bytewise name order (the claim answer's form).
json::Value task_to_value(const Task& t);

}  // namespace quarn::tasks

template <>
struct quarn::json::Describe<quarn::tasks::TaskStatus> {
  using S = quarn::tasks::TaskStatus;
  static constexpr auto def = json::string_enum<S>(
      "TaskStatus", json::wire("pending", S::Pending), json::wire("active", S::Active),
      json::wire("completed", S::Completed), json::wire("failed", S::Failed), json::wire("cancelled", S::Cancelled),
      json::wire("deferred", S::Deferred));
};

template <>
struct quarn::json::Describe<quarn::tasks::Task> {
  using T = quarn::tasks::Task;
  static constexpr auto def = json::record<T>(
      "Task", json::field("task_id", &T::task_id), json::field("channel_id", &T::channel_id),
      json::field("description", &T::description), json::field("status", &T::status),
      json::field("priority", &T::priority, json::kDefault), json::field("created_at", &T::created_at),
      json::field("updated_at", &T::updated_at), json::field("parent_task_id", &T::parent_task_id),
      json::field("context", &T::context), json::field("outcome", &T::outcome),
      json::field("retry_count", &T::retry_count, json::kDefault), json::field("signed_by", &T::signed_by),
      json::field("signature", &T::signature), json::field("signed_at", &T::signed_at),
      json::field("updated_info_available", &T::updated_info_available, json::kDefault),
      json::field("updated_info_content", &T::updated_info_content),
      json::field("agent_occurrence_id", &T::agent_occurrence_id), json::field("images", &T::images));
};

template <>
struct quarn::json::Describe<quarn::tasks::TaskFilter> {
  using T = quarn::tasks::TaskFilter;
  static constexpr auto def = json::record<T>(
      "TaskFilter", json::field("agent_occurrence_id", &T::agent_occurrence_id), json::field("status", &T::status),
      json::field("channel_id", &T::channel_id), json::field("parent_task_id", &T::parent_task_id),
      json::field("updated_after", &T::updated_after), json::field("updated_before", &T::updated_before),
      json::field("created_before", &T::created_before), json::field("created_after", &T::created_after));
};

template <>
struct quarn::json::Describe<quarn::tasks::TaskCursor> {
  using T = quarn::tasks::TaskCursor;
  static constexpr auto def =
      json::record<T>("TaskCursor", json::field("version", &T::version), json::field("last_ts", &T::last_ts),
                      json::field("last_id", &T::last_id));
};

template <>
struct quarn::json::Describe<quarn::tasks::TaskListPage> {
  using T = quarn::tasks::TaskListPage;
  static constexpr auto def = json::record<T>("TaskListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor));
};

namespace quarn::tasks {

// A stored task: its columns in the order every statement selects them (TASK_COLUMNS in the
// dialect files), each with the member it fills. The decoders and the listing's page writer of both
// dialects read rows through this.
inline constexpr auto kTaskRow = [] {
  namespace r = store::rows;
  using T = Task;
  return r::describe(
      errors::domain::kTasks, "updated_at", "task_id", r::col<r::Text>("task_id", &T::task_id),
      r::col<r::Text>("channel_id", &T::channel_id), r::col<r::Text>("description", &T::description),
      r::col<r::Word<&parse_status>>("status", &T::status), r::col<r::Int32>("priority", &T::priority),
      r::col<r::Time>("created_at", &T::created_at), r::col<r::Time>("updated_at", &T::updated_at),
      r::col<r::OptText>("parent_task_id", &T::parent_task_id), r::col<r::OptJson>("context_json", &T::context),
      r::col<r::OptJson>("outcome_json", &T::outcome), r::col<r::Int32>("retry_count", &T::retry_count),
      r::col<r::OptText>("signed_by", &T::signed_by), r::col<r::OptText>("signature", &T::signature),
      r::col<r::OptTime>("signed_at", &T::signed_at),
      r::col<r::Bool>("updated_info_available", &T::updated_info_available),
      r::col<r::OptText>("updated_info_content", &T::updated_info_content),
      r::col<r::Text>("agent_occurrence_id", &T::agent_occurrence_id),
      r::col<r::OptJson>("images_json", &T::images));
}();

}  // namespace quarn::tasks
