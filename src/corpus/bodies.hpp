// The backend bodies of the corpus reads. The caller (store.cpp) has resolved the scope and
// checked the arguments; a body builds, runs and decodes its statements and nothing more.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "corpus/records.hpp"
#include "errors/read.hpp"
#include "store/common/scope.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::corpus {

using Scope = std::optional<CallerScope>;

// One task of a page, as the page statement gives it.
struct TaskRow {
  std::string task_id;
  UtcTime earliest_at{};
  UtcTime latest_at{};
  std::optional<std::string> initial_observation;
};

// A page's tasks in page order and the summaries of their traces, each with the task id it is
// filed under, in the order the items carry them.
struct TaskPageRows {
  std::vector<TaskRow> tasks;
  std::vector<std::pair<std::string, TraceSummary>> traces;
};

// The corpus shape's statements, before the task ids are parsed. The class counts are in the order
// of TaskClass.
struct ShapeRows {
  std::int64_t total_traces = 0;
  std::array<std::int64_t, kTaskClassCount> class_counts{};
  std::vector<std::string> qa_task_ids;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> agent_rows;  // (k, v, n)
  std::vector<std::pair<std::string, std::int64_t>> model_rows;
};

// One statement and its parameters, exactly as a body runs it (the corpus benchmark runs the same
// text beside it through the database's own client library).
template <class Param>
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// "lc.trace_id AS trace_id, ...": the LLM-call columns (reads::kLlmCallColumns) of a statement that
// joins trace_llm_calls as `lc`, under their own names.
std::string joined_llm_call_columns();

namespace sqlite_body {
using SqliteStatementText = Statement<store::SqlValue>;
SqliteStatementText task_page_statement(const TaskFilter& f, const std::optional<PageCursor>& cursor,
                                        std::int64_t limit, const Scope& s);
SqliteStatementText task_traces_statement(const std::vector<std::string>& task_ids, const Scope& s);
SqliteStatementText llm_calls_statement(const LlmCallFilter& f, const std::optional<LlmCallCursor>& cursor,
                                        std::int64_t limit, const Scope& s);
Result<TaskPageRows, errors::ReadError> list_tasks(store::SqliteBackend& b, const TaskFilter& f,
                                                   const std::optional<PageCursor>& cursor, std::int64_t limit,
                                                   const Scope& s);
Result<std::vector<TraceLlmCallRow>, errors::ReadError> list_llm_calls(store::SqliteBackend& b,
                                                                       const LlmCallFilter& f,
                                                                       const std::optional<LlmCallCursor>& cursor,
                                                                       std::int64_t limit, const Scope& s);
Result<LlmCostAggregate, errors::ReadError> aggregate_llm_costs(store::SqliteBackend& b, const LlmCallFilter& f,
                                                                const Scope& s);
Result<ShapeRows, errors::ReadError> corpus_shape(store::SqliteBackend& b, const CorpusShapeFilter& f, const Scope& s);
}  // namespace sqlite_body

namespace pg_body {
using PgStatementText = Statement<store::pg::PgParam>;
PgStatementText task_page_statement(const TaskFilter& f, const std::optional<PageCursor>& cursor, std::int64_t limit,
                                    const Scope& s);
PgStatementText task_traces_statement(const std::vector<std::string>& task_ids, const Scope& s);
PgStatementText llm_calls_statement(const LlmCallFilter& f, const std::optional<LlmCallCursor>& cursor,
                                    std::int64_t limit, const Scope& s);
Result<TaskPageRows, errors::ReadError> list_tasks(store::pg::PostgresBackend& b, const TaskFilter& f,
                                                   const std::optional<PageCursor>& cursor, std::int64_t limit,
                                                   const Scope& s);
Result<std::vector<TraceLlmCallRow>, errors::ReadError> list_llm_calls(store::pg::PostgresBackend& b,
                                                                       const LlmCallFilter& f,
                                                                       const std::optional<LlmCallCursor>& cursor,
                                                                       std::int64_t limit, const Scope& s);
Result<LlmCostAggregate, errors::ReadError> aggregate_llm_costs(store::pg::PostgresBackend& b, const LlmCallFilter& f,
                                                                const Scope& s);
Result<ShapeRows, errors::ReadError> corpus_shape(store::pg::PostgresBackend& b, const CorpusShapeFilter& f,
                                                  const Scope& s);
}  // namespace pg_body

// The two dialects' bodies as one overload set, chosen by the backend's type (engine::with_dialect).
namespace bodies {
using pg_body::aggregate_llm_costs;
using pg_body::corpus_shape;
using pg_body::list_llm_calls;
using pg_body::list_tasks;
using sqlite_body::aggregate_llm_costs;
using sqlite_body::corpus_shape;
using sqlite_body::list_llm_calls;
using sqlite_body::list_tasks;
}  // namespace bodies

}  // namespace quarn::corpus
