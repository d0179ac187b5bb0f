// Engine methods of the telemetry observations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "telemetry/method_args.hpp"
#include "telemetry/records.hpp"
#include "telemetry/store.hpp"

namespace quarn::ffi {
namespace {

// The observations' text, and the labels cap read while the frame converts the arguments: the
// environment is read with the interpreter lock held, never beside a Python thread that writes
// os.environ, and once for the whole call.
struct ObservationsTextConv {
  static constexpr const char* annotation = "str";
  struct type {
    std::string_view text;
    // Stands only until convert() succeeds, which replaces it with the cap read from the
    // environment.
    std::uint64_t labels_cap = telemetry::kDefaultLabelsCap;
  };
  static constexpr bool needs_gil = false;
  // Fills `out` for one call. `text` is a view and not a copy, so it may be used only while the
  // string it points into lives. The cap travels beside it, so the handlers pass `arg.labels_cap`
  // on and never read the environment themselves.
  static bool convert(PyObject* o, type& out) {
    // The text goes first: an argument that is not accepted as a string ends the conversion before
    // the environment is read.
    if (!StrConv::convert(o, out.text)) return false;
    out.labels_cap = telemetry::read_labels_cap();
    return true;
  }
};
// Both recording methods take their argument through this, so a single row and a batch get their
// labels cap in the same way.
Param<ObservationsTextConv> observations_arg(const char* n) { return {n, false, {}}; }

// Checks the times after decoding, when the offset has already been applied. For example,
// 9999-12-31T23:30:00-01:00 is 10000-01-01T00:30:00Z, second 253402302600, which is past the last
// allowed 253402300799 and gives a ValueError headed by `what`. `expires_at` is looked at only
// when the caller gave one.
Result<void, PyErrRecord> observation_in_range(std::string_view what, const telemetry::MetricObservation& o) {
  if (auto bad = telemetry_time_out_of_range(what, o.observed_at)) return fail(std::move(*bad));
  if (o.expires_at) {
    if (auto bad = telemetry_time_out_of_range(what, *o.expires_at)) return fail(std::move(*bad));
  }
  return {};
}

}  // namespace

std::span<const MethodDef> telemetry_methods() {
  // Built once, on the first call, and kept for the life of the process; the returned span points
  // into it, so it must stay static. Each handler decodes its JSON first and reaches the store
  // only when that succeeded, so malformed input costs no storage work.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "telemetry_record_metric",
          "telemetry_record_metric($self, obs_json)\n--\n\n"
          "v0.8.2 \u2014 Record one telemetry observation.\n\n"
          "obs_json is a MetricObservation: metric_name, tenant_id, value, observed_at (required), metric_id (a "
          "UUID; a new one when absent), labels (any JSON value; null when absent; its compact JSON at most "
          "QUARN_DIZOZIZ_TELEMETRY_MAX_LABELS_BYTES bytes, 4096 by default) and expires_at (observed_at plus one "
          "day when absent). Returns None.",
          params(observations_arg("obs_json")),
          [](engine::Engine& e, const ObservationsTextConv::type& arg) -> Result<void, PyErrRecord> {
            auto obs = decode_json_arg<telemetry::MetricObservation>("MetricObservation", arg.text);
            if (!obs) return fail(std::move(obs.error()));
            // Can return `ok` as it is, because the handler's result type is the same Result<void,
            // PyErrRecord>.
            if (auto ok = observation_in_range("MetricObservation", *obs); !ok) return ok;
            // The lambda is generic so that it accepts whichever store with_store hands it. A
            // TelemetryError comes back as a value and telemetry_answer turns it into the Python
            // error.
            return telemetry_answer(engine::with_store<telemetry::Store>(
                e.backend(), [&](auto& s) { return s.insert_one(*obs, arg.labels_cap); }));
          }),
      engine_method<kStorageCall>(
          "telemetry_record_metrics_batch",
          "telemetry_record_metrics_batch($self, obs_json)\n--\n\n"
          "v0.8.2 \u2014 Bulk-record N observations. Returns affected row count.\n\n"
          "obs_json is a JSON array of MetricObservation. Every observation is checked before anything is "
          "written; then all of them are stored or none. \"[]\" answers 0 without touching storage.",
          params(observations_arg("obs_json")),
          [](engine::Engine& e, const ObservationsTextConv::type& arg) -> Result<std::uint64_t, PyErrRecord> {
            auto list = decode_json_arg<std::vector<telemetry::MetricObservation>>("Vec<MetricObservation>", arg.text);
            if (!list) return fail(std::move(list.error()));
            // Runs over the whole list before the store is called: if only the last of three rows
            // has a time out of range, insert_batch is not reached and none of the three is
            // written. An empty list passes straight through.
            for (const auto& o : *list) {
              // The error has to be wrapped again, since this handler answers a count and not
              // void.
              if (auto ok = observation_in_range("Vec<MetricObservation>", o); !ok) return fail(std::move(ok.error()));
            }
            return telemetry_answer(engine::with_store<telemetry::Store>(
                e.backend(), [&](auto& s) { return s.insert_batch(*list, arg.labels_cap); }));
          }),
      engine_method<kStorageCall>(
          "telemetry_list_metrics",
          "telemetry_list_metrics($self, filter_json, cursor_json, limit)\n--\n\n"
          "v0.8.2 \u2014 Cursor-paged tenant-scoped metric listing.\n\n"
          "filter_json is a MetricFilter: tenant_id (required, not empty), metric_name, observed_after (inclusive), "
          "observed_before (exclusive) and labels_contains (an object whose members the labels must hold with equal "
          "values). cursor_json is None or the next_cursor of the previous page; limit 1..10000. Returns the "
          "MetricListPage JSON, newest first; next_cursor is present only on a full page.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            auto filter = decode_json_arg<telemetry::MetricFilter>("MetricFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // Stays empty when the caller passes None, which asks for the first page. A cursor
            // that is given but does not decode ends the call with an error; falling back to the
            // first page would make a paging caller start over unnoticed.
            std::optional<telemetry::MetricCursor> cursor;
            if (cursor_json) {
              auto c = decode_json_arg<telemetry::MetricCursor>("MetricCursor", *cursor_json);
              if (!c) return fail(std::move(c.error()));
              cursor = std::move(*c);
            }
            // `limit` goes on exactly as the caller gave it; this handler does not test its range.
            auto page = telemetry_answer(engine::with_store<telemetry::Store>(
                e.backend(), [&](auto& s) { return s.list(*filter, cursor, limit); }));
            if (!page) return fail(std::move(page.error()));
            return telemetry::metric_list_page_to_json(*page);
          }),
      engine_method<kStorageCall>(
          "telemetry_consolidate_period",
          "telemetry_consolidate_period($self, req_json)\n--\n\n"
          "v0.8.2 \u2014 Roll one window of one tenant's telemetry up into one summary node per metric (the "
          "basic rollup of a six-hour window; daily, weekly and monthly from the level below), linked to the "
          "metric's previous summary by a TEMPORAL_NEXT edge, under the lock of (period_start, tenant_id).\n\n"
          "req_json is a ConsolidationRequest {tenant_id, period_start, period_end, locked_by, level}. A basic "
          "run deletes exactly the observations it summarised; rows that come late merge into the stored summary "
          "(its unique_label_combinations then adds the runs' counts, an upper bound of the distinct label sets). "
          "Returns the ConsolidationOutcome JSON; ran is false when another worker holds a fresh lock.",
          params(str_arg("req_json")),
          [](engine::Engine& e, std::string_view req_json) -> Result<std::string, PyErrRecord> {
            // Goes through the shared reader and not decode_json_arg alone, because that reader
            // also refuses a period_start or period_end after year 9999.
            auto req = decode_consolidation_request(req_json);
            if (!req) return fail(std::move(req.error()));
            // A run that finds the lock held is an outcome, not an error: it passes the test below
            // and reaches the caller as JSON with `ran` false. Only a TelemetryError raises.
            auto out = telemetry_answer(engine::with_store<telemetry::Store>(
                e.backend(), [&](auto& s) { return s.consolidate(*req); }));
            if (!out) return fail(std::move(out.error()));
            return telemetry::consolidation_outcome_to_json(*out);
          }),
  };
  return k;
}

