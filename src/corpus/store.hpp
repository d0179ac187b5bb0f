// The corpus reads: the trace-side task listing, the LLM-call listing, the LLM cost rollup and the
// corpus shape, on either backend, bounded by the caller's read scope.
//
// Each resolves the caller's scope first (reads::resolve_caller_admission; its failure ends the
// call with its own text), then checks its arguments (limit in 1..=10000 "limit must be in [1,
// 10000], got {}"; a cursor version other than "v1"; a text holding U+0000; a cursor attempt index
// above the 32-bit signed range), then runs exactly one body. An LLM call belongs to the trace
// event that issued it (its parent event, joined on trace_id and parent_event_id): a call is read
// only when that event is stored and the scope admits it. Store failures are ReadError backend
// values naming the operation and the step. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corpus/records.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}

namespace quarn::corpus {

using errors::ReadFailure;

// Tasks newest first by the earliest selected row of each task (ties by task id descending,
// bytewise), each with the summaries of its traces that the scope admits (ordered by thought
// depth, traces without one last, then start time). A task's times and first observation come
// from the rows that pass the filter and the scope.
Result<TaskListPage, ReadFailure> list_tasks(const engine::BackendDispatch& backend,
                                             federation::FederationDirectory& directory, const TaskFilter& filter,
                                             const std::optional<PageCursor>& cursor, std::int64_t limit,
                                             std::optional<std::string_view> caller_occurrence_key_id);

// LLM calls newest first by (ts, trace_id, attempt_index), strictly after the cursor.
Result<LlmCallListPage, ReadFailure> list_llm_calls(const engine::BackendDispatch& backend,
                                                    federation::FederationDirectory& directory,
                                                    const LlmCallFilter& filter,
                                                    const std::optional<LlmCallCursor>& cursor, std::int64_t limit,
                                                    std::optional<std::string_view> caller_occurrence_key_id);

// The selected calls by model, by the agent of their parent event (calls of an event without an
// agent id hash count everywhere but there) and by its deployment domain, with totals.
Result<LlmCostAggregate, ReadFailure> aggregate_llm_costs(const engine::BackendDispatch& backend,
                                                          federation::FederationDirectory& directory,
                                                          const LlmCallFilter& filter,
                                                          std::optional<std::string_view> caller_occurrence_key_id);

// The traces with a selected event in the window, counted by task class, question-answering
// language and number, agent name, template, region and primary model (over the trace's calls
// whose parent event the scope admits).
Result<CorpusShape, ReadFailure> corpus_shape(const engine::BackendDispatch& backend,
                                              federation::FederationDirectory& directory,
                                              const CorpusShapeFilter& filter,
                                              std::optional<std::string_view> caller_occurrence_key_id);

}  // namespace quarn::corpus
