// The Engine methods of the scoring-factor aggregates. Every JSON argument is decoded before any
// store work, in parameter order (so the first bad one is reported); a failed admission raises
// ValueError with its own text and every ReadError goes through the read mapping. A cache left
// poisoned by a fault raises VornQueryError "cache mutex poisoned" through the frame's catch.
#include "aggregates/scoring/shapes.hpp"
#include "aggregates/scoring/store.hpp"
#include "federation/directory/directory.hpp"
#include "ffi/aux_types.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "reads/shapes.hpp"

namespace quarn::ffi {

namespace {

using aggregates::scoring::ScoringFactorAggregate;
using aggregates::scoring::ScoringRequest;

// Puts the prefix before the decoder's own message, so a ValueError tells which of the two windows
// failed to decode although both take the same shape. A failure ends here as a finished Python
// error record, and callers pass it up unchanged.
Result<TimeWindow, PyErrRecord> decode_window(std::string_view prefix, std::string_view text) {
  auto w = time_window_from_json(text);
  if (!w) return fail(PyErrRecord::make(PyExc::ValueError, std::string(prefix) + w.error().message()));
  return *w;
}

// The window, then the baseline when one is given ("null" is not an absent baseline).
Result<ScoringRequest, PyErrRecord> decode_windows(std::span<const std::string> agents, std::string_view window_json,
                                                   std::optional<std::string_view> baseline_json) {
  // The agents arrive as a span, which owns no strings, so each calling method keeps its array or
  // vector in a local that lives until the request has been used. Passing a temporary would leave
  // the view dangling.
  ScoringRequest request{agents, {}, std::nullopt};
  auto window = decode_window("TimeWindow decode: ", window_json);
  if (!window) return fail(std::move(window.error()));
  request.window = *window;
  // The test is whether the argument was given, not what it holds: an empty string or the text
  // null still goes to the decoder. With None the baseline stays nullopt, and that matters later,
  // because the baseline is part of the cache key and rollup_answers turns down a request that has
  // one.
  if (baseline_json) {
    auto baseline = decode_window("baseline TimeWindow decode: ", *baseline_json);
    if (!baseline) return fail(std::move(baseline.error()));
    request.baseline = *baseline;
  }
  return request;
}

// Shared by the single and batch methods, so that both run the same store call and map its
// failures alike. The streaming method has its own call because it takes records one by one
// through a callback.
Result<std::vector<ScoringFactorAggregate>, PyErrRecord> score(engine::Engine& e, const ScoringRequest& request,
                                                               std::optional<std::string_view> caller) {
  auto list = aggregates::scoring::aggregate_scoring_factors_for_caller(e.backend(), *federation::engine_directory(e),
                                                                         request, caller);
  if (!list) return fail(read_failure_to_pyerr(std::move(list.error())));
  // The two Result types differ in their error type, so the vector is moved out and wrapped again;
  // without the move the records would be copied.
  return std::move(*list);
}

}  // namespace

// The texts and summary of a streamed request; they become a ScoringFactorStream once the
// interpreter lock is held.
struct ScoringStreamResult {
  // One JSON text for each record the walk hands over, in that order. Plain strings hold no Python
  // objects, so they can be filled before the interpreter lock is taken.
  std::vector<std::string> texts;
  std::string summary;
};

// Found by argument-dependent lookup from the frame's result conversion.
PyObject* to_py(ScoringStreamResult&& r) {
  // Both strings are moved into the stream object, and release() gives up the local owner's hold,
  // so the reference passes to whoever called the conversion.
  return new_scoring_factor_stream(std::move(r.texts), std::move(r.summary)).release();
}
// The type_identity argument selects this overload by type alone, so the annotation can be had
// without a result at hand.
std::string py_annotation(std::type_identity<ScoringStreamResult>) { return "ScoringFactorStream"; }

std::span<const MethodDef> scoring_methods() {
  // The table must be static because the returned span only points into it. It is built once, on
  // the first call, and lives to the end of the program.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "aggregate_scoring_factors",
          "aggregate_scoring_factors($self, agent_id_hash, window_json, baseline_window_json=None, "
          "caller_occurrence_key_id=None)\n--\n\n"
          "Bundled scoring-factor aggregate of one agent over one window, under the caller's admitted scope. "
          "Returns the JSON-encoded `ScoringFactorAggregate`. `baseline_window_json=None` leaves `drift_z_score` "
          "None. A repeated request is answered from a 30-second cache (`cache_hit` true) until a newer event of "
          "the agent arrives.",
          params(str_arg("agent_id_hash"), str_arg("window_json"), opt_str_arg("baseline_window_json"),
                 opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view agent_id_hash, std::string_view window_json,
             std::optional<std::string_view> baseline_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The request views std::string elements, so the argument is copied into a one-element
            // array that outlives it. With a single agent rollup_answers returns false before it
            // opens a session.
            const std::string agents[] = {std::string(agent_id_hash)};
            auto request = decode_windows(agents, window_json, baseline_json);
            if (!request) return fail(std::move(request.error()));
            auto list = score(e, *request, caller);
            if (!list) return fail(std::move(list.error()));
            // front() needs a non-empty list, so this relies on the aggregate call giving a record
            // for the one agent requested, even one without traces.
            return aggregates::scoring::scoring_factor_aggregate_to_json(list->front());
          }),
      engine_method<kStorageCall>(
          "aggregate_scoring_factors_batch",
          "aggregate_scoring_factors_batch($self, agent_id_hashes_json, window_json, baseline_window_json=None, "
          "caller_occurrence_key_id=None)\n--\n\n"
          "Batch variant — fleet-wide score sweep. `agent_id_hashes_json`\n"
          "is a JSON array of strings. Returns JSON array of\n"
          "`ScoringFactorAggregate` in input order.",
          params(str_arg("agent_id_hashes_json"), str_arg("window_json"), opt_str_arg("baseline_window_json"),
                 opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view agents_json, std::string_view window_json,
             std::optional<std::string_view> baseline_json,
             std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The agents are decoded first to keep parameter order: if both this argument and the
            // window are malformed, the error names agent_id_hashes. The vector also backs the
            // request's view, so it has to stay in scope through the call to score.
            auto agents = decode_json_arg<std::vector<std::string>>("agent_id_hashes", agents_json);
            if (!agents) return fail(std::move(agents.error()));
            auto request = decode_windows(*agents, window_json, baseline_json);
            if (!request) return fail(std::move(request.error()));
            // Two or more agents with no baseline and no scope may be answered from the rollup.
            // Records built by rollup_records set only the trace, override and audit totals,
            // leaving the other figures as empty_aggregate gives them.
            auto list = score(e, *request, caller);
            if (!list) return fail(std::move(list.error()));
            return aggregates::scoring::scoring_factor_aggregates_to_json(*list);
          }),
      engine_method<kStorageCall>(
          "aggregate_scoring_factors_stream",
          "aggregate_scoring_factors_stream($self, agent_id_hashes_json, window_json, baseline_window_json=None, "
          "caller_occurrence_key_id=None)\n--\n\n"
          "Streaming variant: returns an asynchronous iterator (ScoringFactorStream) that yields one "
          "`ScoringFactorAggregate` JSON string per agent, so that a caller can pass a fleet on to its own "
          "clients row by row instead of waiting on one batch result:\n\n"
          "    it = engine.aggregate_scoring_factors_stream(json.dumps(hashes), window, baseline, key)\n"
          "    async for text in it:\n"
          "        ...\n"
          "    summary = json.loads(it.summary())\n\n"
          "Parameters and JSON conventions are those of `aggregate_scoring_factors_batch`. The aggregates are "
          "computed eagerly into a buffer at call time and replayed through `__anext__` as already-resolved "
          "awaitables (a plain `for` works too); agents without traces in the window are left out and counted "
          "in the summary's `skipped`. The walk never stops early: a consumer that wants to stop simply leaves "
          "its loop.",
          params(str_arg("agent_id_hashes_json"), str_arg("window_json"), opt_str_arg("baseline_window_json"),
                 opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view agents_json, std::string_view window_json,
             std::optional<std::string_view> baseline_json,
             std::optional<std::string_view> caller) -> Result<ScoringStreamResult, PyErrRecord> {
            auto agents = decode_json_arg<std::vector<std::string>>("agent_id_hashes", agents_json);
            if (!agents) return fail(std::move(agents.error()));
            auto request = decode_windows(*agents, window_json, baseline_json);
            if (!request) return fail(std::move(request.error()));
            ScoringStreamResult out;
            auto summary = aggregates::scoring::aggregate_scoring_factors_stream(
                e.backend(), *federation::engine_directory(e), *request, caller,
                [&](const ScoringFactorAggregate& a) {
                  std::string text;
                  // A starting capacity only; a longer text makes the string grow.
                  text.reserve(128);
                  aggregates::scoring::write_scoring_factor_aggregate(text, a);
                  out.texts.push_back(std::move(text));
                  // True asks the walk to go on to the next agent; this callback never stops it.
                  return true;
                });
            // A failure part-way drops the texts gathered so far along with the local result, so
            // the caller gets an exception and never a partial stream.
            if (!summary) return fail(read_failure_to_pyerr(std::move(summary.error())));
            out.summary = aggregates::scoring::stream_summary_to_json(*summary);
            return out;
          }),
  };
  return k;
}

