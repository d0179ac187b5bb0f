// Engine methods of the time-series summaries: reads, pruning and the typed consolidations.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/writer.hpp"
#include "telemetry/method_args.hpp"
#include "telemetry/records.hpp"
#include "telemetry/store.hpp"

namespace quarn::ffi {
namespace {

using telemetry::TypedKind;

// Shared body of the four tsdb_consolidate_* methods, which differ only in the TypedKind they
// pass. The request is decoded before the store is asked for, so a request that does not decode
// fails without a storage call. Each step that fails moves its PyErrRecord out and returns at
// once; only a full success reaches the JSON writer.
Result<std::string, PyErrRecord> consolidate_typed(engine::Engine& e, TypedKind kind, std::string_view req_json) {
  auto req = decode_consolidation_request(req_json);
  if (!req) return fail(std::move(req.error()));
  // The lambda takes auto& because telemetry::Store is a template over the SQL dialect: the same
  // body has to compile for whichever store with_store hands in.
  auto out = telemetry_answer(engine::with_store<telemetry::Store>(
      e.backend(), [&](auto& s) { return s.consolidate_typed(kind, *req); }));
  if (!out) return fail(std::move(out.error()));
  return telemetry::typed_outcome_to_json(*out);
}

}  // namespace

// The entries pair a Python-visible name and doc text with a parameter list and a handler. The
// params order must match the handler's arguments after the engine, since they are matched by
// position. Each doc text opens with the method's name and signature closed by "--" and a blank
// line, the form from which CPython takes the text signature; a changed parameter must be changed
// there, in params and in the lambda.
std::span<const MethodDef> tsdb_methods() {
  // The array is static because the function returns a span over it: the storage has to outlive
  // the call. It is built once, on the first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "tsdb_get_summary",
          "tsdb_get_summary($self, level, tenant_id, metric_name, period_start_rfc3339)\n--\n\n"
          "v1.6.0 \u2014 Point-lookup of one summary by the deterministic\n"
          "`(level, tenant_id, metric_name, period_start)` key. Returns\n"
          "the JSON-encoded `MetricSummary` or `None`.",
          params(str_arg("level"), str_arg("tenant_id"), str_arg("metric_name"), str_arg("period_start_rfc3339")),
          [](engine::Engine& e, std::string_view level_text, std::string_view tenant_id, std::string_view metric_name,
             std::string_view start_text) -> Result<std::optional<std::string>, PyErrRecord> {
            // Arguments are converted in order and the first failure returns, so a call with both
            // a bad level and a bad time reports the level. Nothing reaches the store until every
            // conversion has succeeded.
            auto level = level_arg(level_text);
            if (!level) return fail(std::move(level.error()));
            auto start = time_arg("period_start", start_text);
            if (!start) return fail(std::move(start.error()));
            auto s = telemetry_answer(engine::with_store<telemetry::Store>(
                e.backend(), [&](auto& store) { return store.get_summary(*level, tenant_id, metric_name, *start); }));
            if (!s) return fail(std::move(s.error()));
            // Two layers are told apart here: the outer result fails when the storage call failed,
            // while the inner optional is empty when no summary has this key. A missing summary is
            // therefore an empty answer and not an error.
            if (!*s) return std::optional<std::string>{};
            return std::optional<std::string>(telemetry::metric_summary_to_json(**s));
          }),
      engine_method<kStorageCall>(
          "tsdb_query_summaries",
          "tsdb_query_summaries($self, level, tenant_id, from_rfc3339, to_rfc3339)\n--\n\n"
          "v1.6.0 \u2014 The MetricSummary records of one level and tenant whose period_start lies in [from, to), "
          "oldest period first (then by metric_name), as a JSON array.",
          params(str_arg("level"), str_arg("tenant_id"), str_arg("from_rfc3339"), str_arg("to_rfc3339")),
          [](engine::Engine& e, std::string_view level_text, std::string_view tenant_id, std::string_view from_text,
             std::string_view to_text) -> Result<std::string, PyErrRecord> {
            auto level = level_arg(level_text);
            if (!level) return fail(std::move(level.error()));
            auto from = time_arg("from", from_text);
            if (!from) return fail(std::move(from.error()));
            auto to = time_arg("to", to_text);
            if (!to) return fail(std::move(to.error()));
            // The handler keeps the order in which the store returns the rows, so the promised
            // sorting rests on the ORDER BY of the store's statement and not on anything done
            // here.
            auto rows = telemetry_answer(engine::with_store<telemetry::Store>(
                e.backend(), [&](auto& s) { return s.query_summaries(*level, tenant_id, *from, *to); }));
            if (!rows) return fail(std::move(rows.error()));
            std::string out = "[";
            for (const auto& s : *rows) {
              // A size above 1 means that something already follows the opening bracket, so a
              // comma is due. No rows give [], one row a gives [a], and two rows give [a,b].
              if (out.size() > 1) out.push_back(',');
              out += telemetry::metric_summary_to_json(s);
            }
            out.push_back(']');
            return out;
          }),
      engine_method<kStorageCall>(
          "tsdb_query_summary_nodes",
          "tsdb_query_summary_nodes($self, node_type, level, tenant_id, from_rfc3339, to_rfc3339)\n--\n\n"
          "v1.6.2 \u2014 The typed summary nodes of one kind, level and tenant whose period_start lies in the "
          "half-open [from, to), by period_start: a JSON list whose entries are the attributes of one summary "
          "each (a task, conversation, trace or audit summary, as node_type says). node_type is "
          "task_summary, conversation_summary, trace_summary or audit_summary; level basic, daily, weekly or "
          "monthly.",
          params(str_arg("node_type"), str_arg("level"), str_arg("tenant_id"), str_arg("from_rfc3339"),
                 str_arg("to_rfc3339")),
          [](engine::Engine& e, std::string_view node_type, std::string_view level_text, std::string_view tenant_id,
             std::string_view from_text, std::string_view to_text) -> Result<std::string, PyErrRecord> {
            // node_type is not converted here as the level and the times are. It goes to the store
            // as text, and the store has to check it, because the statement binds it as a plain
            // parameter.
            auto level = level_arg(level_text);
            if (!level) return fail(std::move(level.error()));
            auto from = time_arg("from", from_text);
            if (!from) return fail(std::move(from.error()));
            auto to = time_arg("to", to_text);
            if (!to) return fail(std::move(to.error()));
            // The store's answer is already the finished JSON text, so unlike tsdb_query_summaries
            // no array is put together here.
            return telemetry_answer(
                engine::with_store<telemetry::Store>(
                    e.backend(), [&](auto& s) { return s.query_summary_nodes(node_type, *level, tenant_id, *from, *to); }));
          }),
      engine_method<kStorageCall>(
          "tsdb_count_edges_by_relationship_in_window",
          "tsdb_count_edges_by_relationship_in_window($self, from_rfc3339, to_rfc3339)\n--\n\n"
          "v1.6.0 \u2014 The edges of scope ENVIRONMENT created in [from, to), counted by relationship: a JSON "
          "object from relationship to count (members in no defined order).",
          params(str_arg("from_rfc3339"), str_arg("to_rfc3339")),
          [](engine::Engine& e, std::string_view from_text, std::string_view to_text)
              -> Result<std::string, PyErrRecord> {
            // This method takes neither level nor tenant: the count runs over the edges of all
            // tenants in the window.
            auto from = time_arg("from", from_text);
            if (!from) return fail(std::move(from.error()));
            auto to = time_arg("to", to_text);
            if (!to) return fail(std::move(to.error()));
            auto counts = telemetry_answer(engine::with_store<telemetry::Store>(
                e.backend(), [&](auto& s) { return s.count_edges(*from, *to); }));
            if (!counts) return fail(std::move(counts.error()));
            std::string out = "{";
            for (const auto& [relationship, n] : *counts) {
              // Same separator test as for the array: only the opening brace means that no member
              // has been written yet. An empty window gives {}.
              if (out.size() > 1) out.push_back(',');
              // The relationship is text from the edge rows, so it goes through the JSON string
              // writer, which quotes it; the count is a plain integer. Three edges of
              // TEMPORAL_NEXT come out as {"TEMPORAL_NEXT":3}.
              json::write_string(out, relationship);
              out += ":" + std::to_string(n);
            }
            out.push_back('}');
            return out;
          }),
      engine_method<kStorageCall>(
          "tsdb_prune_summaries",
          "tsdb_prune_summaries($self, level, tenant_id, before_rfc3339)\n--\n\n"
          "v1.6.0 \u2014 Delete the MetricSummary nodes of one level and tenant whose period_end lies before the "
          "cut-off, with every ENVIRONMENT edge that touches one, in one transaction. Returns the number of "
          "summary nodes deleted.",
          params(str_arg("level"), str_arg("tenant_id"), str_arg("before_rfc3339")),
          [](engine::Engine& e, std::string_view level_text, std::string_view tenant_id,
             std::string_view before_text) -> Result<std::uint64_t, PyErrRecord> {
            auto level = level_arg(level_text);
            if (!level) return fail(std::move(level.error()));
            // The cut-off is compared strictly with the end of the period, not its start: a
            // summary whose period ends exactly at the cut-off stays, and so does one that began
            // before it but ends after it.
            auto before = time_arg("before", before_text);
            if (!before) return fail(std::move(before.error()));
            // The count is passed on as an integer and not as JSON, which is why this method has
            // no entry in tsdb_shapes.
            return telemetry_answer(engine::with_store<telemetry::Store>(
                e.backend(), [&](auto& s) { return s.prune(*level, tenant_id, *before); }));
          }),
      engine_method<kStorageCall>(
          "tsdb_consolidate_audit",
          "tsdb_consolidate_audit($self, req_json)\n--\n\n"
          "v1.6.2 \u2014 Consolidate audit-log events into an `audit_summary`\n"
          "node. Returns JSON `TypedConsolidationOutcome`.",
          params(str_arg("req_json")), [](engine::Engine& e, std::string_view req_json) {
            // No return type is spelled out on this lambda and its three siblings, since their
            // single return takes the Result type of consolidate_typed. The handlers above need
            // one because they return both fail(...) and plain values.
            return consolidate_typed(e, TypedKind::Audit, req_json);
          }),
      engine_method<kStorageCall>(
          "tsdb_consolidate_traces",
          "tsdb_consolidate_traces($self, req_json)\n--\n\n"
          "v1.6.2 \u2014 Consolidate trace-shaped service correlations into a\n"
          "`trace_summary` node. Returns JSON `TypedConsolidationOutcome`.",
          params(str_arg("req_json")), [](engine::Engine& e, std::string_view req_json) {
            return consolidate_typed(e, TypedKind::Traces, req_json);
          }),
      engine_method<kStorageCall>(
          "tsdb_consolidate_conversations",
          "tsdb_consolidate_conversations($self, req_json)\n--\n\n"
          "v1.6.2 \u2014 Consolidate conversation-shaped service correlations\n"
          "into a `conversation_summary` node. Returns JSON\n"
          "`TypedConsolidationOutcome`.",
          params(str_arg("req_json")), [](engine::Engine& e, std::string_view req_json) {
            return consolidate_typed(e, TypedKind::Conversations, req_json);
          }),
      engine_method<kStorageCall>(
          "tsdb_consolidate_tasks",
          "tsdb_consolidate_tasks($self, req_json)\n--\n\n"
          "v1.6.2 \u2014 Consolidate task source data over\n"
          "the request's period window into a `task_summary` graph node.\n\n"
          "req_json is a JSON ConsolidationRequest. Returns a JSON\n"
          "TypedConsolidationOutcome {summary_written: bool, source_rows: int}.\n"
          "The task summary attributes carry total_tasks, by_status (a\n"
          "histogram) and mean_thought_depth.",
          params(str_arg("req_json")), [](engine::Engine& e, std::string_view req_json) {
            return consolidate_typed(e, TypedKind::Tasks, req_json);
          }),
  };
  return k;
}

