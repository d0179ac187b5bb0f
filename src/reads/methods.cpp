// The Engine methods of the trace reads. JSON arguments are decoded before any store work, so a
// malformed one ends the call with ValueError; the scoped reads then raise a failed admission as
// ValueError with its own text and every ReadError through the read mapping (the bare kind token,
// the detail only in the "read error" log event). The event page raises its store failures as
// RuntimeError with the display text.
#include "federation/directory/directory.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/writer.hpp"
#include "reads/shapes.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"

namespace quarn::ffi {

// The rows of one event page; they become Python dictionaries once the interpreter lock is held.
struct TraceEventPage {
  std::vector<reads::TraceEventRow> rows;
};

namespace {

// The dictionary keys, in insertion order.
enum PageKey : int {
  // The values index both kPageKeyNames and the interned keys, and kPageKeyCount, being last,
  // sizes both arrays. A new key needs its enumerator here, its name at the same position below
  // and a put in event_row_dict.
  kEventId, kTraceId, kThoughtId, kTaskId, kStepPoint, kEventType, kAttemptIndex, kTs, kAgentName, kAgentIdHash,
  kCognitiveState, kTraceLevel, kPayload, kCostLlmCalls, kCostTokens, kCostUsd, kSignature, kSigningKeyId,
  kSignatureVerified, kSchemaVersion, kPiiScrubbed, kAgentRole, kAgentTemplate, kDeploymentDomain, kDeploymentType,
  kDeploymentRegion, kDeploymentTrustMode, kPageKeyCount
};

// Matched to PageKey by position alone. The compiler refuses too many names but not too few: a
// missing one would leave a null pointer at the end and shift the names after the gap onto the
// wrong keys.
constexpr const char* kPageKeyNames[kPageKeyCount] = {
    "event_id",        "trace_id",          "thought_id",      "task_id",          "step_point",
    "event_type",      "attempt_index",     "ts",              "agent_name",       "agent_id_hash",
    "cognitive_state", "trace_level",       "payload",         "cost_llm_calls",   "cost_tokens",
    "cost_usd",        "signature",         "signing_key_id",  "signature_verified", "schema_version",
    "pii_scrubbed",    "agent_role",        "agent_template",  "deployment_domain", "deployment_type",
    "deployment_region", "deployment_trust_mode"};

// Interned once and kept for the life of the process (the lock is held here).
PyObject* const* page_keys() {
  static PyObject* keys[kPageKeyCount] = {};
  if (keys[0] == nullptr) {
    for (int i = 0; i < kPageKeyCount; ++i) {
      PyObject* k = PyUnicode_InternFromString(kPageKeyNames[i]);
      if (k == nullptr) return nullptr;
      keys[i] = k;
    }
  }
  return keys;
}

// The length is passed, so a view needs no terminator and an embedded NUL is kept. The bytes are
// decoded as UTF-8; bytes that are not valid UTF-8 give null with a Python error set, which put
// passes on as false.
PyObject* py_str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }
// Takes a reference of its own, because put drops one reference from whatever value it is given.
PyObject* py_none() {
  Py_INCREF(Py_None);
  return Py_None;
}
PyObject* py_opt_str(const std::optional<std::string>& s) { return s ? py_str(*s) : py_none(); }
PyObject* py_opt_i32(const std::optional<std::int32_t>& v) { return v ? PyLong_FromLong(*v) : py_none(); }

// Stores `value` (a new reference, or null after a failed creation) under key `k`.
bool put(PyObject* dict, PyObject* const* keys, int k, PyObject* value) {
  // The failed creation has already set the Python error, so false is all the caller needs to stop
  // and return null.
  if (value == nullptr) return false;
  const int rc = PyDict_SetItem(dict, keys[k], value);
  // PyDict_SetItem takes its own reference instead of stealing this one, so ours is dropped
  // whether or not the insertion succeeded. PyList_SetItem in to_py does the opposite.
  Py_DECREF(value);
  return rc == 0;
}

// Returns a new reference, or null with a Python error set. The partly filled dictionary is owned
// by `d` until the release at the end, so an early return frees it with the values already stored.
PyObject* event_row_dict(const reads::TraceEventRow& r, PyObject* const* keys, std::string& scratch) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // The buffer still holds the previous row's payload; to_py passes the same one for each row so
  // that its memory can be reused.
  scratch.clear();
  json::write_value(scratch, json::Value(r.payload));
  // The chain stops at the first failed put, so no further Python object is created while an error
  // is pending. Its order is also the order in which a Python caller sees the keys, so it follows
  // PageKey.
  const bool ok =
      put(o, keys, kEventId, PyLong_FromLongLong(r.event_id)) && put(o, keys, kTraceId, py_str(r.trace_id)) &&
      put(o, keys, kThoughtId, py_str(r.thought_id)) && put(o, keys, kTaskId, py_opt_str(r.task_id)) &&
      put(o, keys, kStepPoint, py_opt_str(r.step_point)) &&
      put(o, keys, kEventType, py_str(verify::event_type_str(r.event_type))) &&
      put(o, keys, kAttemptIndex, PyLong_FromUnsignedLong(r.attempt_index)) &&
      put(o, keys, kTs, py_str(format_trace_ts(r.ts))) && put(o, keys, kAgentName, py_opt_str(r.agent_name)) &&
      put(o, keys, kAgentIdHash, py_str(r.agent_id_hash)) &&
      put(o, keys, kCognitiveState, py_opt_str(r.cognitive_state)) &&
      put(o, keys, kTraceLevel, py_str(verify::trace_level_str(r.trace_level))) &&
      put(o, keys, kPayload, py_str(scratch)) && put(o, keys, kCostLlmCalls, py_opt_i32(r.cost_llm_calls)) &&
      put(o, keys, kCostTokens, py_opt_i32(r.cost_tokens)) &&
      put(o, keys, kCostUsd, r.cost_usd ? PyFloat_FromDouble(*r.cost_usd) : py_none()) &&
      put(o, keys, kSignature, py_str(r.signature)) && put(o, keys, kSigningKeyId, py_str(r.signing_key_id)) &&
      put(o, keys, kSignatureVerified, PyBool_FromLong(r.signature_verified)) &&
      put(o, keys, kSchemaVersion, py_str(r.schema_version)) &&
      put(o, keys, kPiiScrubbed, PyBool_FromLong(r.pii_scrubbed)) &&
      put(o, keys, kAgentRole, py_opt_str(r.agent_role)) &&
      put(o, keys, kAgentTemplate, py_opt_str(r.agent_template)) &&
      put(o, keys, kDeploymentDomain, py_opt_str(r.deployment_domain)) &&
      put(o, keys, kDeploymentType, py_opt_str(r.deployment_type)) &&
      put(o, keys, kDeploymentRegion, py_opt_str(r.deployment_region)) &&
      put(o, keys, kDeploymentTrustMode, py_opt_str(r.deployment_trust_mode));
  if (!ok) return nullptr;
  return d.release();
}

}  // namespace

