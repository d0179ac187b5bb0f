// The check of one trace and the decoding of the signer's key; the key rows are read by the ingest
// store (ingest/store/store.hpp).
#include "ingest/verify/verify_at_ingest.hpp"

#include <limits>

#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/trace_verify.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quarn::ingest {
namespace {

using errors::IngestError;
using errors::StoreError;
using errors::VerifyError;
using verify::HybridOutcome;
using verify::HybridVerifyError;

// Only a first reservation for the canonical text; longer output grows the string as usual.
constexpr std::size_t kCanonicalBufferStart = 256;
// Bounds the ids listed in the unknown-key warning; the count logged beside them is not bounded by
// it.
constexpr std::uint32_t kUnknownKeySampleLimit = 5;
constexpr std::size_t kSignaturePrefixChars = 16;

constexpr std::string_view kUnknownKeyMessage = "quarn-persist: verify_unknown_key — lookup miss";
constexpr std::string_view kHybridRequiredMessage =
    "quarn-persist: verify_hybrid_required — Full-mode classical-only trace REJECTED at admission (#225 trace-tier "
    "hard cut)";
constexpr std::string_view kHybridFailedMessage =
    "quarn-persist: verify_hybrid_failed — hybrid (Ed25519 + ML-DSA-65) verify rejected the trace";

// Wraps failures found around the hybrid check, such as canonicalization or a key mismatch, in the
// Crypto kind, so check_with_key reports them as hybrid failed and not as hybrid required.
HybridVerifyError crypto_failure(std::string message) {
  HybridVerifyError e{HybridVerifyError::Kind::Crypto};
  e.message = std::move(message);
  return e;
}

// The view borrows the string inside the optional, so the trace it comes from must outlive the
// use.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The 32 stored bytes as a key that is a point of the curve.
Result<crypto::Ed25519PublicKey, StoreError> decode_ed25519(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return fail(StoreError::backend(fmt::fill("public_key_base64 decode: {}", bytes.error().message)));
  // This must come before the copy below: the key is a fixed-size array, and longer decoded input
  // would be written past its end.
  if (bytes->size() != crypto::kEd25519PublicKeyBytes) {
    return fail(StoreError::backend(fmt::fill("public_key_base64 wrong length: got {}, expected 32", bytes->size())));
  }
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The verifier decodes the point before it evaluates anything, so a throw-away signature tells an
  // encoding that is not a curve point apart.
  const crypto::Ed25519Signature probe{};
  // Only an error of this call rejects the key; what a successful call answers about the probe is
  // not looked at.
  if (auto r = crypto::verify_ed25519(key, crypto::ByteView(), probe); !r) {
    return fail(StoreError::backend(fmt::fill("public_key parse: {}", r.error().message)));
  }
  return key;
}

// The first `n` characters (code points) of a text.
std::string_view prefix_chars(std::string_view s, std::size_t n) {
  // The index moves by whole characters, one byte for ASCII and the full sequence otherwise, so
  // the cut never falls inside a well-formed character. For "éa" and n = 1 the result is the two
  // bytes of "é". A text shorter than n comes back whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      (void)utf8::decode_one(s, i);
    }
  }
  return s.substr(0, i);
}

// Builds the array as one string for a single log field; each item goes through the JSON writer so
// quotes and control characters in a key id are escaped. No items give "[]".
std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, items[i]);
  }
  out.push_back(']');
  return out;
}

