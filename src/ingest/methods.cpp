// The Engine method of trace ingest. The body is read in place (a bytes object cannot change),
// the interpreter lock is released for the whole pipeline, and a failed ingest is raised as
// ValueError (the batch is at fault) or RuntimeError (the store or the signer is) carrying the
// failure's kind token.
#include <string_view>
#include <vector>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "ffi/typed_dict.hpp"
#include "federation/directory/directory.hpp"
#include "ingest/batch_shapes.hpp"
#include "ingest/pipeline.hpp"
#include "ingest/wire/batch.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/trace_verify.hpp"
#include "scrub/scrubber.hpp"
#include "signing/engine_signing.hpp"

namespace quarn::ffi {
namespace {

// Stands in when the engine has no scrubber, so ingest_batch can call its scrubber
// unconditionally. It lives at namespace scope because the ingest context is given a reference,
// not a scrubber of its own.
const scrub::NullScrubber kNullScrubber;

// The six counts of an ingest run, as the caller's dict (a TypedDict in the typing stubs).
constexpr DictShape<6> kBatchSummary{"BatchSummary",
                                     {{{"envelopes_processed", "int"},
                                       {"trace_events_inserted", "int"},
                                       {"trace_events_conflicted", "int"},
                                       {"trace_llm_calls_inserted", "int"},
                                       {"scrubbed_fields", "int"},
                                       {"signatures_verified", "int"}}}};

// The values are positional and must follow the key order of kBatchSummary. All six are plain
// integers, so two swapped lines would still compile and report counts under the wrong names.
// After a successful run with full verification signatures_verified equals envelopes_processed;
// with pre_verified=True it stays 0, so a batch of 3 events reports 3 and 3, or 3 and 0.
ShapedDict<kBatchSummary> summary_dict(const ingest::BatchSummary& s) {
  return shaped_dict<kBatchSummary>(
      PyValue::uinteger(s.envelopes_processed), PyValue::uinteger(s.trace_events_inserted),
      PyValue::uinteger(s.trace_events_conflicted), PyValue::uinteger(s.trace_llm_calls_inserted),
      PyValue::uinteger(s.scrubbed_fields), PyValue::uinteger(s.signatures_verified));
}

// A view, not a copy: the string must outlive the result and stay unmodified while it is in use.
crypto::ByteView bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both canonical shapes a trace may have been signed over, for comparison with a reference
// canonicalisation of the caller's own (described as TraceCanonicalForms, ingest/batch_shapes.hpp).
PyValue canonical_shapes(const verify::CompleteTrace& t) {
  // Held in a local because bytes_of views its strings below. Both forms are computed without
  // looking at the trace's schema version. The names differ between the two sides: the "9field"
  // keys take the 2_7_0 members and the "2field" keys the legacy ones.
  const verify::TraceContentHashes h = verify::trace_content_hashes(t);
  PyValue out = PyValue::dict();
  // The nine keys are spelled by hand here and again in the description of TraceCanonicalForms,
  // and the compiler does not compare them. A key added, renamed or dropped has to change in both
  // places.
  out.set("trace_id", PyValue::str(t.trace_id));
  out.set("signature_key_id", PyValue::str(t.signature_key_id));
  out.set("signature", PyValue::str(t.signature));
  out.set("canonical_9field_sha256", PyValue::str(h.sha256_2_7_0));
  out.set("canonical_9field_b64", PyValue::str(crypto::base64_encode(bytes_of(h.bytes_2_7_0))));
  // Counts the canonical bytes themselves, not their Base64 text: 10 bytes are reported as 10
  // although their padded Base64 is 16 characters long.
  out.set("canonical_9field_bytes_len", PyValue::uinteger(h.bytes_2_7_0.size()));
  out.set("canonical_2field_sha256", PyValue::str(h.sha256_legacy));
  out.set("canonical_2field_b64", PyValue::str(crypto::base64_encode(bytes_of(h.bytes_legacy))));
  out.set("canonical_2field_bytes_len", PyValue::uinteger(h.bytes_legacy.size()));
  return out;
}

}  // namespace

std::span<const MethodDef> ingest_methods() {
  // Static, because the returned span only points at the table and callers read it after this
  // function has returned.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "receive_and_dizoziz",
          "receive_and_dizoziz($self, body, pre_verified=False)\n--\n\n"
          "Ingest one batch of signed traces (the JSON body as bytes) and return the six counts of the run.\n\n"
          "Raises ValueError when the batch is at fault and RuntimeError when the store or the signer is; the "
          "HTTP service in front of the module answers the first with a 4xx status and the second with a 5xx "
          "status. The exception's first argument is the failure's kind token.\n\n"
          "pre_verified=True skips signature verification and marks the rows as verified upstream; pass it only "
          "from a relay that already holds a verification outcome for this batch, never for direct input.",
          params(bytes_arg("body"), bool_arg("pre_verified", false)),
          [](engine::Engine& e, BytesView body,
             bool pre_verified) -> Result<ShapedDict<kBatchSummary>, errors::IngestError> {
            // The handle stays in a local until ingest_batch has returned, since the context below
            // is given the signer it points to.
            const auto signer = signing::signer_for_key_id(e, e.signing_key_id());
            const scrub::Scrubber& scrubber = e.scrubber() ? *e.scrubber() : kNullScrubber;
            // One key id plays three parts in the run: it selects the signer above, is stamped on
            // each row as scrub_key_id, and is the writer key whose family and community
            // memberships WriteScopeGate checks. Scope admission therefore depends on this
            // engine's signing key, not on the keys that signed the traces.
            ingest::IngestContext ctx{e.backend(), federation::engine_directory(e), scrubber, *signer, e.signing_key_id()};
            // The body is viewed in place, without a copy. The mode decides only whether the
            // signature loop runs and how rows are marked; parsing, scrubbing, scrub signing and
            // the cohort scope check happen either way.
            auto summary = ingest::ingest_batch(
                ctx, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                pre_verified ? ingest::VerifyMode::TrustPreVerified : ingest::VerifyMode::Full);
            if (!summary) return fail(std::move(summary.error()));
            return summary_dict(*summary);
          }),
  };
  return k;
}

