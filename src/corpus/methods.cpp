// The Engine methods of the corpus reads. JSON arguments are decoded before any store work, so a
// malformed one ends the call with ValueError "<Record> JSON decode: {}"; a failed admission then
// raises ValueError with its own text and every ReadError goes through the read mapping (the bare
// kind token, the detail only in the "read error" log event).
#include "corpus/shapes.hpp"
#include "corpus/store.hpp"
#include "federation/directory/directory.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"

namespace quarn::ffi {

namespace {

// Puts the record name in front of the decoder's own message, so decode_error("TaskCursor", "x")
// gives "TaskCursor JSON decode: x". Each lambda below passes the name as a literal, and it is
// independent of the type name the docstring shows: list_tasks reports "TaskFilter" for a
// `TraceTaskFilter`.
PyErrRecord decode_error(std::string_view record, const std::string& message) {
  // The view is copied into a std::string first, because string_view has no operator+ with a
  // literal; the finished text then owns its characters.
  return PyErrRecord::make(PyExc::ValueError, std::string(record) + " JSON decode: " + message);
}

}  // namespace

// Gives a view of one table whose entries pair a Python name and signature text with its parameter
// list and a lambda. The parameter list and the lambda's arguments after the engine stand in the
// same order, so a new argument has to be added at the same position in both.
std::span<const MethodDef> corpus_methods() {
  // Must stay static: the returned span does not own the entries, and a plain local array would be
  // gone once the function returns.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "list_tasks",
          "list_tasks($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
          "Pages through tasks (the trace events sharing one task_id), newest first by their earliest selected "
          "event, each carrying the summaries of its component traces that the caller may see. Drives the "
          "task-axis views (qa-eval, discord, wakeup, real-user). filter_json is a `TraceTaskFilter`, cursor_json "
          "None or the `TraceTaskCursor` of the previous page. Returns JSON-encoded `TraceTaskListPage`. The "
          "`task_class` filter is applied in the database through the canonical task-id prefix mapping of "
          "`TaskClass::from_task_id` (case-sensitive). Cursor-paged, without offsets; limit 1..10000.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit"),
                 nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit, std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The filter is decoded before the cursor, so when both are malformed the caller hears
            // only about the filter.
            auto filter = corpus::task_filter_from_json(filter_json);
            if (!filter) return fail(decode_error("TaskFilter", filter.error()));
            // Stays empty when Python passes None, which asks for the first page.
            std::optional<PageCursor> cursor;
            if (cursor_json) {
              auto c = corpus::task_cursor_from_json(*cursor_json);
              if (!c) return fail(decode_error("TaskCursor", c.error()));
              cursor = std::move(*c);
            }
            // The lambda takes auto& so that one body compiles for each backend's store type. It
            // captures by reference, which suffices because the page is returned before these
            // locals go out of scope.
            auto page = engine::with_store<corpus::Store>(e.backend(), [&](auto& s) {
              return s.list_tasks(*federation::engine_directory(e), *filter, cursor, limit, caller);
            });
            if (!page) return fail(read_failure_to_pyerr(std::move(page.error())));
            return corpus::task_list_page_to_json(*page);
          }),
      engine_method<kStorageCall>(
          "list_llm_calls",
          "list_llm_calls($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
          "Pages through the `quarnvorn.trace_llm_calls` rows whose issuing trace event the caller may see; "
          "filters compose AND-style; newest first by (ts, trace_id, attempt_index), cursor-paged; limit "
          "1..10000. filter_json is an `LlmCallFilter`. Returns JSON-encoded `LlmCallListPage`.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit"),
                 nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit, std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // aggregate_llm_costs decodes its filter with the same function, so a change to the
            // accepted JSON reaches both methods.
            auto filter = corpus::llm_call_filter_from_json(filter_json);
            if (!filter) return fail(decode_error("LlmCallFilter", filter.error()));
            // This cursor also carries an attempt index, because several calls can share a time
            // and trace id. On PostgreSQL the next page takes keys strictly below the cursor:
            // after (ts, "t1", 1) comes (ts, "t1", 0) if it exists.
            std::optional<corpus::LlmCallCursor> cursor;
            if (cursor_json) {
              auto c = corpus::llm_call_cursor_from_json(*cursor_json);
              if (!c) return fail(decode_error("LlmCallCursor", c.error()));
              cursor = std::move(*c);
            }
            auto page = engine::with_store<corpus::Store>(e.backend(), [&](auto& s) {
              return s.list_llm_calls(*federation::engine_directory(e), *filter, cursor, limit, caller);
            });
            if (!page) return fail(read_failure_to_pyerr(std::move(page.error())));
            return corpus::llm_call_list_page_to_json(*page);
          }),
      engine_method<kStorageCall>(
          "aggregate_llm_costs",
          "aggregate_llm_costs($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
          "Cost rollup of the LLM calls the filter selects and the caller may see, by model, agent and "
          "deployment domain, plus the window's totals. filter_json is an `LlmCallFilter`. Returns JSON-encoded "
          "`LlmCostAggregate`.",
          params(str_arg("filter_json"), opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            auto filter = corpus::llm_call_filter_from_json(filter_json);
            if (!filter) return fail(decode_error("LlmCallFilter", filter.error()));
            // No cursor or limit applies, as the rollup covers the whole selection. On PostgreSQL
            // a call whose event has no agent hash is left out of by_agent but kept elsewhere:
            // with 10 calls, 2 of them without a hash, by_agent adds up to 8 and the totals say
            // 10.
            auto agg = engine::with_store<corpus::Store>(e.backend(), [&](auto& s) {
              return s.aggregate_llm_costs(*federation::engine_directory(e), *filter, caller);
            });
            // A failure in one of the rollup's statements fails the whole call; no partly filled
            // aggregate is returned.
            if (!agg) return fail(read_failure_to_pyerr(std::move(agg.error())));
            return corpus::llm_cost_aggregate_to_json(*agg);
          }),
      engine_method<kStorageCall>(
          "corpus_shape",
          "corpus_shape($self, filter_json, caller_occurrence_key_id)\n--\n\n"
          "The shape of the trace corpus in a time window as the caller may see it: traces in total and by task "
          "class, question-answering language and question number, agent name, agent version, primary model and "
          "deployment region. filter_json is a `CorpusShapeFilter`. Returns JSON-encoded `CorpusShape`.",
          params(str_arg("filter_json"), nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            auto filter = corpus::corpus_shape_filter_from_json(filter_json);
            if (!filter) return fail(decode_error("CorpusShapeFilter", filter.error()));
            // On PostgreSQL a trace counts once by model, under the one with most calls, and a tie
            // goes to the bytewise lowest name: 3 calls each to "b" and "a" count the trace under
            // "a".
            auto shape = engine::with_store<corpus::Store>(e.backend(), [&](auto& s) {
              return s.corpus_shape(*federation::engine_directory(e), *filter, caller);
            });
            if (!shape) return fail(read_failure_to_pyerr(std::move(shape.error())));
            return corpus::corpus_shape_to_json(*shape);
          }),
  };
  return k;
}