// The function itself is handed over, not its result. Because the table is a static inside
// tsdb_methods, it is ready whenever that function is first called, whatever the order in which
// the translation units are initialised.
const EngineMethodTables kRegistered{"tsdb", "time-series summaries and consolidation", tsdb_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// One entry of tsdb_query_summary_nodes: the stored attributes of a typed summary, the record of
// the kind node_type names.
struct TypedSummaryNode {};
}  // namespace
}  // namespace quarn::ffi

// A specialization of a quarn::json template cannot be written inside quarn::ffi, so that
// namespace is closed above and reopened below. It must also stand before tsdb_shapes, whose
// returns<std::vector<TypedSummaryNode>> is the use that needs this wording.
template <>
struct quarn::json::TypeWording<quarn::ffi::TypedSummaryNode> {
  // TypedSummaryNode has no fields to describe, so its wording names the four possible records
  // instead. What add returns for each record is placed between backticks, next to the node_type
  // value that selects it. A new typed kind needs another alternative here.
  static std::string text(ShapeSet& s) {
    return "`" + s.add<quarn::telemetry::TaskSummary>() + "` (node_type \"task_summary\"), `" +
           s.add<quarn::telemetry::ConversationSummary>() + "` (\"conversation_summary\"), `" +
           s.add<quarn::telemetry::TraceSummary>() + "` (\"trace_summary\") or `" +
           s.add<quarn::telemetry::AuditSummary>() + "` (\"audit_summary\")";
  }
};