void log_unknown_key(const verify::CompleteTrace& trace, std::string_view wire_body_sha256,
                     const std::optional<PublicKeySample>& sample) {
  // Tested first so that the hex encoding and the field list are not built when the warning would
  // be dropped.
  if (!log::enabled(log::Level::Warn, log::kIngest)) return;
  const std::string_view id = trace.signature_key_id;
  // The hex and byte length reveal differences the printed id hides: "ab" logs 6162 with length 2,
  // while "ab" with a trailing space logs 616220 with length 3.
  std::vector<log::Field> fields{
      {"envelope_signer_id", id},
      {"looked_up_id_bytes_hex", crypto::hex_encode(crypto::as_bytes(id))},
      {"looked_up_id_byte_len", static_cast<unsigned long long>(id.size())},
      {"wire_body_sha256", wire_body_sha256},
  };
  // Without a sample both fields are left out, so a failed diagnostic read is not mistaken for a
  // directory holding zero keys.
  if (sample) {
    fields.emplace_back("tovrel_public_keys_size", static_cast<unsigned long long>(sample->count));
    fields.emplace_back("tovrel_public_keys_sample", json_string_array(sample->key_ids));
  }
  log::emit(log::Level::Warn, log::kIngest, kUnknownKeyMessage, std::move(fields));
}

void log_hybrid_required(const verify::CompleteTrace& trace, std::string_view wire_body_sha256) {
  log::warn(log::kIngest, kHybridRequiredMessage,
            {{"envelope_signer_id", trace.signature_key_id},
             {"wire_body_sha256", wire_body_sha256},
             {"trace_id", trace.trace_id}});
}

void log_hybrid_failed(const verify::CompleteTrace& trace, std::string_view wire_body_sha256,
                       std::string_view hybrid_error) {
  if (!log::enabled(log::Level::Warn, log::kIngest)) return;
  // Canonicalizes and hashes the trace in two forms just for the log, which is why the level is
  // checked before it. A signer can compare these hashes and lengths with its own to see whether
  // the two sides disagree about the signed bytes.
  const verify::TraceContentHashes h = verify::trace_content_hashes(trace);
  log::emit(log::Level::Warn, log::kIngest, kHybridFailedMessage,
            {{"envelope_signer_id", trace.signature_key_id},
             {"wire_body_sha256", wire_body_sha256},
             {"hybrid_error", hybrid_error},
             {"canonical_9field_sha256", h.sha256_2_7_0},
             {"canonical_2field_sha256", h.sha256_legacy},
             {"canonical_9field_bytes_len", static_cast<unsigned long long>(h.bytes_2_7_0.size())},
             {"canonical_2field_bytes_len", static_cast<unsigned long long>(h.bytes_legacy.size())},
             {"signature_b64_prefix", prefix_chars(trace.signature, kSignaturePrefixChars)}});
}

}  // namespace

// ---- the key directory --------------------------------------------------------------------------

namespace {

// The stored row of a current key as text.
Result<std::optional<StoredSigningKey>, StoreError> lookup_current_stored_key(const engine::BackendDispatch& backend,
                                                                              std::string_view key_id, UtcTime now) {
  // The lambda is generic because the SQLite and PostgreSQL stores are different types; with_store
  // calls it with the one that fits the engine's backend.
  return engine::with_store<Store>(backend, [&](auto& s) { return s.current_signing_key(key_id, now); });
}

}  // namespace

Result<std::optional<SigningKey>, StoreError> lookup_signing_key_at(const engine::BackendDispatch& backend,
                                                                    std::string_view key_id, UtcTime now) {
  using Out = std::optional<SigningKey>;
  // Three results stay apart: a failed read is an error, no current row is an empty optional, and
  // a row whose Ed25519 text does not decode is again an error. A damaged key row is therefore
  // reported as a store failure and not as an unknown key.
  auto stored = lookup_current_stored_key(backend, key_id, now);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return Out{};
  auto ed = decode_ed25519((*stored)->pubkey_ed25519_base64);
  if (!ed) return fail(std::move(ed.error()));
  return Out(SigningKey{*ed, std::move((*stored)->pubkey_ml_dsa_65_base64)});
}

Result<std::optional<SigningKey>, StoreError> lookup_signing_key(const engine::BackendDispatch& backend,
                                                                 std::string_view key_id) {
  return lookup_signing_key_at(backend, key_id, utc_now());
}

