// The JSON of the LLM-call listing, the cost rollup and the corpus shape, declared for
// json/describe.hpp so the method reference can say what each text holds. The readers and writers
// of records.cpp work by hand (their error texts and output bytes are fixed), so these
// declarations only describe; the filters and the cursor take their member names from the lists
// their readers use, and the tests hold the output descriptions to real results on both backends.
// Only the shape declarations beside the methods include this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "corpus/records.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "reads/shapes.hpp"

namespace quarn::corpus::shapes {

// The rollup's entries carry their map key as a member of their own; the totals do not.
struct ModelCostEntry : LlmModelCost {
  std::string model;
};
struct AgentCostEntry : LlmAgentCost {
  std::string agent_id_hash;
};
struct DomainCostEntry : LlmDomainCost {
  std::string deployment_domain;
};
// The trace task listing's cursor and page: a PageCursor under the task listing's member names, and
// the page holding it. Named after the trace tasks, as the task store's listing has a page and a
// cursor of its own (tasks/task.hpp).
struct TraceTaskCursor : PageCursor {};
struct TraceTaskListPage {
  std::vector<TaskListItem> items;
  std::optional<TraceTaskCursor> next_cursor;
};

struct CostAggregate {
  std::optional<TimeWindow> time_window;
  std::map<std::string, ModelCostEntry> by_model;
  std::map<std::string, AgentCostEntry> by_agent;
  std::map<std::string, DomainCostEntry> by_domain;
  LlmCostTotals totals;
};

}  // namespace quarn::corpus::shapes

template <class T>
struct quarn::json::TypeWording<std::unordered_map<std::string, T>> {
  static std::string text(ShapeSet& s) { return "object whose every member is " + wording<T>(s); }
};
template <class T>
struct quarn::json::TypeWording<std::unordered_map<std::int32_t, T>> {
  static std::string text(ShapeSet& s) { return "object whose every member (named by an integer) is " + wording<T>(s); }
};

template <>
struct quarn::json::TypeWording<quarn::corpus::TaskClass> {
  static std::string text(ShapeSet&) {
    using quarn::corpus::TaskClass;
    return quarn::json::vocabulary_wording(TaskClass::QaEval, TaskClass::Other, quarn::corpus::task_class_text);
  }
};

// An object or an array of all five members; each may be absent or null; others are skipped. Its
// reader's messages call it TaskFilter; the task store's filter has that name.
template <>
struct quarn::json::Describe<quarn::corpus::TaskFilter> {
  using T = quarn::corpus::TaskFilter;
  static constexpr unsigned k = json::kInEveryArray;
  static constexpr auto def = json::record<T>(
      "TraceTaskFilter", json::field("time_window", &T::time_window, k),
      json::field("agent_id_hash", &T::agent_id_hash, k), json::field("agent_name", &T::agent_name, k),
      json::field("deployment_domain", &T::deployment_domain, k), json::field("task_class", &T::task_class, k));
};

// All three members required (task_cursor_from_json).
template <>
struct quarn::json::Describe<quarn::corpus::shapes::TraceTaskCursor> {
  using T = quarn::PageCursor;
  static constexpr auto def = json::record<quarn::corpus::shapes::TraceTaskCursor>(
      "TraceTaskCursor", json::field("version", &T::version), json::field("last_earliest_at", &T::last_at),
      json::field("last_task_id", &T::last_id));
};

// task_list_page_to_json: every member written, an empty optional as null.
template <>
struct quarn::json::Describe<quarn::corpus::TaskListItem> {
  using T = quarn::corpus::TaskListItem;
  static constexpr auto def = json::record<T>(
      "TraceTask", json::field("task_id", &T::task_id),
      json::field("initial_observation", &T::initial_observation, json::kWriteNull),
      json::field("task_class", &T::task_class), json::field("earliest_at", &T::earliest_at),
      json::field("latest_at", &T::latest_at), json::field("traces", &T::traces));
};

