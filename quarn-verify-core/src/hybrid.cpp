/*
 * Checks records signed twice, with Ed25519 and ML-DSA-65, and decides what happens when the
 * second half is absent. verify_hybrid decodes the base64 fields, then either applies the
 * HybridPolicy to a row without an ML-DSA half or builds a HybridSignature and hands it to
 * hybrid_signature_verify. The ML-DSA half signs the message followed by the Ed25519 signature,
 * which ties the two halves together. Failures come back as a HybridVerifyError whose kind decides
 * which of its fields carry meaning. The other functions turn enums, policies and durations into
 * text or back, and no state is kept between calls.
 */
#include "quarn/verify/hybrid.hpp"

#include <cmath>
#include <cstring>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "util/fmt.hpp"
#include "util/quoted.hpp"

namespace quarn::verify {

// ---------------------------------------------------------------------------------------------
// Names of the two-half record's vocabularies.

std::string_view classical_algorithm_name(ClassicalAlgorithm a) {
  // There is no default label, so a compiler that checks enum switches can report an enumerator
  // left out here. A value outside the enum falls through to the empty view below.
  switch (a) {
    case ClassicalAlgorithm::EcdsaP256: return "EcdsaP256";
    case ClassicalAlgorithm::Ed25519: return "Ed25519";
    case ClassicalAlgorithm::EcdsaP384: return "EcdsaP384";
  }
  return {};
}
std::string_view pqc_algorithm_name(PqcAlgorithm a) {
  switch (a) {
    case PqcAlgorithm::MlDsa44: return "MlDsa44";
    case PqcAlgorithm::MlDsa65: return "MlDsa65";
    case PqcAlgorithm::MlDsa87: return "MlDsa87";
    case PqcAlgorithm::SlhDsaSha2_128s: return "SlhDsaSha2_128s";
    case PqcAlgorithm::SlhDsaSha2_256s: return "SlhDsaSha2_256s";
  }
  return {};
}
std::string_view signature_mode_name(SignatureMode m) {
  switch (m) {
    case SignatureMode::ClassicalOnly: return "ClassicalOnly";
    case SignatureMode::HybridRequired: return "HybridRequired";
    case SignatureMode::PqcOnly: return "PqcOnly";
  }
  return {};
}
std::optional<ClassicalAlgorithm> classical_algorithm_from_name(std::string_view n) {
  // Matching goes through classical_algorithm_name, so both directions share one spelling and the
  // comparison is exact and case-sensitive. The list is kept by hand: an enumerator missing from
  // it could be written but not read back. The two lookups below work the same way.
  for (auto a : {ClassicalAlgorithm::EcdsaP256, ClassicalAlgorithm::Ed25519, ClassicalAlgorithm::EcdsaP384})
    if (classical_algorithm_name(a) == n) return a;
  return std::nullopt;
}
std::optional<PqcAlgorithm> pqc_algorithm_from_name(std::string_view n) {
  for (auto a : {PqcAlgorithm::MlDsa44, PqcAlgorithm::MlDsa65, PqcAlgorithm::MlDsa87, PqcAlgorithm::SlhDsaSha2_128s,
                 PqcAlgorithm::SlhDsaSha2_256s})
    if (pqc_algorithm_name(a) == n) return a;
  return std::nullopt;
}
std::optional<SignatureMode> signature_mode_from_name(std::string_view n) {
  for (auto m : {SignatureMode::ClassicalOnly, SignatureMode::HybridRequired, SignatureMode::PqcOnly})
    if (signature_mode_name(m) == n) return m;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Durations.

std::optional<Duration> Duration::from_secs_f64(double secs) {
  // The cast to an unsigned integer further down needs a finite, non-negative value, so NaN,
  // infinities and negatives stop here.
  if (!std::isfinite(secs) || secs < 0) return std::nullopt;
  // Negative zero passes the sign test above and ends here as a plain zero duration.
  if (secs == 0) return Duration{};
  // Exact: secs = m * 2^e with a 53-bit m, so secs * 1e9 = m * 1e9 * 2^e fits 128 bits before the
  // shift; the shift rounds to the nearest nanosecond, ties to even.
  int e = 0;
  const double frac = std::frexp(secs, &e);  // secs = frac * 2^e, frac in [0.5, 1)
  // Scaling the fraction by 2^53 makes it a whole number without rounding. For 1.5, frac is 0.75
  // and e is 1, so m is 0.75 * 2^53 and e becomes -52; m * 1e9 shifted right by 52 is 1500000000,
  // which splits into 1 second and 500000000 nanoseconds.
  const auto m = static_cast<unsigned __int128>(std::ldexp(frac, 53));
  e -= 53;
  unsigned __int128 total = m * 1'000'000'000u;
  if (e >= 0) {
    // m >= 2^52, so from 2^12 on the seconds reach 2^64 and no duration holds them.
    if (e > 11) return std::nullopt;
    // The product is below 2^83, so a left shift of at most 11 stays well inside 128 bits.
    total <<= e;
  } else {
    const int s = -e;
    // A shift by 128 or more would be undefined. With the product below 2^83, a value this small
    // is far under half a nanosecond and rounds to zero anyway.
    if (s >= 127) {
      total = 0;
    } else {
      const unsigned __int128 q = total >> s;
      const unsigned __int128 rem = total - (q << s);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
      // An exact half goes to the even neighbour: a quotient of 2 with half left over stays 2,
      // while 3 with half left over becomes 4.
      total = q + ((rem > half || (rem == half && (q & 1))) ? 1 : 0);
    }
  }
  // The split comes after the rounding so that a carry reaches the seconds: 0.9999999999 rounds to
  // 1000000000 nanoseconds and gives 1 second and 0 nanoseconds, keeping the nanosecond part below
  // one billion.
  const unsigned __int128 whole = total / 1'000'000'000u;
  if (whole > UINT64_MAX) return std::nullopt;
  return Duration{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(total % 1'000'000'000u)};
}

namespace {

// Writes whole, then frac as a decimal fraction without trailing zeros, then the unit. The caller
// must keep frac below 10^frac_digits, since the padding length is an unsigned subtraction that
// would otherwise wrap.
void append_scaled(std::string& out, std::uint64_t whole, std::uint64_t frac, int frac_digits, std::string_view unit) {
  out.append(std::to_string(whole));
  if (frac) {
    std::string f = std::to_string(frac);
    // Leading zeros carry the place value: 50000000 of 9 digits becomes 050000000, then 05 after
    // trimming, so 1 second plus 50 ms prints as 1.05s rather than 1.5s.
    f.insert(0, static_cast<std::size_t>(frac_digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out.push_back('.');
    out.append(f);
  }
  out.append(unit);
}

}  // namespace

// Picks the largest unit that leaves a non-zero whole part, with seconds as the upper end: 90
// seconds prints as 90s, 1500000 nanoseconds as 1.5ms, 1500 as 1.5 microseconds, and a zero
// duration as 0ns.
std::string format_duration(Duration d) {
  std::string out;
  if (d.secs > 0) {
    append_scaled(out, d.secs, d.nanos, 9, "s");
  } else if (d.nanos >= 1'000'000) {
    append_scaled(out, d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  } else if (d.nanos >= 1'000) {
    append_scaled(out, d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  } else {
    append_scaled(out, d.nanos, 0, 0, "ns");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Policies, outcomes, errors.

Result<HybridPolicy, std::string> parse_hybrid_policy(std::string_view policy, std::optional<double> window_seconds) {
  if (policy == "strict") return HybridPolicy{PolicyStrict{}};
  if (policy == "ed25519_fallback") return HybridPolicy{PolicyEd25519Fallback{}};
  if (policy == "soft_freshness") {
    // The window is looked at for this policy alone; with the other two a supplied value is
    // ignored, even an invalid one.
    if (!window_seconds) return fail(std::string("soft_freshness policy requires soft_freshness_window_seconds"));
    const double w = *window_seconds;
    // Testing this before the conversion leaves an oversized window as the one reason
    // from_secs_f64 can fail, which lets the next message name the cause exactly.
    if (!std::isfinite(w) || w < 0) {
      return fail(std::string("soft_freshness_window_seconds must be a non-negative finite float"));
    }
    auto d = Duration::from_secs_f64(w);
    if (!d) return fail(std::string("soft_freshness_window_seconds is too large (at most 2^64 - 1 seconds)"));
    // A window of zero is accepted. As verify_hybrid asks for an age strictly below the window, it
    // then lets no pending row through.
    return HybridPolicy{PolicySoftFreshness{*d}};
  }
  return fail(fmt::fill("unknown policy {} (expected strict / ed25519_fallback / soft_freshness)", text::quoted(policy)));
}

std::string_view HybridOutcome::text() const {
  switch (kind) {
    case Kind::HybridVerified: return "hybrid_verified";
    case Kind::Ed25519HybridPending: return "ed25519_hybrid_pending";
    case Kind::Ed25519Fallback: return "ed25519_fallback";
  }
  return {};
}

std::string_view HybridVerifyError::token() const {
  switch (kind) {
    case Kind::PendingRejected: return "verify_hybrid_pending_rejected";
    case Kind::SoftFreshnessExpired: return "verify_hybrid_soft_freshness_expired";
    case Kind::PqcFieldsMismatch: return "verify_hybrid_pqc_fields_mismatch";
    case Kind::Base64: return "verify_hybrid_base64";
    case Kind::InvalidLength: return "verify_hybrid_invalid_length";
    case Kind::Crypto: return "verify_hybrid_crypto";
  }
  return {};
}

// Reads just the fields that belong to the kind, so whoever builds the error must have filled
// those in. A soft-freshness failure with a 90 second age and a 60 second window shows row_age
// Some(90s) and window 60s, and an unknown age shows None.
std::string HybridVerifyError::display() const {
  switch (kind) {
    case Kind::PendingRejected: return "hybrid-pending row rejected by Strict policy";
    case Kind::SoftFreshnessExpired: {
      std::string age = row_age ? "Some(" + format_duration(*row_age) + ")" : std::string("None");
      return fmt::fill("hybrid-pending row rejected by SoftFreshness (row_age {}, window {})", age,
                       format_duration(window));
    }
    case Kind::PqcFieldsMismatch: return "PQC signature without pubkey (or vice versa) \u2014 both required";
    case Kind::Base64: return fmt::fill("base64 decode {}: {}", field, message);
    case Kind::InvalidLength: return fmt::fill("invalid length for {}: got {}, expected {}", field, got, expected);
    case Kind::Crypto: return "crypto: " + message;
  }
  return {};
}

namespace {

// Details start out empty or zero; callers then set the ones that display uses for this kind.
HybridVerifyError make_error(HybridVerifyError::Kind k) { return HybridVerifyError{k, {}, {}, {}, {}, 0, 0}; }

HybridVerifyError crypto_error(std::string message) {
  auto e = make_error(HybridVerifyError::Kind::Crypto);
  e.message = std::move(message);
  return e;
}

// Decodes one base64 field and insists on the exact byte length, so later steps can rely on the
// size. The field name goes into the error because verify_hybrid decodes up to four inputs this
// way, and the caller could not otherwise tell which one failed.
Result<crypto::Bytes, HybridVerifyError> decode_field(std::string_view text, std::string_view field,
                                                      std::size_t expected) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) {
    auto e = make_error(HybridVerifyError::Kind::Base64);
    e.field = std::string(field);
    e.message = bytes.error().message;
    return fail(std::move(e));
  }
  if (bytes->size() != expected) {
    auto e = make_error(HybridVerifyError::Kind::InvalidLength);
    e.field = std::string(field);
    e.got = bytes->size();
    e.expected = expected;
    return fail(std::move(e));
  }
  return std::move(*bytes);
}

// Gives the kind as text when each byte is printable ASCII, 0x20 to 0x7E, and otherwise as hex of
// the whole value, so control bytes do not end up in an error message.
std::string crypto_kind_text(const CryptoKind& k) {
  bool printable = true;
  for (auto b : k) printable = printable && b >= 0x20 && b < 0x7F;
  if (printable) return std::string(k.begin(), k.end());
  return "0x" + crypto::hex_encode(crypto::ByteView(k.data(), k.size()));
}

}  // namespace

Result<HybridOutcome, HybridVerifyError> verify_hybrid(crypto::ByteView message, std::string_view ed25519_sig_b64,
                                                       std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                       std::string_view ed25519_pubkey_b64,
                                                       std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                                       const HybridPolicy& policy, std::optional<Duration> row_age) {
  using K = HybridVerifyError::Kind;
  // The ML-DSA signature and key come as a pair. One without the other is an error under every
  // policy, so a half-supplied pair cannot pass as a pending row.
  if (ml_dsa_65_sig_b64.has_value() != ml_dsa_65_pubkey_b64.has_value()) return fail(make_error(K::PqcFieldsMismatch));

  auto ed_sig = decode_field(ed25519_sig_b64, "ed25519_sig", crypto::kEd25519SignatureBytes);
  if (!ed_sig) return fail(std::move(ed_sig.error()));
  auto ed_pub = decode_field(ed25519_pubkey_b64, "ed25519_pubkey", crypto::kEd25519PublicKeyBytes);
  if (!ed_pub) return fail(std::move(ed_pub.error()));

  if (!ml_dsa_65_sig_b64) {
    // Hybrid-pending: the Ed25519 half must verify whatever the policy says about the missing half.
    auto ok = crypto::verify_ed25519(*ed_pub, message, *ed_sig);
    // The crypto call reports two kinds of failure: an error result when the check could not be
    // carried out, and false when the signature does not match. Both must be tested, because
    // dereferencing the result is valid only after the first test.
    if (!ok) return fail(crypto_error("ed25519: " + ok.error().message));
    if (!*ok) return fail(crypto_error("ed25519 signature mismatch"));
    // The policy is consulted after the Ed25519 check, so PendingRejected and SoftFreshnessExpired
    // imply that the classical half did verify.
    if (std::holds_alternative<PolicyStrict>(policy)) return fail(make_error(K::PendingRejected));
    if (std::holds_alternative<PolicyEd25519Fallback>(policy)) {
      return HybridOutcome{HybridOutcome::Kind::Ed25519Fallback, {}};
    }
    // One alternative of the variant remains at this point; a policy type added without its own
    // branch above would make std::get throw.
    const Duration window = std::get<PolicySoftFreshness>(policy).window;
    // The comparison is strict and needs a known age: with a 60 second window, an age of 59
    // seconds passes, while exactly 60 seconds or a missing age is treated as expired.
    if (row_age && *row_age < window) return HybridOutcome{HybridOutcome::Kind::Ed25519HybridPending, *row_age};
    auto e = make_error(K::SoftFreshnessExpired);
    e.row_age = row_age;
    e.window = window;
    return fail(std::move(e));
  }

  // With both halves present the policy and the row age play no part; the result rests on the two
  // signatures.
  auto pq_sig = decode_field(*ml_dsa_65_sig_b64, "ml_dsa_65_sig", crypto::kMlDsa65SignatureBytes);
  if (!pq_sig) return fail(std::move(pq_sig.error()));
  auto pq_pub = decode_field(*ml_dsa_65_pubkey_b64, "ml_dsa_65_pubkey", crypto::kMlDsa65PublicKeyBytes);
  if (!pq_pub) return fail(std::move(pq_pub.error()));

  HybridSignature sig;
  sig.crypto_kind = kCryptoKindQrn1;
  // The decoded buffers are moved into the record, so ed_sig and ed_pub must not be read after
  // this.
  sig.classical = TaggedClassicalSignature{ClassicalAlgorithm::Ed25519, std::move(*ed_sig), std::move(*ed_pub)};
  sig.pqc = TaggedPqcSignature{PqcAlgorithm::MlDsa65, std::move(*pq_sig), std::move(*pq_pub)};
  sig.mode = SignatureMode::HybridRequired;
  auto r = hybrid_signature_verify(kCryptoKindQrn1, message, sig);
  if (!r) return fail(crypto_error(r.error().message));
  return HybridOutcome{HybridOutcome::Kind::HybridVerified, {}};
}

// Accepts the record when the kind matches and both halves verify, stopping at the first failure.
// An expected_kind of nullopt skips the kind comparison.
crypto::CryptoResult<void> hybrid_signature_verify(const std::optional<CryptoKind>& expected_kind,
                                                   crypto::ByteView message, const HybridSignature& signature) {
  if (expected_kind && *expected_kind != signature.crypto_kind) {
    return fail(crypto::CryptoError::crypto_kind_mismatch(crypto_kind_text(*expected_kind),
                                                          crypto_kind_text(signature.crypto_kind)));
  }
  // Only Ed25519 and ML-DSA-65 halves can be checked here; a record naming another algorithm is
  // refused instead of having its bytes checked as if they were of these two.
  if (signature.classical.algorithm != ClassicalAlgorithm::Ed25519) {
    return fail(crypto::CryptoError::classical_verification_failed(
        std::string(classical_algorithm_name(signature.classical.algorithm))));
  }
  if (signature.pqc.algorithm != PqcAlgorithm::MlDsa65) {
    return fail(crypto::CryptoError::pqc_verification_failed(std::string(pqc_algorithm_name(signature.pqc.algorithm))));
  }
  auto ok = crypto::verify_ed25519(signature.classical.public_key, message, signature.classical.signature);
  if (!ok) return fail(std::move(ok.error()));
  if (!*ok) return fail(crypto::CryptoError::classical_verification_failed("Ed25519"));

  // The ML-DSA half covers the message with the Ed25519 signature appended, so replacing the
  // classical signature, even by another valid one, breaks the second check. A signer must join
  // the two in this same order.
  std::vector<std::uint8_t> second(message.size() + signature.classical.signature.size());
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!message.empty()) std::memcpy(second.data(), message.data(), message.size());
  if (!signature.classical.signature.empty()) {
    std::memcpy(second.data() + message.size(), signature.classical.signature.data(),
                signature.classical.signature.size());
  }
  auto pq = crypto::verify_ml_dsa_65(signature.pqc.public_key, second, signature.pqc.signature);
  if (!pq) return fail(std::move(pq.error()));
  if (!*pq) return fail(crypto::CryptoError::pqc_verification_failed("MlDsa65"));
  return {};
}

}  // namespace quarn::verify
