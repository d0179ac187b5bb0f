// The corpus reads: the trace-side task listing, the LLM-call listing, the LLM cost rollup and the
// corpus shape, bounded by the caller's read scope. `Store<Dialect>` holds every read (bodies.hpp,
// instantiated in sqlite.cpp and postgres.cpp); callers run one on the engine's backend through
// engine::with_store<corpus::Store>.
//
// Each resolves the caller's scope first (reads::resolve_caller_admission; its failure ends the
// call with its own text), then checks its arguments (limit in 1..=10000 "limit must be in [1,
// 10000], got {}"; a cursor version other than "v1"; a text holding U+0000; a cursor attempt index
// above the 32-bit signed range), then runs its statements on one session. An LLM call belongs to
// the trace event that issued it (its parent event, joined on trace_id and parent_event_id): a
// call is read only when that event is stored and the scope admits it. Store failures are
// ReadError backend values naming the operation and the step. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/records.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "reads/store.hpp"
#include "store/common/scope.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}

namespace quarn::corpus {

using errors::ReadFailure;

// The caller's read scope once admitted: nothing for an anonymous caller.
using Scope = std::optional<CallerScope>;

// One statement and its parameters, exactly as a read runs it (the corpus benchmark runs the same
// text beside it through the database's own client library).
template <class Param>
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// The value a statement binds on each dialect.
template <class Dialect>
struct BoundValue;
template <>
struct BoundValue<engine::SqliteDialect> {
  using type = store::SqlValue;
};
template <>
struct BoundValue<engine::PostgresDialect> {
  using type = store::pg::PgParam;
};

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  using StatementText = Statement<typename BoundValue<Dialect>::type>;
  explicit Store(Backend& backend) : b(backend) {}

  // Tasks newest first by the earliest selected row of each task (ties by task id descending,
  // bytewise), each with the summaries of its traces that the scope admits (ordered by thought
  // depth, traces without one last, then start time). A task's times and first observation come
  // from the rows that pass the filter and the scope.
  Result<TaskListPage, ReadFailure> list_tasks(federation::FederationDirectory& directory, const TaskFilter& filter,
                                               const std::optional<PageCursor>& cursor, std::int64_t limit,
                                               std::optional<std::string_view> caller_occurrence_key_id);

  // LLM calls newest first by (ts, trace_id, attempt_index), strictly after the cursor.
  Result<LlmCallListPage, ReadFailure> list_llm_calls(federation::FederationDirectory& directory,
                                                      const LlmCallFilter& filter,
                                                      const std::optional<LlmCallCursor>& cursor, std::int64_t limit,
                                                      std::optional<std::string_view> caller_occurrence_key_id);

  // The selected calls by model, by the agent of their parent event (calls of an event without an
  // agent id hash count everywhere but there) and by its deployment domain, with totals.
  Result<LlmCostAggregate, ReadFailure> aggregate_llm_costs(federation::FederationDirectory& directory,
                                                            const LlmCallFilter& filter,
                                                            std::optional<std::string_view> caller_occurrence_key_id);

  // The traces with a selected event in the window, counted by task class, question-answering
  // language and number, agent name, template, region and primary model (over the trace's calls
  // whose parent event the scope admits).
  Result<CorpusShape, ReadFailure> corpus_shape(federation::FederationDirectory& directory,
                                                const CorpusShapeFilter& filter,
                                                std::optional<std::string_view> caller_occurrence_key_id);

  // The same four reads for a scope already admitted: what each of the above answers once its
  // caller's admission has given `scope` (the arguments are still checked first).
  Result<TaskListPage, ReadFailure> list_tasks(const Scope& scope, const TaskFilter& filter,
                                               const std::optional<PageCursor>& cursor, std::int64_t limit);
  Result<LlmCallListPage, ReadFailure> list_llm_calls(const Scope& scope, const LlmCallFilter& filter,
                                                      const std::optional<LlmCallCursor>& cursor, std::int64_t limit);
  Result<LlmCostAggregate, ReadFailure> aggregate_llm_costs(const Scope& scope, const LlmCallFilter& filter);
  Result<CorpusShape, ReadFailure> corpus_shape(const Scope& scope, const CorpusShapeFilter& filter);

  // The statements of the two listings as the reads build them: a task page's, then its traces'
  // over the page's task ids, and a page of calls. For the benchmark's raw side. A windowed task
  // page walks as `windowed` says (reads::WindowedWalk, over the per-task rows and the tasks'
  // events), which the read chooses by the two capped counts task_window_walk_statement answers
  // (reads::WindowWalkCounts: `open_at_start`, `inside`) for the filter and the scope.
  static StatementText task_page_statement(const TaskFilter& filter, const std::optional<PageCursor>& cursor,
                                           std::int64_t limit, const Scope& scope,
                                           reads::WindowedWalk windowed = reads::WindowedWalk::Events);
  static StatementText task_window_walk_statement(const TaskFilter& filter, std::int64_t limit, const Scope& scope);
  static StatementText task_traces_statement(const std::vector<std::string>& task_ids, const Scope& scope);
  static StatementText llm_calls_statement(const LlmCallFilter& filter, const std::optional<LlmCallCursor>& cursor,
                                           std::int64_t limit, const Scope& scope);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::corpus
