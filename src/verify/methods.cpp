// Engine methods of canonical forms and signature verification. None of them touches storage;
// they keep the interpreter lock for the whole call.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/engine_object.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/canonical_validation.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/jcs.hpp"
#include "util/log.hpp"

namespace quarn::ffi {
namespace {

Result<json::Value, PyErrRecord> read_envelope(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(PyErrRecord::make(PyExc::ValueError, "envelope JSON decode: " + v.error().message()));
  return std::move(*v);
}

std::string_view as_text(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A parameter that must be given but may be None.
Param<OptConv<StrConv>> nullable_str_arg(const char* n) { return {n, false, std::nullopt}; }

}  // namespace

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
              auto t = json::parse_rfc3339(*now_iso);
              if (!t) {
                return fail(PyErrRecord::make(PyExc::ValueError,
                                              "validate_envelope_canonical_form now_iso parse: " + t.error()));
              }
              now = *t;
            } else {
              now = json::Timestamp::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now()));
            }
            if (auto bad = verify::check_canonical_form(*v, now.truncated_to_micros())) {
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
            auto r = verify::verify_hybrid(message, ed_sig, pq_sig, ed_pub, pq_pub, *policy, row_age);
            if (!r) {
              log::warn(log::kBinding, "verify_hybrid rejected",
                        {{"error", r.error().display()}, {"kind", r.error().token()}});
              return fail(PyErrRecord::make(PyExc::ValueError, std::string(r.error().token())));
            }
            PyValue out = PyValue::dict();
            out.set("outcome", PyValue::str(std::string(r->text())));
            if (r->kind == verify::HybridOutcome::Kind::Ed25519HybridPending) {
              out.set("row_age_seconds", PyValue::real(r->row_age.as_secs_f64()));
            } else {
              out.set("row_age_seconds", PyValue::none());
            }
            return out;
          }),
      engine_method<kLocalCall>(
          "canonicalize_envelope",
          "canonicalize_envelope($self, envelope_json)\n--\n\nThe RFC 8785 (JCS) bytes of the envelope, nothing removed.",
          params(str_arg("envelope_json")),
          [](engine::Engine&, std::string_view envelope_json) -> Result<OwnedBytes, PyErrRecord> {
            auto v = read_envelope(envelope_json);
            if (!v) return fail(std::move(v.error()));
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

}  // namespace quarn::ffi