// Receives the function rather than its table, so the table can be built when ingest_methods is
// first called instead of depending on the initialisation order of globals.
const EngineMethodTables kRegistered{"ingest", "trace ingest", ingest_methods};

// What its methods read and give, for the method reference (ffi/json_shapes.hpp): the body is the
// UTF-8 JSON text of a BatchEnvelope, the answers a dict of the six counts and a list of the
// canonical forms of each trace. The notes say what the signatures cover and which keys are read,
// which the docstrings leave out.
namespace {

// The promise that nothing is stored before every trace is verified rests on the order inside
// ingest_batch: its verification loop returns at the first failure, and the single insert comes
// after it. Moving the insert or verifying trace by trace between writes would make this text
// false. The quoted failure tokens are part of what callers match on, so they must change together
// with the errors.
constexpr std::string_view kReceiveNote =
    "With `pre_verified=False` (the default) every trace is verified before anything of the batch is stored, "
    "and the first trace that fails refuses the whole batch. Its `signature_key_id` is looked up among the "
    "federation keys, the ones `register_federation_key` and `register_self_federation_key` write (only a "
    "current one counts: its `valid_until` not passed, no revocation of it in force); a key that "
    "`register_public_key` wrote is not among them, and its traces are refused "
    "`ValueError('verify_unknown_key')`. Both signatures are required: `signature`, Ed25519 over the trace's "
    "signed bytes, and `signature_ml_dsa_65`, ML-DSA-65 over the signed bytes followed by the 64 bytes of that "
    "Ed25519 signature, under `pubkey_ml_dsa_65` (which must be the key the signer registered, when its key row "
    "has one). A trace without the ML-DSA-65 pair is refused `verify_hybrid_required`, one that fails any other "
    "check `verify_hybrid_failed`. What the signed bytes are is said under `CompleteTrace`; the README's "
    "\"Signing a trace batch\" builds, signs and ingests a batch.";

// Describes what canonical_shapes builds, so the key count, the key names and the statement that
// the trace's version is ignored must stay in step with that function.
constexpr std::string_view kDebugCanonicalizeNote =
    "The answer is a Python list with one dict per trace of the body, in body order, each with the nine keys of "
    "`TraceCanonicalForms`: the trace's `trace_id`, `signature_key_id` and `signature` (as received), then the "
    "SHA-256 (64 lower-case hex digits), the standard Base64 and the length of two byte strings, the \"2.7.0\" "
    "signed bytes (`canonical_9field_*`) and the \"2.7.legacy\" ones (`canonical_2field_*`). Both are given "
    "whatever the trace's own `trace_schema_version`, and they are what ingest verifies only for a \"2.7.0\" and "
    "a \"2.7.legacy\" trace (a trace without a version is \"2.7.legacy\"). A \"2.7.9\" or \"3.0.0\" trace is "
    "signed over other bytes (agent_id_hash in each component, the deployment_profile, RFC 8785 for \"3.0.0\": "
    "`CompleteTrace` says how), and one signed over this answer is refused `verify_hybrid_failed`. The body is "
    "read as ingest reads it; a body it refuses raises `ValueError` with the reader's text.";

// Attached to the type rather than to a method, because the notes of both methods send the reader
// to `CompleteTrace` for the signed bytes. A new schema version or a change in the signed members
// has to be reflected here, in kDebugCanonicalizeNote and in the envelope note of ingest_shapes.
// As an example of the two layers, 1000 signed bytes mean that the Ed25519 signature covers 1000
// bytes and the ML-DSA-65 signature 1064.
constexpr std::string_view kCompleteTraceNote =
    "What is signed: `signature` is the Ed25519 signature, in standard Base64, by the federation key registered "
    "as `signature_key_id`, over the trace's signed bytes; `signature_ml_dsa_65` is the ML-DSA-65 signature, in "
    "standard Base64, of those bytes followed by the 64 bytes of the Ed25519 signature, under the key in "
    "`pubkey_ml_dsa_65`. Ingest requires both (`verify_trace` checks the Ed25519 half alone, and also reads it "
    "in URL-safe Base64 with or without padding). The signed value depends on `trace_schema_version`: "
    "\"2.7.legacy\" (also a trace without the member) signs {components, trace_level}, with null and empty "
    "members pruned from each component, its data included; \"2.7.0\" signs the nine members agent_id_hash, "
    "completed_at, components (each with component_type, data, event_type and timestamp), started_at, task_id "
    "(null when absent), thought_id, trace_id, trace_level and trace_schema_version, the two times as their "
    "received text; \"2.7.9\" and \"3.0.0\" sign the same nine with agent_id_hash in each component (the "
    "trace's own unless the component has one), plus deployment_profile when present (its six members, "
    "deployment_region null when absent). The trace's own trace_level is signed, not its event's. \"2.7.legacy\", "
    "\"2.7.0\" and \"2.7.9\" are written as the system's canonical JSON (members in bytewise order, no white "
    "space, every character from U+007F up as a lower-case \\u escape, numbers as received: what "
    "`canonicalize_envelope_for_signing` writes), \"3.0.0\" as RFC 8785 (what `canonicalize_envelope` writes).";

// Ties shapes to methods by name: each method string and the argument name "body" must match the
// entries in ingest_methods and ingest_methods_canonical. Both methods take the same envelope type
// because both read the body through parse_batch_envelope.
void ingest_shapes(MethodShapes& s) {
  // The types named here describe the answers and are not the C++ return types:
  // receive_and_dizoziz returns a ShapedDict and debug_canonicalize a bare PyValue. A mismatch
  // between description and answer is therefore not a compile error.
  s.takes<ingest::wire_detail::WireEnvelope>("receive_and_dizoziz", "body")
      .returns<ingest::BatchSummary>("receive_and_dizoziz")
      .takes<ingest::wire_detail::WireEnvelope>("debug_canonicalize", "body")
      .returns<std::vector<ingest::shapes::TraceCanonicalForms>>("debug_canonicalize")
      .note<ingest::wire_detail::WireEnvelope>(
          "The body of one ingest call. Each event carries one signed `CompleteTrace`; the batch is refused as a "
          "whole when any part of it is (an unknown `trace_schema_version`, no event, component data nested "
          "deeper than 32, a \"2.7.9\" trace without `deployment_profile`, a `cohort_scope` outside \"self\", "
          "\"family\", \"community\", \"affiliations\", \"species\", \"biosphere\" and \"federation\").")
      .note<verify::CompleteTrace>(kCompleteTraceNote)
      .note<ingest::BatchSummary>(
          "The answer of receive_and_dizoziz, as a Python dict with these six keys (every count present).")
      .note<ingest::shapes::TraceCanonicalForms>(
          "One element of the answer of debug_canonicalize, a Python dict with these nine keys. \"9field\" is the "
          "\"2.7.0\" signed form of the trace and \"2field\" the \"2.7.legacy\" one, whatever the trace's own "
          "version.");
  // These two texts belong to methods and are keyed by method name, while the note<T> calls above
  // are keyed by type.
  s.notes("receive_and_dizoziz", kReceiveNote).notes("debug_canonicalize", kDebugCanonicalizeNote);
}
}  // namespace