// Found by argument-dependent lookup from the frame's result conversion.
PyObject* to_py(TraceEventPage&& page) {
  PyObject* const* keys = page_keys();
  if (keys == nullptr) return nullptr;
  // The list is created at its full length with empty slots, which the loop fills by index. If a
  // row fails, `list` frees the rows already placed, and the unfilled slots are harmless. An empty
  // page gives an empty list, not None, and that is what tells a streaming consumer to stop.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(page.rows.size())));
  if (!list) return nullptr;
  std::string scratch;
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    PyObject* d = event_row_dict(page.rows[i], keys, scratch);
    if (d == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d);  // steals d
  }
  return list.release();
}
// The tag argument selects this overload by type alone, so no page has to exist to name its Python
// type. The text must be kept in step with what to_py builds.
std::string py_annotation(std::type_identity<TraceEventPage>) { return "list[dict[str, Any]]"; }

std::span<const MethodDef> trace_read_methods() {
  // Each text opens with a signature and a "--" line, the form CPython reads a text signature
  // from. The defaults are thus written twice and must agree: limit=100 for list_trace_summaries
  // with its int_arg of 100, limit=1000 for the event page with its 1000. The parameters of each
  // lambda follow the order of its params list. The array is static because the returned span only
  // points at it.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "count_traces",
          "count_traces($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
          "Granular: count distinct trace_id matching filter.",
          params(str_arg("filter_json"), opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json,
             std::optional<std::string_view> caller) -> Result<std::int64_t, PyErrRecord> {
            auto filter = reads::trace_filter_from_json(filter_json);
            // The prefix differs from the "TraceFilter JSON decode: " of list_trace_summaries, so
            // sharing one helper between them would change the error text of one method.
            if (!filter) return fail(PyErrRecord::make(PyExc::ValueError, "TraceFilter decode: " + filter.error()));
            // The lambda is generic because the store's type depends on the engine's backend; its
            // body has to compile for each of them and give the same result type.
            auto n = engine::with_store<reads::Store>(e.backend(), [&](auto& s) {
              return s.count_traces(*federation::engine_directory(e), *filter, caller);
            });
            if (!n) return fail(read_failure_to_pyerr(std::move(n.error())));
            return *n;
          }),
      engine_method<kStorageCall>(
          "get_trace_summary",
          "get_trace_summary($self, trace_id, caller_occurrence_key_id=None)\n--\n\n"
          "Single-trace summary lookup. Returns the JSON-encoded `TraceSummary` over the events the caller may "
          "see, or `None` when it may see none.",
          params(str_arg("trace_id"), opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view trace_id,
             std::optional<std::string_view> caller) -> Result<std::optional<std::string>, PyErrRecord> {
            auto s = engine::with_store<reads::Store>(e.backend(), [&](auto& store) {
              return store.get_trace_summary(*federation::engine_directory(e), trace_id, caller);
            });
            if (!s) return fail(read_failure_to_pyerr(std::move(s.error())));
            // There are two layers here: the outer result says whether the read worked, the inner
            // optional whether it found anything the caller may see. An empty inner value is a
            // success and becomes None, so a hidden trace and an absent one look the same.
            if (!*s) return std::optional<std::string>{};
            return std::optional<std::string>(reads::trace_summary_to_json(**s));
          }),
      engine_method<kStorageCall>(
          "list_trace_summaries",
          "list_trace_summaries($self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None)\n"
          "--\n\n"
          "Trace summaries matching the filter, newest first, one keyset page per call (limit 1..10000).\n"
          "Returns a JSON string of `TraceListPage`.\n"
          "Pass its `next_cursor` back as `cursor_json` for the next page.",
          params(str_arg("filter_json"), opt_str_arg("cursor_json"), int_arg("limit", std::int64_t{100}),
                 opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit, std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            auto filter = reads::trace_filter_from_json(filter_json);
            if (!filter)
              return fail(PyErrRecord::make(PyExc::ValueError, "TraceFilter JSON decode: " + filter.error()));
            // Stays empty when no cursor_json was given, which asks for the first page. The filter
            // is decoded before the cursor, so when both are malformed the filter's error is the
            // one reported.
            std::optional<PageCursor> cursor;
            if (cursor_json) {
              auto c = reads::trace_cursor_from_json(*cursor_json);
              if (!c) return fail(PyErrRecord::make(PyExc::ValueError, "TraceCursor JSON decode: " + c.error()));
              cursor = std::move(*c);
            }
            auto page = engine::with_store<reads::Store>(e.backend(), [&](auto& s) {
              return s.list_trace_summaries(*federation::engine_directory(e), *filter, cursor, limit, caller);
            });
            if (!page) return fail(read_failure_to_pyerr(std::move(page.error())));
            return reads::trace_list_page_to_json(*page);
          }),
      engine_method<kStorageCall>(
          "get_trace_detail",
          "get_trace_detail($self, trace_id, caller_occurrence_key_id=None)\n--\n\n"
          "Full trace reconstruction. Returns JSON-encoded `TraceDetail`\n"
          "or `None`. Drives `/repository/traces/{trace_id}`. Summary, components, envelope and LLM calls "
          "come only from the events the caller may see.",
          params(str_arg("trace_id"), opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view trace_id,
             std::optional<std::string_view> caller) -> Result<std::optional<std::string>, PyErrRecord> {
            auto d = engine::with_store<reads::Store>(e.backend(), [&](auto& s) {
              return s.get_trace_detail(*federation::engine_directory(e), trace_id, caller);
            });
            if (!d) return fail(read_failure_to_pyerr(std::move(d.error())));
            // As in get_trace_summary, nothing visible is a success with an empty value, not an
            // error.
            if (!*d) return std::optional<std::string>{};
            return std::optional<std::string>(reads::trace_detail_to_json(**d));
          }),
      engine_method<kStorageCall>(
          "fetch_trace_events_page",
          "fetch_trace_events_page($self, after_event_id=0, limit=1000, agent_id_hash=None)\n--\n\n"
          "Page-cursor read primitive over the stored trace events, for analytical streaming by consumers in "
          "other processes.\n\n"
          "Returns the rows whose `event_id` is above `after_event_id`, in ascending `event_id` order, at most "
          "`limit` of them, optionally only those of one `agent_id_hash`, as a list of dictionaries, each with "
          "an explicit `event_id` for cursor extraction. Start with `after_event_id=0`, pass the largest "
          "`event_id` of each page as the next `after_event_id`, and stop when a page comes back empty.\n\n"
          "This read takes no caller key and applies no caller scope: every stored row is visible to it, "
          "whatever its cohort. A negative `limit` raises ValueError.",
          params(int_arg("after_event_id", std::int64_t{0}), int_arg("limit", std::int64_t{1000}),
                 opt_str_arg("agent_id_hash")),
          [](engine::Engine& e, std::int64_t after_event_id, std::int64_t limit,
             std::optional<std::string_view> agent_id_hash) -> Result<TraceEventPage, PyErrRecord> {
            // SQLite would read a negative LIMIT as "no limit", PostgreSQL refuses it: refuse it here
            // for both.
            if (limit < 0)
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            "limit must not be negative, got " + std::to_string(limit)));
            // PostgreSQL text cannot hold U+0000, so such a hash is refused before the store is
            // reached and both backends answer alike. Without an agent_id_hash the test is skipped
            // and the page covers all agents.
            if (agent_id_hash && text_contains_nul(*agent_id_hash))
              return fail(PyErrRecord::make(PyExc::ValueError, "agent_id_hash must not contain U+0000"));
            // No directory and no caller are passed, unlike in the other reads, since this one
            // applies no scope. The bound is exclusive: after a page whose largest event_id is
            // 1000, passing 1000 continues with the first higher id, so gaps in the ids do no
            // harm.
            auto rows = engine::with_store<reads::Store>(e.backend(), [&](auto& s) {
              return s.fetch_trace_events_page(after_event_id, limit, agent_id_hash);
            });
            if (!rows) return fail(PyErrRecord::make(PyExc::RuntimeError, rows.error().display()));
            // The wrapper type is what leads the result conversion to to_py: a bare vector of rows
            // would bring in only the namespaces std and quarn::reads for the lookup, not
            // quarn::ffi. The rows are moved, and no Python object is made in this lambda.
            return TraceEventPage{std::move(*rows)};
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"reads", "trace reads", trace_read_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method and argument names are plain strings that must match those in trace_read_methods, so
// a rename has to be made in both places. count_traces lists no returned shape because it gives a
// bare integer, and fetch_trace_events_page has no entry because it takes no JSON and returns
// dictionaries.
void reads_shapes(MethodShapes& s) {
  s.takes<reads::TraceFilter>("count_traces", "filter_json")
      .returns<reads::TraceSummary>("get_trace_summary")
      .takes<reads::TraceFilter>("list_trace_summaries", "filter_json")
      .takes<reads::shapes::TraceCursor>("list_trace_summaries", "cursor_json")
      .returns<reads::shapes::TraceListPage>("list_trace_summaries")
      .returns<reads::TraceDetail>("get_trace_detail");
}
}  // namespace
// Carries the same "reads" name as kRegistered above; keep the two equal when renaming.
const EngineShapeTables kShapes{"reads", reads_shapes};

}  // namespace quarn::ffi