template <>
struct quarn::json::Describe<quarn::corpus::shapes::TraceTaskListPage> {
  using T = quarn::corpus::shapes::TraceTaskListPage;
  static constexpr auto def = json::record<T>("TraceTaskListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor, json::kWriteNull));
};

// An object or an array of all eight members; each may be absent or null; others are skipped.
template <>
struct quarn::json::Describe<quarn::corpus::LlmCallFilter> {
  using T = quarn::corpus::LlmCallFilter;
  static constexpr const auto& n = quarn::corpus::kLlmCallFilterMembers;
  static constexpr unsigned k = json::kInEveryArray;
  static constexpr auto def =
      json::record<T>("LlmCallFilter", json::field(n[0], &T::time_window, k), json::field(n[1], &T::agent_id_hash, k),
                      json::field(n[2], &T::agent_name, k), json::field(n[3], &T::deployment_domain, k),
                      json::field(n[4], &T::model, k), json::field(n[5], &T::status, k),
                      json::field(n[6], &T::trace_id, k), json::field(n[7], &T::thought_id, k));
};

template <>
struct quarn::json::Describe<quarn::corpus::LlmCallCursor> {
  using T = quarn::corpus::LlmCallCursor;
  static constexpr const auto& n = quarn::corpus::kLlmCallCursorMembers;
  static constexpr auto def =
      json::record<T>("LlmCallCursor", json::field(n[0], &T::version), json::field(n[1], &T::last_ts),
                      json::field(n[2], &T::last_trace_id), json::field(n[3], &T::last_attempt_index));
};

// time_window is required; an array holds all four.
template <>
struct quarn::json::Describe<quarn::corpus::CorpusShapeFilter> {
  using T = quarn::corpus::CorpusShapeFilter;
  static constexpr const auto& n = quarn::corpus::kCorpusShapeFilterMembers;
  static constexpr unsigned k = json::kInEveryArray;
  static constexpr auto def =
      json::record<T>("CorpusShapeFilter", json::field(n[0], &T::time_window), json::field(n[1], &T::agent_id_hash, k),
                      json::field(n[2], &T::agent_name, k), json::field(n[3], &T::deployment_domain, k));
};

template <>
struct quarn::json::Describe<quarn::corpus::LlmCallListPage> {
  using T = quarn::corpus::LlmCallListPage;
  static constexpr auto def = json::record<T>("LlmCallListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor, json::kWriteNull));
};

template <>
struct quarn::json::Describe<quarn::corpus::LlmCostTotals> {
  using T = quarn::corpus::LlmCostTotals;
  static constexpr auto def = json::record<T>(
      "LlmCostTotals", json::field("call_count", &T::call_count), json::field("prompt_tokens", &T::prompt_tokens),
      json::field("completion_tokens", &T::completion_tokens), json::field("cost_usd", &T::cost_usd),
      json::field("error_count", &T::error_count));
};

template <>
struct quarn::json::Describe<quarn::corpus::shapes::ModelCostEntry> {
  using T = quarn::corpus::LlmModelCost;
  static constexpr auto def = json::record<quarn::corpus::shapes::ModelCostEntry>(
      "LlmModelCost", json::field("model", &quarn::corpus::shapes::ModelCostEntry::model),
      json::field("call_count", &T::call_count), json::field("prompt_tokens", &T::prompt_tokens),
      json::field("completion_tokens", &T::completion_tokens), json::field("cost_usd", &T::cost_usd),
      json::field("error_count", &T::error_count));
};

template <>
struct quarn::json::Describe<quarn::corpus::shapes::AgentCostEntry> {
  using T = quarn::corpus::LlmAgentCost;
  static constexpr auto def = json::record<quarn::corpus::shapes::AgentCostEntry>(
      "LlmAgentCost", json::field("agent_id_hash", &quarn::corpus::shapes::AgentCostEntry::agent_id_hash),
      json::field("agent_name", &T::agent_name, json::kWriteNull), json::field("call_count", &T::call_count),
      json::field("prompt_tokens", &T::prompt_tokens), json::field("completion_tokens", &T::completion_tokens),
      json::field("cost_usd", &T::cost_usd));
};

template <>
struct quarn::json::Describe<quarn::corpus::shapes::DomainCostEntry> {
  using T = quarn::corpus::LlmDomainCost;
  static constexpr auto def = json::record<quarn::corpus::shapes::DomainCostEntry>(
      "LlmDomainCost", json::field("deployment_domain", &quarn::corpus::shapes::DomainCostEntry::deployment_domain),
      json::field("call_count", &T::call_count), json::field("cost_usd", &T::cost_usd));
};

template <>
struct quarn::json::Describe<quarn::corpus::shapes::CostAggregate> {
  using T = quarn::corpus::shapes::CostAggregate;
  static constexpr auto def =
      json::record<T>("LlmCostAggregate", json::field("time_window", &T::time_window, json::kWriteNull),
                      json::field("by_model", &T::by_model), json::field("by_agent", &T::by_agent),
                      json::field("by_domain", &T::by_domain), json::field("totals", &T::totals));
};

template <>
struct quarn::json::Describe<quarn::corpus::CorpusShape> {
  using T = quarn::corpus::CorpusShape;
  static constexpr auto def = json::record<T>(
      "CorpusShape", json::field("window", &T::window), json::field("total_traces", &T::total_traces),
      json::field("by_task_class", &T::by_task_class), json::field("by_qa_language", &T::by_qa_language),
      json::field("by_qa_question_num", &T::by_qa_question_num), json::field("by_agent_name", &T::by_agent_name),
      json::field("by_agent_version", &T::by_agent_version), json::field("by_primary_model", &T::by_primary_model),
      json::field("by_deployment_region", &T::by_deployment_region),
      json::field("stationarity_z_score", &T::stationarity_z_score, json::kWriteNull));
};

// Written by records.cpp's writers, read by nothing here.
template <>
struct quarn::json::WrittenOnly<quarn::corpus::TaskListItem> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::corpus::shapes::TraceTaskListPage> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::corpus::LlmCallListPage> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::corpus::LlmCostTotals> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::corpus::shapes::ModelCostEntry> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::corpus::shapes::AgentCostEntry> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::corpus::shapes::DomainCostEntry> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::corpus::shapes::CostAggregate> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::corpus::CorpusShape> : std::true_type {};