// One shape table covers both methods, although they are registered through two separate method
// tables.
const EngineShapeTables kShapes{"ingest", ingest_shapes};

// The methods of this file that the README lists under "canonical forms and signature verification".
std::span<const MethodDef> ingest_methods_canonical() {
  static const MethodDef k[] = {
      engine_method<kLocalCall>(
          "debug_canonicalize",
          "debug_canonicalize($self, body)\n--\n\n"
          "For every trace of a batch body, both canonical shapes traces are signed over (nine-member and "
          "two-member), with their SHA-256 and the bytes in Base64. Verifies and stores nothing.",
          params(bytes_arg("body")),
          [](engine::Engine&, BytesView body) -> Result<PyValue, PyErrRecord> {
            // The same reader as ingest_batch uses, so a body refused here is refused there too.
            // No scrubber runs, and ingest also verifies before it scrubs, so the forms shown come
            // from the trace as received in both cases.
            auto parsed =
                ingest::parse_batch_envelope(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
            // The exception carries the reader's display text, unlike receive_and_dizoziz, whose
            // first argument is a kind token.
            if (!parsed) return fail(PyErrRecord::make(PyExc::ValueError, parsed.error().display()));
            PyValue out = PyValue::list();
            // One entry per event with no merging: two events carrying the same trace_id give two
            // dicts, so callers can match answers to events by position.
            for (const auto& event : parsed->events) out.push(canonical_shapes(event.trace));
            return out;
          }),
  };
  return k;
}

// A table of its own, because this method is listed under another heading than
// receive_and_dizoziz; its first string differs from that of kRegistered as well.
const EngineMethodTables kRegisteredCanonical{"ingest.canonical", "canonical forms and signature verification",
                                              ingest_methods_canonical};

}  // namespace quarn::ffi
