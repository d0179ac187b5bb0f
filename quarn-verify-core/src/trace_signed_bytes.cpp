/*
 * Rebuilds the byte string that a trace's signature covers and checks the Ed25519 signature
 * against it. The schema version picks both the JSON value and the way it becomes bytes: major
 * versions above 2 go through JCS, the others through canonical_bytes. Verification decodes the
 * signature before it builds the bytes, so a malformed signature is reported ahead of an
 * unsupported version.
 */
#include "quarn/verify/trace_signed_bytes.hpp"

#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"
#include "util/fmt.hpp"

namespace quarn::verify {
namespace {

// Tries standard Base64, then URL-safe with its padding restored, then URL-safe as given. If none
// succeeds, the caller gets the error of the standard attempt.
Result<crypto::Bytes, crypto::DecodeError> decode_trace_signature(std::string_view text) {
  auto sig = crypto::base64_decode(text, crypto::Base64Alphabet::Standard);
  if (sig) return sig;
  if (text.find('=') == std::string_view::npos && text.size() % 4 != 1) {
    std::string padded(text);
    // An unpadded 64-byte signature has 86 characters; 86 % 4 is 2, so two '=' bring it to 88.
    padded.append((4 - padded.size() % 4) % 4, '=');
    if (auto unpadded = crypto::base64_decode(padded, crypto::Base64Alphabet::UrlSafe)) return unpadded;
  }
  auto url = crypto::base64_decode(text, crypto::Base64Alphabet::UrlSafe);
  if (url) return url;
  return sig;
}

}  // namespace

std::optional<unsigned> trace_schema_major(std::string_view version) {
  const std::string_view digits = version.substr(0, version.find('.'));
  // The limit of six digits keeps major at 999999 or less, so the arithmetic below cannot overflow
  // a 32-bit unsigned.
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  unsigned major = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    major = major * 10 + static_cast<unsigned>(c - '0');
  }
  return major;
}

Result<std::string, TraceVerifyError> trace_signed_bytes(const CompleteTrace& t) {
  auto value = canonical_trace_value_for_version(t);
  if (!value) return fail(TraceVerifyError::unsupported_schema_version(t.trace_schema_version));
  const auto major = trace_schema_major(t.trace_schema_version);
  if (major && *major > 2) {
    auto jcs = jcs_canonicalize(*value);
    if (!jcs) return fail(TraceVerifyError::canonicalization(jcs.error().display()));
    return std::move(*jcs);
  }
  return canonical_bytes(*value);
}

Result<void, TraceVerifyError> verify_trace_signature_as_ingested(const CompleteTrace& t,
                                                                  const crypto::Ed25519PublicKey& key) {
  auto sig = decode_trace_signature(t.signature);
  if (!sig) return fail(TraceVerifyError::invalid_signature(sig.error().message));
  if (sig->size() != crypto::kEd25519SignatureBytes) {
    return fail(TraceVerifyError::invalid_signature(
        fmt::fill("expected {}-byte signature, got {}", crypto::kEd25519SignatureBytes, sig->size())));
  }
  auto bytes = trace_signed_bytes(t);
  if (!bytes) return fail(std::move(bytes.error()));
  auto ok = crypto::verify_ed25519_strict(key, crypto::as_bytes(*bytes), *sig);
  if (!ok || !*ok) return fail(TraceVerifyError::signature_mismatch());
  return {};
}

}  // namespace quarn::verify