verify::KeyLookup current_key_lookup(const engine::BackendDispatch& backend) {
  // The dispatch is captured by copy, so the returned function does not depend on the caller's
  // reference staying alive. The clock is read inside, at each call, so a lookup kept for long
  // still sees keys expire.
  return [backend](std::string_view key_id) -> Result<std::optional<verify::DirectoryKey>, std::string> {
    using Out = std::optional<verify::DirectoryKey>;
    auto stored = lookup_current_stored_key(backend, key_id, utc_now());
    if (!stored) return fail(stored.error().display());
    if (!*stored) return Out{};
    // The Ed25519 text is handed on as stored, without the decoding and curve check that
    // lookup_signing_key_at makes.
    return Out(verify::DirectoryKey{std::move((*stored)->pubkey_ed25519_base64),
                                    std::move((*stored)->pubkey_ml_dsa_65_base64), std::nullopt, false});
  };
}

// ---- the check of one trace ---------------------------------------------------------------------

bool schema_major_at_least_3(std::string_view version) {
  // Without a "." find gives npos and the whole text is taken, so "3" and "3.1.0" both yield "3".
  std::string_view digits = version.substr(0, version.find('.'));
  // A sign alone is refused here; otherwise a bare "+" would reach the loop with no digits and be
  // read as zero.
  if (digits.empty() || digits == "+" || digits == "-") return false;
  // Strips one sign only; in "++3" the second one fails the digit test below.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the value is at most 4294967295 before the next multiplication
    // and the 64-bit arithmetic cannot overflow. "4294967296" stops here and counts as below 3.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return value >= 3;
}

Result<std::string, VerifyError> python_json_dumps_rule(const json::Value& value) {
  std::string out;
  out.reserve(kCanonicalBufferStart);
  // The writer has no failure to report; the Result type is there so this function fits
  // CanonicalRule beside jcs_rule.
  verify::write_canonical_value(out, value);
  return out;
}

Result<std::string, VerifyError> jcs_rule(const json::Value& value) {
  auto bytes = verify::jcs_canonicalize(value);
  if (!bytes) return fail(VerifyError::canonicalization("jcs (rfc 8785): " + bytes.error().display()));
  return std::move(*bytes);
}

CanonicalRule canonical_rule_for(std::string_view version) {
  // "2.7.0" selects the Python-style rule and "3.0.0" RFC 8785. Text that is no number, such as
  // "v3", also falls to the first rule; it is canonical_trace_value_for_version that decides
  // whether a version is supported at all.
  return schema_major_at_least_3(version) ? &jcs_rule : &python_json_dumps_rule;
}

Result<HybridOutcome, HybridVerifyError> verify_complete_trace(const verify::CompleteTrace& trace, CanonicalRule rule,
                                                               std::string_view ed25519_pubkey_b64) {
  // The version picks the signed value here, while the caller picks the rule; the two must belong
  // to the same version for a genuine signature to verify.
  auto value = verify::canonical_trace_value_for_version(trace);
  if (!value) {
    return fail(crypto_failure(
        "canonicalize: " + VerifyError::unsupported_schema_version(trace.trace_schema_version).display()));
  }
  auto bytes = rule(*value);
  if (!bytes) return fail(crypto_failure("canonicalize: " + bytes.error().display()));
  // The arguments are views into the local canonical bytes and the trace, both alive until the
  // call returns. The ML-DSA-65 key passed is the one the trace itself presents; comparing it with
  // the registered key is left to verify_trace_with_key.
  return verify::verify_hybrid(crypto::as_bytes(*bytes), trace.signature, view(trace.signature_ml_dsa_65),
                               ed25519_pubkey_b64, view(trace.pubkey_ml_dsa_65), verify::PolicyStrict{},
                               std::nullopt);
}