namespace quarn::ffi {
namespace {
// The method names, and the parameter name req_json, are plain strings that must equal those in
// the table of tsdb_methods; the compiler does not compare them. A vector stands for a JSON array
// and the map for a JSON object from relationship to count.
void tsdb_shapes(MethodShapes& s) {
  using telemetry::ConsolidationRequest;
  using telemetry::TypedConsolidationOutcome;
  s.returns<telemetry::MetricSummary>("tsdb_get_summary")
      .returns<std::map<std::string, std::uint64_t>>("tsdb_count_edges_by_relationship_in_window")
      .returns<std::vector<telemetry::MetricSummary>>("tsdb_query_summaries")
      .returns<std::vector<TypedSummaryNode>>("tsdb_query_summary_nodes")
      .takes<ConsolidationRequest>("tsdb_consolidate_audit", "req_json")
      .returns<TypedConsolidationOutcome>("tsdb_consolidate_audit")
      .takes<ConsolidationRequest>("tsdb_consolidate_traces", "req_json")
      .returns<TypedConsolidationOutcome>("tsdb_consolidate_traces")
      .takes<ConsolidationRequest>("tsdb_consolidate_conversations", "req_json")
      .returns<TypedConsolidationOutcome>("tsdb_consolidate_conversations")
      .takes<ConsolidationRequest>("tsdb_consolidate_tasks", "req_json")
      .returns<TypedConsolidationOutcome>("tsdb_consolidate_tasks");
}
}  // namespace
// Uses the same "tsdb" name as kRegistered, so that the shapes and the methods carry one group
// name.
const EngineShapeTables kShapes{"tsdb", tsdb_shapes};

}  // namespace quarn::ffi
