// The Engine methods of the trace erasures. Their store failures are raised as RuntimeError with
// the StoreError's display text ("backend: ..."), not through a kind mapper; a text argument
// holding U+0000 is refused as ValueError before any storage work (a bound text would be cut at
// it and erase another agent's rows).
#include <array>

#include "erasure/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/record_rows.hpp"
#include "store/common/columns.hpp"

namespace quarn::erasure {

namespace {

using ffi::Field;
using ffi::FieldValue;

// The lambda's parameter names r and scratch are part of the macro's contract, because EXPR is
// pasted into its body and refers to them. Rows built with count leave scratch untouched, hence
// maybe_unused. A call such as stamp(r.deleted_at, scratch) still passes as one macro argument
// since its comma sits inside parentheses.
#define QUARN_FIELD(ROW, NAME, EXPR) \
  Field<ROW> { NAME, [](const ROW& r, [[maybe_unused]] std::string& scratch) -> FieldValue { return EXPR; } }

// The value goes out as a signed 64-bit integer, so a count keeps its value up to
// 9223372036854775807.
FieldValue count(std::uint64_t n) { return FieldValue::integer(static_cast<std::int64_t>(n)); }
// The text is written to the caller's scratch rather than to a local, so it outlives this
// function. Another stamp on the same scratch overwrites it, so use one field's value before
// producing the next.
FieldValue stamp(UtcTime t, std::string& scratch) {
  scratch = format_trace_ts(t);
  return FieldValue::str(scratch);
}

// The three federation counts stay 0 when include_federation_key is false or no key row matched.
// deleted_at is read after the transaction has succeeded.
const Field<TraceDeletionSummary> kDeletionFields[] = {
    QUARN_FIELD(TraceDeletionSummary, "trace_events_deleted", count(r.trace_events_deleted)),
    QUARN_FIELD(TraceDeletionSummary, "trace_llm_calls_deleted", count(r.trace_llm_calls_deleted)),
    QUARN_FIELD(TraceDeletionSummary, "federation_keys_deleted", count(r.federation_keys_deleted)),
    QUARN_FIELD(TraceDeletionSummary, "federation_attestations_deleted", count(r.federation_attestations_deleted)),
    QUARN_FIELD(TraceDeletionSummary, "federation_revocations_deleted", count(r.federation_revocations_deleted)),
    QUARN_FIELD(TraceDeletionSummary, "deleted_at", stamp(r.deleted_at, scratch)),
};

// erased_at is taken before the session opens, and the same instant is handed to the detection
// tombstones and the audit row, so the caller can match the result to both.
const Field<TraceErasureSummary> kErasureFields[] = {
    QUARN_FIELD(TraceErasureSummary, "trace_events", count(r.trace_events)),
    QUARN_FIELD(TraceErasureSummary, "trace_llm_calls", count(r.trace_llm_calls)),
    QUARN_FIELD(TraceErasureSummary, "detection_events_tombstoned", count(r.detection_events_tombstoned)),
    QUARN_FIELD(TraceErasureSummary, "erased_at", stamp(r.erased_at, scratch)),
};

#undef QUARN_FIELD

}  // namespace

// The unnamed pointer only selects the overload by record type and is never read, so null will do.
// The span refers to a namespace-scope array and needs no owner.
std::span<const Field<TraceDeletionSummary>> record_fields(const TraceDeletionSummary*) { return kDeletionFields; }
std::span<const Field<TraceErasureSummary>> record_fields(const TraceErasureSummary*) { return kErasureFields; }

}  // namespace quarn::erasure