Result<HybridOutcome, HybridVerifyError> verify_trace_with_key(const verify::CompleteTrace& trace,
                                                               const SigningKey& key) {
  // The key is held decoded, but the hybrid check takes Base64 text, so it is encoded again.
  const std::string ed25519_b64 = crypto::base64_encode(key.ed25519);
  auto outcome = verify_complete_trace(trace, canonical_rule_for(trace.trace_schema_version), ed25519_b64);
  // A failure of the signature itself is returned first, so the mismatch below is reported only
  // for a trace whose signatures passed.
  if (!outcome) return outcome;
  // The ML-DSA-65 half proves only that someone holding the presented key signed. Once the signer
  // has registered its own key, the presented one must be that key, or anybody could complete a
  // stolen or forged Ed25519 half with a key of their own.
  if (key.ml_dsa_65_pubkey_base64 && trace.pubkey_ml_dsa_65 != key.ml_dsa_65_pubkey_base64) {
    return fail(crypto_failure("ml_dsa_65 public key does not match the key registered for " +
                               trace.signature_key_id));
  }
  return outcome;
}

// ---- the check at ingest ------------------------------------------------------------------------

namespace {

// The hybrid check of one trace against its signer's key, with the warnings of its refusals.
Result<void, IngestError> check_with_key(const verify::CompleteTrace& trace, const SigningKey& key,
                                         std::string_view wire_body_sha256) {
  auto outcome = verify_trace_with_key(trace, key);
  if (outcome && outcome->kind == HybridOutcome::Kind::HybridVerified) return {};
  // Under Strict only a hybrid-verified trace passes; the classical-only outcomes cannot arise, and
  // would be refused the same way as a pending row.
  if (outcome || outcome.error().kind == HybridVerifyError::Kind::PendingRejected) {
    log_hybrid_required(trace, wire_body_sha256);
    return fail(IngestError::verify(VerifyError::hybrid_required()));
  }
  // The remaining kinds end here, including the Crypto failures made in this file; the caller gets
  // the short token, not the detailed message.
  const std::string_view token = outcome.error().token();
  log_hybrid_failed(trace, wire_body_sha256, token);
  return fail(IngestError::verify(VerifyError::hybrid_failed(std::string(token))));
}

}  // namespace

Result<void, IngestError> verify_trace_at_ingest(const engine::BackendDispatch& backend,
                                                 const verify::CompleteTrace& trace,
                                                 std::string_view wire_body_sha256, SigningKeyCache* cache) {
  // A hit skips the database and with it the currency check, so a key's validity is judged once
  // per cache, at its first lookup. The cache should therefore live no longer than its batch.
  if (cache) {
    if (auto hit = cache->find(trace.signature_key_id); hit != cache->end()) {
      return check_with_key(trace, hit->second, wire_body_sha256);
    }
  }
  auto key = lookup_signing_key(backend, trace.signature_key_id);
  // A failed read is a Store error, distinct from a Verify refusal: it says nothing about the
  // trace's signature.
  if (!key) return fail(IngestError::store(std::move(key.error())));
  if (!*key) {
    // The diagnostics run on every miss; a failure of theirs only leaves their fields out.
    auto sample = engine::with_store<Store>(
        backend, [&](auto& s) { return s.sample_current_keys(kUnknownKeySampleLimit, utc_now()); });
    log_unknown_key(trace, wire_body_sha256,
                    sample ? std::optional<PublicKeySample>(std::move(*sample)) : std::nullopt);
    // A miss is not put in the cache, so each later trace with the same unknown id is looked up
    // and logged again.
    return fail(IngestError::verify(VerifyError::unknown_key(trace.signature_key_id)));
  }
  if (!cache) return check_with_key(trace, **key, wire_body_sha256);
  // The key is moved into the map, so from here on it must be read through the map's entry. The
  // find above missed, so emplace inserts, and references to unordered_map elements survive
  // rehashing.
  const SigningKey& cached = cache->emplace(trace.signature_key_id, std::move(**key)).first->second;
  return check_with_key(trace, cached, wire_body_sha256);
}

}  // namespace quarn::ingest