// Hands over the function itself, not its table. Nothing else in this file refers to
// telemetry_methods, so without this object the methods would be defined but not passed on.
const EngineMethodTables kRegistered{"telemetry", "telemetry metrics", telemetry_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
void telemetry_shapes(MethodShapes& s) {
  // The method and argument names are plain strings that the compiler does not compare with the
  // table above, so a rename must be made in both places. The two recording methods have no
  // `returns` entry because they answer None and a plain count, not JSON; `limit` is left out
  // because it is an integer.
  s.takes<telemetry::MetricObservation>("telemetry_record_metric", "obs_json")
      .takes<std::vector<telemetry::MetricObservation>>("telemetry_record_metrics_batch", "obs_json")
      .takes<telemetry::MetricFilter>("telemetry_list_metrics", "filter_json")
      .takes<telemetry::MetricCursor>("telemetry_list_metrics", "cursor_json")
      .returns<telemetry::MetricListPage>("telemetry_list_metrics")
      .takes<telemetry::ConsolidationRequest>("telemetry_consolidate_period", "req_json")
      .returns<telemetry::ConsolidationOutcome>("telemetry_consolidate_period");
}
}  // namespace
const EngineShapeTables kShapes{"telemetry", telemetry_shapes};

}  // namespace quarn::ffi