namespace quarn::ffi {

namespace {

// An empty result means the text is accepted. Otherwise the record names the argument, as in
// "agent_id_hash must not contain U+0000".
std::optional<PyErrRecord> refuse_nul(std::string_view name, std::string_view text) {
  if (!text_contains_nul(text)) return std::nullopt;
  return PyErrRecord::make(PyExc::ValueError, std::string(name) + " must not contain U+0000");
}

}  // namespace

std::span<const MethodDef> erasure_methods() {
  // The array must be static because the returned span points into it. It is built once, on the
  // first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "delete_traces_for_agent",
          "delete_traces_for_agent($self, agent_id_hash, signature_key_id, include_federation_key=False)\n--\n\n"
          "Erases the traces one agent signed with one key: deletion is scoped to the pair (agent_id_hash, "
          "signing key id), the key id being the authorization scope of the request, so a request signed by one "
          "key erases only the traces signed by that key. Deletes the `quarnvorn.trace_events` rows where both "
          "match and the `quarnvorn.trace_llm_calls` rows they issued (and the calls left on a trace none of "
          "whose events remains). With include_federation_key true it also deletes the `federation_keys` row "
          "whose key_id is the signing key id, identity_type 'agent' and identity_ref the agent id hash, after "
          "its attestations and the revocations of it; a revocation the key issued keeps it referenced, so the "
          "call then fails and changes nothing. All deletes run in one transaction; a repeated call returns "
          "all-zero counts. Performs no authority check: the host verifies the erasure request and its "
          "signature before calling. Returns a dict of the counts and `deleted_at`.",
          params(str_arg("agent_id_hash"), key_id_arg("signature_key_id"), bool_arg("include_federation_key", false)),
          [](engine::Engine& e, std::string_view agent, std::string_view key,
             bool include_federation_key) -> Result<OptionalRecord<erasure::TraceDeletionSummary>, PyErrRecord> {
            if (auto refused = refuse_nul("agent_id_hash", agent)) return fail(std::move(*refused));
            if (auto refused = refuse_nul("signature_key_id", key)) return fail(std::move(*refused));
            // The lambda takes auto& because erasure::Store is passed as a template, so one body
            // serves whichever dialect's Store it is given.
            auto done = engine::with_store<erasure::Store>(e.backend(), [&](auto& s) {
              return s.delete_traces_for_agent(agent, key, include_federation_key);
            });
            if (!done) return fail(PyErrRecord::make(PyExc::RuntimeError, done.error().display()));
            // A call that matched nothing still returns a filled record, with zero counts and a
            // deleted_at, not an empty one.
            return OptionalRecord<erasure::TraceDeletionSummary>{std::move(*done)};
          }),
      engine_method<kStorageCall>(
          "delete_traces_for_agent_id_hash",
          "delete_traces_for_agent_id_hash($self, agent_id_hash)\n--\n\n"
          "Erases all of an agent's traces, whatever key signed them: in one atomic transaction it hard-deletes "
          "the agent's `trace_events` rows and the `trace_llm_calls` rows they issued, tombstones the derived "
          "`detection_events` of its traces (their personal linkage set to NULL and `erased_at` stamped; a "
          "trace id another agent still holds keeps its rows) and writes a hard-case audit row of kind "
          "\"trace_erasure\". A second call returns all-zero counts; an agent with no traces is not an error. "
          "Performs no authority check: the host owns the authority and signature checks of the request. "
          "Returns a dict of the counts and `erased_at`.",
          params(str_arg("agent_id_hash")),
          [](engine::Engine& e,
             std::string_view agent) -> Result<OptionalRecord<erasure::TraceErasureSummary>, PyErrRecord> {
            if (auto refused = refuse_nul("agent_id_hash", agent)) return fail(std::move(*refused));
            // The audit row is written when any of the three counts is nonzero, so 0 events, 0
            // calls and 1 tombstoned detection still leave one, while a repeat that finds nothing
            // adds none. A failure of the random source is thrown before the session opens and so
            // bypasses the check on done below.
            auto done = engine::with_store<erasure::Store>(
                e.backend(), [&](auto& s) { return s.delete_traces_for_agent_id_hash(agent); });
            if (!done) return fail(PyErrRecord::make(PyExc::RuntimeError, done.error().display()));
            return OptionalRecord<erasure::TraceErasureSummary>{std::move(*done)};
          }),
  };
  return k;
}

// This takes the function erasure_methods itself, not the span it returns. As a const at namespace
// scope it has internal linkage, so other source files cannot refer to it by name.
const EngineMethodTables kRegistered{"erasure", "LLM-call reads, trace task listing and trace deletion",
                                     erasure_methods};

}  // namespace quarn::ffi
