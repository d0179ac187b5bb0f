// The Engine methods of the trace analytics. Their JSON and time arguments are read before any
// store work, so a malformed one ends the call with ValueError and its reader's text; a failed
// admission is raised as ValueError with its own text, and every ReadError through the read
// mapping (the bare kind token, the detail only in the "read error" log event).
#include "analytics/records.hpp"
#include "analytics/shapes.hpp"
#include "analytics/store.hpp"
#include "federation/directory/directory.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "reads/shapes.hpp"
#include "store/common/time.hpp"

namespace quarn::ffi {

namespace {

// The text is decoded in full here, so the caller gets either a complete filter or a finished
// ValueError record and never has to look at the reader's own error. This reader's error is joined
// to the prefix as text, while the window reader's needs message() and the time reader's an
// explicit std::string, so the three helpers are not interchangeable line for line.
Result<reads::TraceFilter, PyErrRecord> filter_arg(std::string_view text) {
  auto filter = reads::trace_filter_from_json(text);
  if (!filter) return fail(PyErrRecord::make(PyExc::ValueError, "TraceFilter decode: " + filter.error()));
  // Moved out because the filter is a local about to end; the Result then owns it.
  return std::move(*filter);
}

// `prefix` names the record as the method's own messages do ("TimeWindow decode: " or
// "TimeWindow JSON decode: ").
Result<TimeWindow, PyErrRecord> window_arg(std::string_view prefix, std::string_view text) {
  // Both prefixes reach Python as part of the exception text, so the prefix comes from the calling
  // method and is not fixed here.
  auto window = quarn::time_window_from_json(text);
  if (!window) return fail(PyErrRecord::make(PyExc::ValueError, std::string(prefix) + window.error().message()));
  return *window;
}

// A bound of the scrub window: strict RFC 3339 with an offset, taken in UTC, cut to microseconds.
Result<UtcTime, PyErrRecord> instant_arg(std::string_view which, std::string_view text) {
  // The parameter name leads the message, so a failure shows which bound was bad: a malformed
  // since_iso8601 gives "since RFC3339: " followed by the parser's text.
  auto t = quarn::parse_rfc3339(text);
  if (!t) return fail(PyErrRecord::make(PyExc::ValueError, std::string(which) + " RFC3339: " + std::string(t.error())));
  return *t;
}

// Changes only the error side of a store result. T is deduced, so the same helper serves the int64
// counts, which the methods return as they come, and the row vectors and aggregates, which still
// have to be rendered as JSON after a success check.
template <class T>
Result<T, PyErrRecord> answer(Result<T, errors::ReadFailure> r) {
  // The failure is moved into the mapping, so r must not be read again on this path.
  if (!r) return fail(read_failure_to_pyerr(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

// One entry per Python method: its name, the signature and docstring text, the argument readers,
// then the body. The readers' order has to match the body's parameters after the engine. A key id
// declared with opt_key_id_arg goes with "=None" in the signature, so it may be left out; one
// declared with nullable_key_id_arg has no default there and has to be passed, even if as None.
// Change the signature text and the reader together.
std::span<const MethodDef> analytics_methods() {
  // Static because the function returns a span over this array, which has to outlive the call. It
  // is built once, on the first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "count_overrides",
          "count_overrides($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
          "Granular: count traces where conscience overrode the action.",
          params(str_arg("filter_json"), opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json,
             std::optional<std::string_view> caller) -> Result<std::int64_t, PyErrRecord> {
            // Decoded before with_store is entered, so a malformed filter returns without a store
            // call.
            auto filter = filter_arg(filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // The callback takes its store as auto&, so this one body is compiled against
            // whichever store type with_store passes for the engine's backend; the method called
            // must exist with the same arguments on each of them.
            return answer(engine::with_store<analytics::Store>(e.backend(), [&](auto& s) {
              return s.count_overrides(*federation::engine_directory(e), *filter, caller);
            }));
          }),
      engine_method<kStorageCall>(
          "count_identity_changes",
          "count_identity_changes($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
          "Granular: count agent_name changes (identity changes).",
          params(str_arg("filter_json"), opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json,
             std::optional<std::string_view> caller) -> Result<std::int64_t, PyErrRecord> {
            auto filter = filter_arg(filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // The count is already the Python result, so nothing is rendered and the converted
            // Result is returned directly.
            return answer(engine::with_store<analytics::Store>(e.backend(), [&](auto& s) {
              return s.count_identity_changes(*federation::engine_directory(e), *filter, caller);
            }));
          }),
      engine_method<kStorageCall>(
          "cross_agent_divergence",
          "cross_agent_divergence($self, deployment_domain, window_json, metric, caller_occurrence_key_id)\n--\n\n"
          "Per-agent z-scores of one metric within a deployment domain, most divergent first.\n"
          "Returns JSON array of `DivergenceRow`.",
          params(str_arg("deployment_domain"), str_arg("window_json"), str_arg("metric"),
                 nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view domain, std::string_view window_json, std::string_view metric_text,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The window first: with both arguments bad, the window's fault is the one raised.
            auto window = window_arg("TimeWindow JSON decode: ", window_json);
            if (!window) return fail(std::move(window.error()));
            // Reached only with a good window. With an unreadable window and an unknown metric,
            // the call raises "TimeWindow JSON decode: " and the metric is not looked at.
            auto metric = analytics::deviation_metric_from_text(metric_text);
            if (!metric)
              return fail(PyErrRecord::make(PyExc::ValueError, "DeviationMetric decode: " + metric.error().message()));
            auto rows = answer(engine::with_store<analytics::Store>(e.backend(), [&](auto& s) {
              return s.cross_agent_divergence(*federation::engine_directory(e), domain, *window, *metric, caller);
            }));
            // The rows may be dereferenced for rendering only after this check; a failure is
            // passed on already converted.
            if (!rows) return fail(std::move(rows.error()));
            return analytics::divergence_rows_to_json(*rows);
          }),
      engine_method<kStorageCall>(
          "conscience_override_rates",
          "conscience_override_rates($self, deployment_domain, window_json, caller_occurrence_key_id)\n--\n\n"
          "Per-agent conscience-override rates within a deployment\n"
          "domain. Returns JSON array of `OverrideRateRow`.",
          params(str_arg("deployment_domain"), str_arg("window_json"), nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view domain, std::string_view window_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The prefix here lacks the word JSON that cross_agent_divergence uses, so the same
            // bad window gives a different message in each method.
            auto window = window_arg("TimeWindow decode: ", window_json);
            if (!window) return fail(std::move(window.error()));
            auto rows = answer(engine::with_store<analytics::Store>(e.backend(), [&](auto& s) {
              return s.conscience_override_rates(*federation::engine_directory(e), domain, *window, caller);
            }));
            if (!rows) return fail(std::move(rows.error()));
            return analytics::override_rate_rows_to_json(*rows);
          }),
      engine_method<kStorageCall>(
          "hash_chain_gaps",
          "hash_chain_gaps($self, agent_id_hash, window_json, caller_occurrence_key_id)\n--\n\n"
          "Audit-chain gaps for an agent over a window. Returns JSON\n"
          "array of `HashChainGap`.",
          params(str_arg("agent_id_hash"), str_arg("window_json"), nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view agent, std::string_view window_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            auto window = window_arg("TimeWindow decode: ", window_json);
            if (!window) return fail(std::move(window.error()));
            // The agent hash goes to the store as received; only the window is decoded in this
            // body.
            auto gaps = answer(engine::with_store<analytics::Store>(e.backend(), [&](auto& s) {
              return s.hash_chain_gaps(*federation::engine_directory(e), agent, *window, caller);
            }));
            if (!gaps) return fail(std::move(gaps.error()));
            return analytics::hash_chain_gaps_to_json(*gaps);
          }),
      engine_method<kStorageCall>(
          "aggregate_audit_chain",
          "aggregate_audit_chain($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
          "Granular: audit-chain aggregate.\n"
          "Returns JSON-encoded `AuditChainAggregate`.",
          params(str_arg("filter_json"), opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            auto filter = filter_arg(filter_json);
            if (!filter) return fail(std::move(filter.error()));
            auto a = answer(engine::with_store<analytics::Store>(e.backend(), [&](auto& s) {
              return s.aggregate_audit_chain(*federation::engine_directory(e), *filter, caller);
            }));
            if (!a) return fail(std::move(a.error()));
            return analytics::audit_chain_aggregate_to_json(*a);
          }),
      engine_method<kStorageCall>(
          "aggregate_scrub_stats",
          "aggregate_scrub_stats($self, since_iso8601, until_iso8601, caller_occurrence_key_id)\n--\n\n"
          "Scrub-stats aggregate for a window. Drives privacy dashboards.\n"
          "Returns JSON-encoded `ScrubAggregate`.\n\n"
          "`since_iso8601` + `until_iso8601` parse via RFC3339.",
          params(str_arg("since_iso8601"), str_arg("until_iso8601"), nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view since_text, std::string_view until_text,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The bounds are read one after the other, since first. If both are malformed, only
            // the "since RFC3339: " error is raised.
            auto since = instant_arg("since", since_text);
            if (!since) return fail(std::move(since.error()));
            auto until = instant_arg("until", until_text);
            if (!until) return fail(std::move(until.error()));
            auto a = answer(engine::with_store<analytics::Store>(e.backend(), [&](auto& s) {
              // The window is filled by position and both bounds have the same type, so swapping
              // them would still compile.
              return s.aggregate_scrub_stats(*federation::engine_directory(e), TimeWindow{*since, *until}, caller);
            }));
            if (!a) return fail(std::move(a.error()));
            return analytics::scrub_aggregate_to_json(*a);
          }),
  };
  return k;
}

// Hands over the function itself, not its span.
const EngineMethodTables kRegistered{"analytics", "trace analytics", analytics_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Methods and arguments are tied to the table above by plain strings, so a renamed method or
// parameter must be changed here too. The two counts have no returns entry because they give an
// integer, and aggregate_scrub_stats has no takes entry because its bounds are plain time texts,
// not JSON.
void analytics_shapes(MethodShapes& s) {
  s.takes<reads::TraceFilter>("count_overrides", "filter_json")
      .takes<reads::TraceFilter>("count_identity_changes", "filter_json")
      .takes<TimeWindow>("cross_agent_divergence", "window_json")
      .returns<std::vector<analytics::DivergenceRow>>("cross_agent_divergence")
      .takes<TimeWindow>("conscience_override_rates", "window_json")
      .returns<std::vector<analytics::OverrideRateRow>>("conscience_override_rates")
      .takes<TimeWindow>("hash_chain_gaps", "window_json")
      .returns<std::vector<analytics::HashChainGap>>("hash_chain_gaps")
      .takes<reads::TraceFilter>("aggregate_audit_chain", "filter_json")
      .returns<analytics::AuditChainAggregate>("aggregate_audit_chain")
      .returns<analytics::ScrubAggregate>("aggregate_scrub_stats");
}
}  // namespace
// Uses the same "analytics" key as kRegistered.
const EngineShapeTables kShapes{"analytics", analytics_shapes};

}  // namespace quarn::ffi
