// The records of the corpus reads: the task listing's filter, cursor and page, the LLM-call
// listing's filter, cursor and page, the cost rollup and the corpus shape, with their strict JSON
// readers and compact writers; the task classes and the question-answering task ids.
//
// Readers take one JSON value with only white space around it: an object whose members are matched
// by exact name (others skipped, a repeated one refused, null meaning absent) or an array of the
// members in declared order. A failure is the reader's message ending " at line {} column {}".
// Writers give compact JSON, members in declared order, times in UTC ending "Z" with 3, 6 or 9
// fraction digits only when needed, numbers that are not finite as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reads/trace_rows.hpp"
#include "store/common/time.hpp"
#include "store/common/time_window.hpp"
#include "util/result.hpp"

namespace quarn::corpus {

using reads::TraceLlmCallRow;
using reads::TraceSummary;

// ---- task classes -------------------------------------------------------------------------------

enum class TaskClass : std::uint8_t { QaEval, Discord, RealUserDiscord, RealUserCli, RealUserApi, WakeupRitual, Other };
inline constexpr std::size_t kTaskClassCount = 7;

std::string_view task_class_text(TaskClass c);
std::optional<TaskClass> task_class_from_text(std::string_view text);

// The class of a task id by byte-exact, case-sensitive tests in this order: "qa_" or "qa-eval"
// prefix, "real_user_discord_", "real_user_cli_", "real_user_api_", "wakeup" anywhere, "discord_",
// else other.
TaskClass task_class_from_task_id(std::string_view task_id);

// The class's condition on the column task_id, case-sensitive on both backends (prefixes compared
// with substr, so SQLite's LIKE, which ignores ASCII case, plays no part). `contains_wakeup` is the
// dialect's "task_id contains 'wakeup'" test (instr on SQLite, strpos on PostgreSQL). The tests are
// independent: an id may pass several classes' conditions.
std::string task_class_predicate(TaskClass c, std::string_view contains_wakeup);
// "task_id starts with qa_ or qa-eval", and the other single prefix tests, as SQL over task_id.
std::string qa_prefix_predicate();
std::string prefix_predicate(std::string_view prefix);

// A question-answering task id taken apart: qa-eval or qa, then "-" or "_", a language of a to z,
// and, after another "-" or "_", an optional signed 32-bit question number up to the next separator.
struct QaTaskId {
  std::string language;
  std::optional<std::int32_t> question;
};
std::optional<QaTaskId> parse_qa_task_id(std::string_view task_id);

// ---- task listing --------------------------------------------------------------------------------

struct TaskFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<TaskClass> task_class;
};
Result<TaskFilter, std::string> task_filter_from_json(std::string_view text);

// version, last_earliest_at, last_task_id (all required; the version is checked by the listing).
Result<PageCursor, std::string> task_cursor_from_json(std::string_view text);

struct TaskListItem {
  std::string task_id;
  std::optional<std::string> initial_observation;
  TaskClass task_class = TaskClass::Other;
  UtcTime earliest_at{};
  UtcTime latest_at{};
  std::vector<TraceSummary> traces;
};

struct TaskListPage {
  std::vector<TaskListItem> items;
  std::optional<PageCursor> next_cursor;
};
std::string task_list_page_to_json(const TaskListPage& page);

// ---- LLM calls -----------------------------------------------------------------------------------

// The JSON members of the LLM-call filter and cursor and of the corpus-shape filter, in member
// order (the order of the array form): their readers and their published descriptions read these.
inline constexpr std::array<std::string_view, 8> kLlmCallFilterMembers = {
    "time_window", "agent_id_hash", "agent_name", "deployment_domain", "model", "status", "trace_id", "thought_id"};
inline constexpr std::array<std::string_view, 4> kLlmCallCursorMembers = {"version", "last_ts", "last_trace_id",
                                                                           "last_attempt_index"};
inline constexpr std::array<std::string_view, 4> kCorpusShapeFilterMembers = {"time_window", "agent_id_hash",
                                                                               "agent_name", "deployment_domain"};

struct LlmCallFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> model;
  std::optional<reads::LlmCallStatus> status;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
};
Result<LlmCallFilter, std::string> llm_call_filter_from_json(std::string_view text);

struct LlmCallCursor {
  std::string version;
  UtcTime last_ts{};
  std::string last_trace_id;
  std::uint32_t last_attempt_index = 0;
};
Result<LlmCallCursor, std::string> llm_call_cursor_from_json(std::string_view text);

struct LlmCallListPage {
  std::vector<TraceLlmCallRow> items;
  std::optional<LlmCallCursor> next_cursor;
};
std::string llm_call_list_page_to_json(const LlmCallListPage& page);

// ---- cost rollup -----------------------------------------------------------------------------------

struct LlmModelCost {
  std::int64_t call_count = 0, prompt_tokens = 0, completion_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t error_count = 0;
};
struct LlmAgentCost {
  std::optional<std::string> agent_name;
  std::int64_t call_count = 0, prompt_tokens = 0, completion_tokens = 0;
  double cost_usd = 0.0;
};
struct LlmDomainCost {
  std::int64_t call_count = 0;
  double cost_usd = 0.0;
};
using LlmCostTotals = LlmModelCost;

struct LlmCostAggregate {
  std::optional<TimeWindow> time_window;
  std::unordered_map<std::string, LlmModelCost> by_model;
  std::unordered_map<std::string, LlmAgentCost> by_agent;
  std::unordered_map<std::string, LlmDomainCost> by_domain;
  LlmCostTotals totals;
};
std::string llm_cost_aggregate_to_json(const LlmCostAggregate& a);

// ---- corpus shape ------------------------------------------------------------------------------------

struct CorpusShapeFilter {
  TimeWindow time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
};
// time_window is required ("missing field `time_window`").
Result<CorpusShapeFilter, std::string> corpus_shape_filter_from_json(std::string_view text);

struct CorpusShape {
  TimeWindow window;
  std::int64_t total_traces = 0;
  std::unordered_map<std::string, std::int64_t> by_task_class;
  std::unordered_map<std::string, std::int64_t> by_qa_language;
  std::unordered_map<std::int32_t, std::int64_t> by_qa_question_num;
  std::unordered_map<std::string, std::int64_t> by_agent_name;
  std::unordered_map<std::string, std::int64_t> by_agent_version;
  std::unordered_map<std::string, std::int64_t> by_primary_model;
  std::unordered_map<std::string, std::int64_t> by_deployment_region;
  std::optional<double> stationarity_z_score;
};
std::string corpus_shape_to_json(const CorpusShape& s);

// True when a text member holds U+0000 (PostgreSQL cannot bind it; both backends refuse it).
bool has_nul(const TaskFilter& f);
bool has_nul(const LlmCallFilter& f);
bool has_nul(const CorpusShapeFilter& f);

}  // namespace quarn::corpus
