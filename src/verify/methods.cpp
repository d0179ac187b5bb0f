// Engine methods of canonical forms and signature verification. The pure ones keep the interpreter
// lock for the whole call; the ones that read the key directory release it around the read and the
// signature checks, so that no thread waits for the backend while it holds the interpreter.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ffi/engine_object.hpp"
#include "ffi/json_shapes.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/canonical_validation.hpp"
#include "quarn/verify/directory.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/trace.hpp"
#include "quarn/verify/trace_signed_bytes.hpp"
#include "store/common/session.hpp"
#include "federation/records/attestation.hpp"
#include "federation/records/key_record.hpp"
#include "federation/records/revocation.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "util/log.hpp"
#include "verify/trace_shapes.hpp"
#include "witness/store.hpp"

namespace quarn::ffi {
namespace {

// Parses the envelope argument of the canonical-form methods; a decode failure becomes a
// ValueError with one shared prefix, so those methods report bad JSON alike.
Result<json::Value, PyErrRecord> read_envelope(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(PyErrRecord::make(PyExc::ValueError, "envelope JSON decode: " + v.error().message()));
  // v is a named object, so without the move the whole parsed tree would be copied into the
  // result.
  return std::move(*v);
}

// Views the same bytes as characters without copying, so the result must not outlive the buffer
// behind b.
std::string_view as_text(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The result dictionary shared by every hybrid verification method.
PyValue hybrid_outcome_dict(const verify::HybridOutcome& r) {
  PyValue out = PyValue::dict();
  out.set("outcome", PyValue::str(std::string(r.text())));
  // The key row_age_seconds is set in both branches, so Python callers can index it without
  // testing for it; it carries a number for the Ed25519HybridPending kind and None for other
  // outcomes.
  if (r.kind == verify::HybridOutcome::Kind::Ed25519HybridPending) {
    out.set("row_age_seconds", PyValue::real(r.row_age.as_secs_f64()));
  } else {
    out.set("row_age_seconds", PyValue::none());
  }
  return out;
}

// A verification failure: the detail goes to the log, Python sees only a stable kind token.
PyErrRecord directory_rejection(const verify::HybridVerifyError& err) {
  const std::string display = err.display();
  log::warn(log::kBinding, "verify_hybrid_via_directory rejected", {{"error", display}, {"kind", err.token()}});
  // The unknown-key case is recognised by its text, and this match wins over err.token().
  // Rewording that error so that the token no longer appears in it would change what Python
  // receives.
  if (display.find("verify_unknown_key") != std::string::npos) {
    return PyErrRecord::make(PyExc::ValueError, "verify_unknown_key");
  }
  return PyErrRecord::make(PyExc::ValueError, std::string(err.token()));
}

// The signature members every signed federation record carries.
struct RecordSignature {
  // Owned copies, so that one struct serves both the caller's string arguments and the members of
  // a decoded record; pqc is empty when there is no post-quantum signature.
  std::string key_id;
  std::string classical;
  std::optional<std::string> pqc;
};

// The shared step of the directory methods, run with the interpreter lock released. `message` is
// either raw canonical bytes (verify_hybrid_via_directory) or the record's envelope, which is
// accepted over either canonical form its signer may have used.
Result<PyValue, PyErrRecord> verify_via_directory(const engine::Engine& e, std::variant<BytesView, const json::Value*> message,
                                                  const RecordSignature& sig, std::string_view policy_text,
                                                  std::optional<double> window, std::optional<double> row_age_secs) {
  // The policy is parsed before the key lookup is built, so a bad policy text costs no directory
  // read. Its message goes to Python whole and is not logged here, unlike a verification failure.
  auto policy = verify::parse_hybrid_policy(policy_text, window);
  if (!policy) return fail(PyErrRecord::make(PyExc::ValueError, std::move(policy.error())));
  // A negative, NaN or infinite age (or one beyond any duration) means "age unknown".
  std::optional<verify::Duration> row_age;
  if (row_age_secs) row_age = verify::Duration::from_secs_f64(*row_age_secs);
  const verify::KeyLookup lookup = ingest::current_key_lookup(e.backend());
  // pq only points into sig.pqc, so sig has to stay alive until the verification call has
  // returned.
  std::optional<std::string_view> pq;
  if (sig.pqc) pq = *sig.pqc;
  const json::Timestamp now = store::now_utc_precise();
  // The alternative held by message picks the check: a BytesView is verified as raw bytes, a
  // json::Value pointer as a record envelope. The pointer is dereferenced without a test, so
  // callers must pass the address of a live value. Both calls get the same lookup, policy, row age
  // and clock reading.
  auto r = std::holds_alternative<BytesView>(message)
               ? verify::verify_hybrid_via_directory(lookup, std::get<BytesView>(message), sig.key_id, sig.classical,
                                                     pq, *policy, row_age, now)
               : verify::verify_record_via_directory(lookup, *std::get<const json::Value*>(message), sig.key_id,
                                                     sig.classical, pq, *policy, row_age, now);
  if (!r) return fail(directory_rejection(r.error()));
  return hybrid_outcome_dict(*r);
}

// Shared path of the signed-record methods: read decodes the text, pick names the envelope and the
// record inside the decoded object, and the record's scrub_ members become the signature to check
// over that envelope. The type name in what opens the decode message, as in "SignedRevocation JSON
// decode: ". When both the record and the policy are malformed, the error is about the record,
// which is decoded first.
template <class Signed, class Read, class Pick>
Result<PyValue, PyErrRecord> verify_signed_record(const engine::Engine& e, std::string_view text, const char* what,
                                                  Read read, Pick pick, std::string_view policy,
                                                  std::optional<double> window, std::optional<double> row_age) {
  auto signed_record = read(text);
  if (!signed_record) {
    return fail(PyErrRecord::make(PyExc::ValueError,
                                  std::string(what) + " JSON decode: " + signed_record.error().message()));
  }
  // pick returns a pair of references by value. Binding it to a const reference keeps the pair
  // alive to the end of the function, and what it refers to lives in signed_record, which must
  // therefore stay in scope until verify_via_directory returns.
  const auto& record = pick(*signed_record);
  const json::Value& envelope = record.first;
  const auto& r = record.second;
  RecordSignature sig{r.scrub_key_id, r.scrub_signature_classical, r.scrub_signature_pqc};
  return verify_via_directory(e, &envelope, sig, policy, window, row_age);
}

// Logs the detail and gives Python the token alone, as directory_rejection does, but takes the
// token straight from the error with no search of its text.
PyErrRecord trace_rejection(const verify::TraceVerifyError& err) {
  log::warn(log::kBinding, "verify_trace rejected", {{"error", err.display()}, {"kind", err.token()}});
  return PyErrRecord::make(PyExc::ValueError, std::string(err.token()));
}

}  // namespace

// Builds the table once, on the first call, as a function-local static, so the returned span stays
// valid after the return. In each entry the signature that opens the doc string, the params list
// and the lambda's parameters after the engine must agree in order and number; opt_ arguments show
// =None there, nullable_str_arg ones have no default. kLocalCall entries leave the engine
// parameter unnamed because they never use it.
std::span<const MethodDef> verify_methods() {
  static const MethodDef k[] = {
      engine_method<kLocalCall>(
          "canonicalize_envelope_for_signing",
          "canonicalize_envelope_for_signing($self, envelope_json)\n--\n\n"
          "The canonical JSON bytes of an envelope without its top-level signature members.",
          params(str_arg("envelope_json")),
          [](engine::Engine&, std::string_view envelope_json) -> Result<OwnedBytes, PyErrRecord> {
            auto v = read_envelope(envelope_json);
            if (!v) return fail(std::move(v.error()));
            return OwnedBytes{verify::canonicalize_envelope_for_signing(*v)};
          }),
      engine_method<kLocalCall>(
          "body_sha256",
          "body_sha256($self, body_bytes)\n--\n\nThe 32-byte SHA-256 digest of the bytes exactly as given.",
          params(bytes_arg("body_bytes")),
          [](engine::Engine&, BytesView body) {
            const auto d = verify::body_sha256(as_text(body));
            // The digest's raw bytes are copied into an owning string, not written as hex, because
            // d is gone once the lambda returns.
            return OwnedBytes{std::string(reinterpret_cast<const char*>(d.data()), d.size())};
          }),
      engine_method<kLocalCall>(
          "validate_envelope_canonical_form",
          "validate_envelope_canonical_form($self, envelope_json, now_iso=None)\n--\n\n"
          "Check an envelope's timestamps, hex texts and signed_at skew; raise ValueError on the first violation.",
          params(str_arg("envelope_json"), opt_str_arg("now_iso")),
          [](engine::Engine&, std::string_view envelope_json,
             std::optional<std::string_view> now_iso) -> Result<void, PyErrRecord> {
            auto v = read_envelope(envelope_json);
            if (!v) return fail(std::move(v.error()));
            json::Timestamp now;
            if (now_iso) {
              // now_iso replaces the clock, which lets a caller repeat a check against a fixed
              // instant. Unreadable text is an error, not a reason to fall back on the current
              // time.
              auto t = json::parse_rfc3339(*now_iso);
              if (!t) {
                return fail(PyErrRecord::make(PyExc::ValueError,
                                              "validate_envelope_canonical_form now_iso parse: " + t.error()));
              }
              now = *t;
            } else {
              now = store::now_utc_precise();
            }
            // A value here is a violation, and an empty result means the envelope passed. Both
            // sources of now are cut to microseconds at this one point, so .123456789 is compared
            // as .123456.
            if (auto bad = verify::check_canonical_form(*v, now.truncated_to_micros())) {
              // Unlike the signature methods, this one gives Python the detail after the token and
              // logs nothing.
              return fail(PyErrRecord::make(PyExc::ValueError, std::string(bad->token()) + ": " + bad->display()));
            }
            return {};
          }),
      engine_method<kLocalCall>(
          "verify_hybrid",
          "verify_hybrid($self, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, ed25519_pubkey_b64, "
          "ml_dsa_65_pubkey_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None)\n--\n\n"
          "Verify a hybrid (or hybrid-pending) signature under a policy; returns {outcome, row_age_seconds}.",
          params(bytes_arg("canonical_bytes"), str_arg("ed25519_sig_b64"), nullable_str_arg("ml_dsa_65_sig_b64"),
                 str_arg("ed25519_pubkey_b64"), nullable_str_arg("ml_dsa_65_pubkey_b64"), str_arg("policy"),
                 opt_float_arg("soft_freshness_window_seconds"), opt_float_arg("row_age_seconds")),
          [](engine::Engine&, BytesView message, std::string_view ed_sig, std::optional<std::string_view> pq_sig,
             std::string_view ed_pub, std::optional<std::string_view> pq_pub, std::string_view policy_text,
             std::optional<double> window, std::optional<double> row_age_secs) -> Result<PyValue, PyErrRecord> {
            auto policy = verify::parse_hybrid_policy(policy_text, window);
            if (!policy) return fail(PyErrRecord::make(PyExc::ValueError, std::move(policy.error())));
            // A negative, NaN or infinite age (or one beyond any duration) means "age unknown".
            std::optional<verify::Duration> row_age;
            if (row_age_secs) row_age = verify::Duration::from_secs_f64(*row_age_secs);
            // Both public keys come from the arguments, so this call needs neither the directory
            // nor a clock reading; the age of the row is whatever the caller stated.
            auto r = verify::verify_hybrid(message, ed_sig, pq_sig, ed_pub, pq_pub, *policy, row_age);
            if (!r) {
              log::warn(log::kBinding, "verify_hybrid rejected",
                        {{"error", r.error().display()}, {"kind", r.error().token()}});
              return fail(PyErrRecord::make(PyExc::ValueError, std::string(r.error().token())));
            }
            return hybrid_outcome_dict(*r);
          }),
      engine_method<kStorageCall>(
          "verify_hybrid_via_directory",
          "verify_hybrid_via_directory($self, canonical_bytes, signature_key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, "
          "policy, soft_freshness_window_seconds=None, row_age_seconds=None)\n--\n\n"
          "Verify a hybrid signature with the signer's keys from the federation key directory.",
          params(bytes_arg("canonical_bytes"), key_id_arg("signature_key_id"), str_arg("ed25519_sig_b64"),
                 nullable_str_arg("ml_dsa_65_sig_b64"), str_arg("policy"), opt_float_arg("soft_freshness_window_seconds"),
                 opt_float_arg("row_age_seconds")),
          [](engine::Engine& e, BytesView message, std::string_view key_id, std::string_view ed_sig,
             std::optional<std::string_view> pq_sig, std::string_view policy, std::optional<double> window,
             std::optional<double> row_age) -> Result<PyValue, PyErrRecord> {
            // The arguments are views, so they are copied into the owning RecordSignature; the
            // third member starts empty and is filled only if a second signature was passed.
            RecordSignature sig{std::string(key_id), std::string(ed_sig), std::nullopt};
            if (pq_sig) sig.pqc = std::string(*pq_sig);
            // message goes in as a BytesView, which selects the raw-bytes branch: no canonical
            // form is derived from it here.
            return verify_via_directory(e, message, sig, policy, window, row_age);
          }),
      engine_method<kStorageCall>(
          "verify_signed_key_record",
          "verify_signed_key_record($self, signed_key_record_json, policy, soft_freshness_window_seconds=None, "
          "row_age_seconds=None)\n--\n\n"
          "Verify the scrub signature of a signed key registration with the directory's key for its scrub_key_id.",
          params(str_arg("signed_key_record_json"), str_arg("policy"), opt_float_arg("soft_freshness_window_seconds"),
                 opt_float_arg("row_age_seconds")),
          [](engine::Engine& e, std::string_view text, std::string_view policy, std::optional<double> window,
             std::optional<double> row_age) -> Result<PyValue, PyErrRecord> {
            return verify_signed_record<federation::SignedKeyRecord>(
                e, text, "SignedKeyRecord", federation::signed_key_record_from_json,
                [](const federation::SignedKeyRecord& s) {
                  // The pair type is spelled out with reference members; std::make_pair would copy
                  // the envelope and the record. Both references point into s, which
                  // verify_signed_record owns.
                  return std::pair<const json::Value&, const federation::KeyRecord&>(s.record.registration_envelope,
                                                                                     s.record);
                },
                policy, window, row_age);
          }),
      engine_method<kStorageCall>(
          "verify_signed_attestation",
          "verify_signed_attestation($self, signed_attestation_json, policy, soft_freshness_window_seconds=None, "
          "row_age_seconds=None)\n--\n\n"
          "Verify the scrub signature of a signed attestation with the directory's key for its scrub_key_id.",
          params(str_arg("signed_attestation_json"), str_arg("policy"), opt_float_arg("soft_freshness_window_seconds"),
                 opt_float_arg("row_age_seconds")),
          [](engine::Engine& e, std::string_view text, std::string_view policy, std::optional<double> window,
             std::optional<double> row_age) -> Result<PyValue, PyErrRecord> {
            return verify_signed_record<federation::SignedAttestation>(
                e, text, "SignedAttestation", federation::signed_attestation_from_json,
                [](const federation::SignedAttestation& s) {
                  // Envelope first, record second: verify_signed_record reads the pair by
                  // position.
                  return std::pair<const json::Value&, const federation::Attestation&>(
                      s.attestation.attestation_envelope, s.attestation);
                },
                policy, window, row_age);
          }),
      engine_method<kStorageCall>(
          "verify_signed_revocation",
          "verify_signed_revocation($self, signed_revocation_json, policy, soft_freshness_window_seconds=None, "
          "row_age_seconds=None)\n--\n\n"
          "Verify the scrub signature of a signed revocation with the directory's key for its scrub_key_id.",
          params(str_arg("signed_revocation_json"), str_arg("policy"), opt_float_arg("soft_freshness_window_seconds"),
                 opt_float_arg("row_age_seconds")),
          [](engine::Engine& e, std::string_view text, std::string_view policy, std::optional<double> window,
             std::optional<double> row_age) -> Result<PyValue, PyErrRecord> {
            return verify_signed_record<federation::SignedRevocation>(
                e, text, "SignedRevocation", federation::signed_revocation_from_json,
                [](const federation::SignedRevocation& s) {
                  return std::pair<const json::Value&, const federation::Revocation&>(s.revocation.revocation_envelope,
                                                                                      s.revocation);
                },
                policy, window, row_age);
          }),
      engine_method<kStorageCall>(
          "verify_trace",
          "verify_trace($self, complete_trace_json)\n--\n\n"
          "Verify a signed trace against the Ed25519 key registered for its signature_key_id; stores nothing.",
          params(str_arg("complete_trace_json")),
          [](engine::Engine& e, std::string_view text) -> Result<PyValue, PyErrRecord> {
            // Text that does not decode is answered with the parser's message and no log entry
            // here; failures after this point go through trace_rejection.
            auto trace = verify::deserialize_complete_trace(text);
            if (!trace) {
              return fail(PyErrRecord::make(PyExc::ValueError, "CompleteTrace JSON decode: " + trace.error().message()));
            }
            // The key ingest would check the trace against: current, not revoked.
            auto key = ingest::lookup_signing_key(e.backend(), trace->signature_key_id);
            // key has two layers: the outer one holds an error when the lookup itself failed, the
            // inner one is empty when the lookup worked but found no usable key. The first is
            // reported as an invalid signature with the lookup's text passed in, the second as an
            // unknown key.
            if (!key) {
              return fail(trace_rejection(
                  verify::TraceVerifyError::invalid_signature("key lookup failed: " + key.error().display())));
            }
            if (!*key) return fail(trace_rejection(verify::TraceVerifyError::unknown_key(trace->signature_key_id)));
            if (auto ok = verify::verify_trace_signature_as_ingested(*trace, (*key)->ed25519); !ok) {
              return fail(trace_rejection(ok.error()));
            }
            // Reached only after the signature check has passed: each failure has already returned
            // an error, so verified is never false.
            PyValue out = PyValue::dict();
            out.set("verified", PyValue::boolean(true));
            out.set("schema_version", PyValue::str(trace->trace_schema_version));
            return out;
          }),
      engine_method<kLocalCall>(
          "canonicalize_envelope",
          "canonicalize_envelope($self, envelope_json)\n--\n\nThe RFC 8785 (JCS) bytes of the envelope, nothing removed.",
          params(str_arg("envelope_json")),
          [](engine::Engine&, std::string_view envelope_json) -> Result<OwnedBytes, PyErrRecord> {
            auto v = read_envelope(envelope_json);
            if (!v) return fail(std::move(v.error()));
            // Works on the whole parsed value, signature members included. A failure here is a
            // RuntimeError, which sets it apart from the ValueError for unreadable JSON.
            auto bytes = verify::jcs_canonicalize(*v);
            if (!bytes) {
              return fail(PyErrRecord::make(
                  PyExc::RuntimeError, "canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): " +
                                           bytes.error().display()));
            }
            return OwnedBytes{std::move(*bytes)};
          }),
  };
  return k;
}

// Hands over the function, not its span; the table itself is built by whichever call to
// verify_methods comes first.
const EngineMethodTables kRegistered{"verify", "canonical forms and signature verification", verify_methods};

// The JSON its methods take, for the method reference (ffi/json_shapes.hpp).
namespace {
// Method and argument names here repeat those in verify_methods as plain strings, which the
// compiler does not compare, so a rename has to be made in both. body_sha256, verify_hybrid and
// verify_hybrid_via_directory have no entry because they take no JSON text.
void verify_shapes(MethodShapes& s) {
  s.takes<verify::CompleteTrace>("verify_trace", "complete_trace_json")
      .takes<json::Value>("canonicalize_envelope", "envelope_json")
      .takes<json::Value>("canonicalize_envelope_for_signing", "envelope_json")
      .takes<json::Value>("validate_envelope_canonical_form", "envelope_json")
      .takes<federation::SignedKeyRecord>("verify_signed_key_record", "signed_key_record_json")
      .takes<federation::SignedAttestation>("verify_signed_attestation", "signed_attestation_json")
      .takes<federation::SignedRevocation>("verify_signed_revocation", "signed_revocation_json");
}
}  // namespace
const EngineShapeTables kShapes{"verify", verify_shapes};

}  // namespace quarn::ffi
