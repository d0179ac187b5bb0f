// The Engine method of trace ingest. The body is read in place (a bytes object cannot change),
// the interpreter lock is released for the whole pipeline, and a failed ingest is raised as
// ValueError (the batch is at fault) or RuntimeError (the store or the signer is) carrying the
// failure's kind token.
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

const scrub::NullScrubber kNullScrubber;

// The six counts of an ingest run, as the caller's dict (a TypedDict in the typing stubs).
constexpr DictShape<6> kBatchSummary{"BatchSummary",
                                     {{{"envelopes_processed", "int"},
                                       {"trace_events_inserted", "int"},
                                       {"trace_events_conflicted", "int"},
                                       {"trace_llm_calls_inserted", "int"},
                                       {"scrubbed_fields", "int"},
                                       {"signatures_verified", "int"}}}};

ShapedDict<kBatchSummary> summary_dict(const ingest::BatchSummary& s) {
  return shaped_dict<kBatchSummary>(
      PyValue::uinteger(s.envelopes_processed), PyValue::uinteger(s.trace_events_inserted),
      PyValue::uinteger(s.trace_events_conflicted), PyValue::uinteger(s.trace_llm_calls_inserted),
      PyValue::uinteger(s.scrubbed_fields), PyValue::uinteger(s.signatures_verified));
}

crypto::ByteView bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both canonical shapes a trace may have been signed over, for comparison with a reference
// canonicalisation of the caller's own.
PyValue canonical_shapes(const verify::CompleteTrace& t) {
  const verify::TraceContentHashes h = verify::trace_content_hashes(t);
  PyValue out = PyValue::dict();
  out.set("trace_id", PyValue::str(t.trace_id));
  out.set("signature_key_id", PyValue::str(t.signature_key_id));
  out.set("signature", PyValue::str(t.signature));
  out.set("canonical_9field_sha256", PyValue::str(h.sha256_2_7_0));
  out.set("canonical_9field_b64", PyValue::str(crypto::base64_encode(bytes_of(h.bytes_2_7_0))));
  out.set("canonical_9field_bytes_len", PyValue::uinteger(h.bytes_2_7_0.size()));
  out.set("canonical_2field_sha256", PyValue::str(h.sha256_legacy));
  out.set("canonical_2field_b64", PyValue::str(crypto::base64_encode(bytes_of(h.bytes_legacy))));
  out.set("canonical_2field_bytes_len", PyValue::uinteger(h.bytes_legacy.size()));
  return out;
}

}  // namespace

std::span<const MethodDef> ingest_methods() {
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
            const auto signer = signing::signer_for_key_id(e, e.signing_key_id());
            const scrub::Scrubber& scrubber = e.scrubber() ? *e.scrubber() : kNullScrubber;
            ingest::IngestContext ctx{e.backend(), federation::engine_directory(e), scrubber, *signer, e.signing_key_id()};
            auto summary = ingest::ingest_batch(
                ctx, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                pre_verified ? ingest::VerifyMode::TrustPreVerified : ingest::VerifyMode::Full);
            if (!summary) return fail(std::move(summary.error()));
            return summary_dict(*summary);
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"ingest", "trace ingest", ingest_methods};

// What its method reads and gives, for the method reference (ffi/json_shapes.hpp): the body is the
// UTF-8 JSON text of a BatchEnvelope, the answer a dict of the six counts.
namespace {
void ingest_shapes(MethodShapes& s) {
  s.takes<ingest::wire_detail::WireEnvelope>("receive_and_dizoziz", "body")
      .returns<ingest::BatchSummary>("receive_and_dizoziz")
      .note<ingest::wire_detail::WireEnvelope>(
          "The body of one ingest call. Each event carries one signed `CompleteTrace`; the batch is refused as a "
          "whole when any part of it is (an unknown `trace_schema_version`, no event, component data nested "
          "deeper than 32, a \"2.7.9\" trace without `deployment_profile`, a `cohort_scope` outside \"self\", "
          "\"family\", \"community\", \"affiliations\", \"species\", \"biosphere\" and \"federation\").")
      .note<verify::CompleteTrace>(
          "What is signed: `signature` is the Ed25519 signature, in Base64 (standard, or URL-safe with or "
          "without padding), by the key registered as `signature_key_id`, over the canonical JSON (members in "
          "bytewise order, no white space) of a value chosen by the trace's `trace_schema_version`. "
          "\"2.7.legacy\" signs {components, trace_level}, with null and empty members pruned from each component; "
          "\"2.7.0\" signs the nine members agent_id_hash, completed_at, components, started_at, task_id, "
          "thought_id, trace_id, trace_level and trace_schema_version, the two times as their received text; "
          "\"2.7.9\" and \"3.0.0\" sign the same nine with agent_id_hash in each component, plus "
          "deployment_profile when present.")
      .note<ingest::BatchSummary>(
          "The answer of receive_and_dizoziz, as a Python dict with these six keys (every count present).");
}
}  // namespace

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
            auto parsed =
                ingest::parse_batch_envelope(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
            if (!parsed) return fail(PyErrRecord::make(PyExc::ValueError, parsed.error().display()));
            PyValue out = PyValue::list();
            for (const auto& event : parsed->events) out.push(canonical_shapes(event.trace));
            return out;
          }),
  };
  return k;
}

const EngineMethodTables kRegisteredCanonical{"ingest.canonical", "canonical forms and signature verification",
                                              ingest_methods_canonical};

}  // namespace quarn::ffi