// corpus_methods is handed over as a function, not called here. Being const at namespace scope,
// the object has internal linkage, so its name cannot clash with one in another source file.
const EngineMethodTables kRegistered{"corpus", "LLM-call reads, trace task listing and trace deletion", corpus_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Methods and arguments are named by string here, and the compiler does not check them against the
// table above; a rename there has to be repeated here.
void corpus_shapes(MethodShapes& s) {
  // Only JSON arguments are listed, so limit and the caller key have no entry. The type named is
  // the documented shape and need not be the one decoded into: list_tasks reads its cursor into a
  // PageCursor.
  s.takes<corpus::TaskFilter>("list_tasks", "filter_json")
      .takes<corpus::shapes::TraceTaskCursor>("list_tasks", "cursor_json")
      .returns<corpus::shapes::TraceTaskListPage>("list_tasks")
      .takes<corpus::LlmCallFilter>("list_llm_calls", "filter_json")
      .takes<corpus::LlmCallCursor>("list_llm_calls", "cursor_json")
      .returns<corpus::LlmCallListPage>("list_llm_calls")
      .takes<corpus::LlmCallFilter>("aggregate_llm_costs", "filter_json")
      .returns<corpus::shapes::CostAggregate>("aggregate_llm_costs")
      .takes<corpus::CorpusShapeFilter>("corpus_shape", "filter_json")
      .returns<corpus::CorpusShape>("corpus_shape");
}
}  // namespace
// Uses the same "corpus" name as kRegistered above, so change the two together.
const EngineShapeTables kShapes{"corpus", corpus_shapes};

}  // namespace quarn::ffi