// Takes the function itself, not its span, so the method table need not exist while this object is
// being built during static initialisation.
const EngineMethodTables kRegistered{"scoring", "scoring factors and repository statistics", scoring_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
void aggregates_scoring_shapes(MethodShapes& s) {
  using aggregates::scoring::ScoringFactorAggregate;
  // These names must match the strings in the method table above; the compiler doesn't check that,
  // so a renamed method has to be changed here too.
  for (const char* method : {"aggregate_scoring_factors", "aggregate_scoring_factors_batch",
                             "aggregate_scoring_factors_stream"}) {
    s.takes<TimeWindow>(method, "window_json").takes<TimeWindow>(method, "baseline_window_json");
  }
  // The streaming method has no return shape here because it gives back an iterator object, not a
  // JSON text.
  s.returns<ScoringFactorAggregate>("aggregate_scoring_factors")
      .returns<std::vector<ScoringFactorAggregate>>("aggregate_scoring_factors_batch")
      .takes<std::vector<std::string>>("aggregate_scoring_factors_batch", "agent_id_hashes_json")
      .takes<std::vector<std::string>>("aggregate_scoring_factors_stream", "agent_id_hashes_json");
}
}  // namespace
const EngineShapeTables kShapes{"aggregates.scoring", aggregates_scoring_shapes};

}  // namespace quarn::ffi
