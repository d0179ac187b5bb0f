/*
 * Decides whether a federation key record may be written and later fills in its post-quantum half.
 * A registration has its envelope hash, envelope members and signer checked, then its signature,
 * before the directory stores it; prepare_key_write separately turns a record into the row to
 * store, with attestation evidence admitted and the row hash computed. A record without its
 * ML-DSA-65 signature can pass the write check and be completed later: cold_path_complete_key
 * signs, and attach_key_pqc verifies and updates. Failures return as FederationError values, apart
 * from the cold path, which reports text or logs a warning.
 */
#include "federation/directory/key_registration/key_registration.hpp"

#include <algorithm>

#include "federation/directory/revocations/revocations.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/jcs.hpp"
#include "store/common/key_text.hpp"
#include "util/log.hpp"

namespace quarn::federation {
namespace {

using errors::HardwareType;

// The identity type for which prepare_key_write demands attestation evidence; records of other
// types skip that check, even when they carry evidence.
constexpr std::string_view kTovrelHolder = "tovrel_holder";

errors::TimePoint time_point(Timestamp t) {
  return errors::TimePoint(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

// RFC 3339 with the offset written "+00:00", as the clock-skew refusal carries its times.
std::string offset_form(Timestamp t) {
  std::string s = json::format_rfc3339(t);
  // Relies on format_rfc3339 ending its text with a one-character zone mark: "12:00:00Z" loses the
  // Z and becomes "12:00:00+00:00". A formatter that wrote a longer offset would break this.
  s.pop_back();
  return s + "+00:00";
}

// Maps the evidence's platform to the type that the policy lists. The visitor has one overload for
// each platform, so a platform added to the variant needs an overload here before the code
// compiles. Android and TPM evidence each split in two on their own flag.
HardwareType hardware_type_of(const PlatformAttestation& p) {
  struct V {
    HardwareType operator()(const AndroidAttestation& a) const {
      return a.strongbox_backed ? HardwareType::AndroidStrongbox : HardwareType::AndroidKeystore;
    }
    HardwareType operator()(const IosAttestation&) const { return HardwareType::IosSecureEnclave; }
    HardwareType operator()(const TpmAttestation& t) const {
      return t.discrete ? HardwareType::TpmDiscrete : HardwareType::TpmFirmware;
    }
    HardwareType operator()(const SoftwareAttestation&) const { return HardwareType::SoftwareOnly; }
  };
  return std::visit(V{}, p.v);
}

// Collects the names of all lacking items instead of stopping at the first, so one refusal tells
// the holder everything to supply. An empty result means the evidence is complete for its
// platform.
std::vector<std::string> missing_items(const PlatformAttestation& p) {
  std::vector<std::string> out;
  if (auto* a = std::get_if<AndroidAttestation>(&p.v)) {
    if (a->key_attestation_chain.empty()) out.emplace_back("key_attestation_chain");
    if (!a->play_integrity_token) out.emplace_back("play_integrity_token");
  } else if (auto* i = std::get_if<IosAttestation>(&p.v)) {
    if (!i->secure_enclave) out.emplace_back("secure_enclave");
    if (!i->app_attest) out.emplace_back("app_attest");
    if (!i->device_check_token) out.emplace_back("device_check_token");
  } else if (auto* t = std::get_if<TpmAttestation>(&p.v)) {
    if (!t->quote) out.emplace_back("quote");
    if (!t->ek_cert) out.emplace_back("ek_cert");
    if (!t->ak_public_key) out.emplace_back("ak_public_key");
    if (t->manufacturer.empty()) out.emplace_back("manufacturer");
    // PCR values live inside the quote, so they are reported only when a quote is there. Evidence
    // that lacks just the quote yields "quote" alone, while a quote with an empty PCR set yields
    // "pcr_values".
    if (t->quote && (!t->quote->pcr_values || t->quote->pcr_values->empty())) out.emplace_back("pcr_values");
  } else {
    // Software evidence always gets an entry here, so it is refused as incomplete even under a
    // policy whose accepted types include SoftwareOnly.
    out.emplace_back("software_only_not_accepted");
  }
  return out;
}

// (now - then) in nanoseconds as seconds + nanos, clamped at zero.
Duration age_between(Timestamp then, Timestamp now) {
  // A capture time ahead of now counts as age zero, which lets one inside the allowed clock skew
  // pass as fresh. It also keeps a negative difference away from the unsigned cast below.
  if (now <= then) return {};
  std::int64_t secs = now.seconds - then.seconds;
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(then.nanos);
  // Borrows a second when the nanosecond part goes negative. From 10 s + 900,000,000 ns to 12 s +
  // 100,000,000 ns gives 2 s and -800,000,000 ns, which becomes 1 s and 200,000,000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  return Duration{static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(nanos)};
}

// Strictly later: equal durations give false, so evidence exactly as old as the policy allows is
// still accepted.
bool later_than(const Duration& a, const Duration& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
}

std::string hash_hex(std::string_view bytes) {
  return crypto::sha256_hex(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

crypto::ByteView view(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

FederationError disagreement(std::string_view member) {
  return FederationError::signature_invalid("registration envelope and record disagree on " + std::string(member));
}

// The envelope's text member `name`, when the envelope carries one.
const json::Value* envelope_member(const json::Value& envelope, std::string_view name) {
  // A null pointer means the envelope does not carry the member, which the callers take as no
  // claim about it. That differs from a member present with the JSON value null.
  return envelope.get(name);
}

// JSON null matches only an absent time, and text that does not parse matches nothing. Both sides
// are cut to microseconds because stored times are: an envelope time ending in .1234567 agrees
// with a record time ending in .123456.
bool same_instant(const json::Value& v, const std::optional<Timestamp>& t) {
  if (v.is_null()) return !t.has_value();
  if (!v.is_string() || !t) return false;
  auto parsed = json::parse_rfc3339(*v.if_string());
  return parsed && parsed->truncated_to_micros() == t->truncated_to_micros();
}

// Which canonical form of the envelope the record's content hash names, if either.
struct SignedForm {
  // The exact bytes the signature is then verified over.
  std::string bytes;
};

// RFC 8785 first; the system's own form is made only when the hash does not name the first.
std::optional<SignedForm> form_named_by_hash(std::string jcs, const json::Value& envelope, std::string_view declared,
                                             std::string& jcs_hash) {
  // Set before any return so that the caller can print the computed hash when neither form
  // matches. The comparison is of text, so the declared hash must also use the letter case that
  // sha256_hex writes.
  jcs_hash = hash_hex(jcs);
  if (jcs_hash == declared) return SignedForm{std::move(jcs)};
  std::string canonical = verify::canonical_bytes(envelope);
  // When both forms are the same bytes, their hash has already failed to match, so the second hash
  // is skipped.
  if (canonical != jcs && hash_hex(canonical) == declared) return SignedForm{std::move(canonical)};
  return std::nullopt;
}

// Holds copies of the base64 texts, because a signer row looked up by live_signer is gone once
// that function returns.
struct SignerKeys {
  std::string ed25519;
  std::optional<std::string> ml_dsa_65;
};

// The signer the record names, alive: the record itself when self-signed, else a registered row.
// A revoked signer, or one whose validity window has ended, signs nothing any more.
DirResult<SignerKeys> live_signer(FederationDirectory& directory, const KeyRecord& record, Timestamp now) {
  // Points at the record itself for a self-signed key and is moved to the looked-up row otherwise.
  // The row is declared in this scope so that the pointer stays valid to the end of the function.
  const KeyRecord* signer = &record;
  std::optional<KeyRecord> row;
  if (record.scrub_key_id != record.key_id) {
    auto found = directory.lookup_public_key(record.scrub_key_id);
    if (!found) return fail(std::move(found.error()));
    // The lookup has two failure levels: a read error is passed on unchanged above, while a
    // successful lookup that finds no row becomes an invalid signature here.
    if (!*found) {
      return fail(FederationError::signature_invalid("registration signer (scrub_key_id=" + record.scrub_key_id +
                                                     ") is not registered"));
    }
    row = std::move(**found);
    signer = &*row;
  }
  // The end of the window is exclusive: a valid_until equal to now already refuses the signer. A
  // signer without valid_until has no end to check.
  if (signer->valid_until && *signer->valid_until <= now) {
    return fail(FederationError::signature_invalid("registration signer (scrub_key_id=" + record.scrub_key_id +
                                                   ") validity window has ended"));
  }
  // A self-signed record names a key that either is not stored yet (no revocation can name it) or
  // is stored, in which case the write only repeats or conflicts: nothing new comes to be trusted.
  if (!row) return SignerKeys{signer->pubkey_ed25519_base64, signer->pubkey_ml_dsa_65_base64};
  auto revoked = key_revoked_at(directory, record.scrub_key_id, now);
  if (!revoked) return fail(std::move(revoked.error()));
  if (*revoked) {
    return fail(FederationError::signature_invalid("registration signer (scrub_key_id=" + record.scrub_key_id +
                                                   ") is revoked"));
  }
  return SignerKeys{signer->pubkey_ed25519_base64, signer->pubkey_ml_dsa_65_base64};
}

FederationError hybrid_failure(const verify::HybridVerifyError& e) {
  return FederationError::signature_invalid("registration hybrid-verify: " + e.display() + " (" +
                                            std::string(e.token()) + ")");
}

FederationError jcs_failure(const verify::VerifyError& e) {
  return FederationError::invalid_argument(
      "registration_envelope canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): " +
      e.display());
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Every text of the record, and every string inside its JSON values, without writing it out.
bool key_record_holds_nul(const KeyRecord& r) {
  // The text members are listed by hand, so one added to KeyRecord must be added here too, or to
  // the checks below if it is optional. Otherwise a U+0000 inside it would reach the write.
  for (const std::string* s : {&r.key_id, &r.pubkey_ed25519_base64, &r.algorithm, &r.identity_type, &r.identity_ref,
                               &r.original_content_hash, &r.scrub_signature_classical, &r.scrub_key_id,
                               &r.dizoziz_row_hash}) {
    if (has_nul(*s)) return true;
  }
  if ((r.pubkey_ml_dsa_65_base64 && has_nul(*r.pubkey_ml_dsa_65_base64)) ||
      (r.scrub_signature_pqc && has_nul(*r.scrub_signature_pqc))) {
    return true;
  }
  for (const auto& role : r.roles) {
    if (has_nul(role)) return true;
  }
  return json::contains_nul(r.registration_envelope) ||
         (r.attestation_evidence && json::contains_nul(*r.attestation_evidence));
}

}  // namespace

// ---- evidence ------------------------------------------------------------------------------------

AttestationEvidencePolicy AttestationEvidencePolicy::defaults() {
  // SoftwareOnly is left out, so software evidence is refused by type under these defaults. The
  // nonce age limit is 86,400 seconds, one day.
  return AttestationEvidencePolicy{
      {HardwareType::AndroidKeystore, HardwareType::AndroidStrongbox, HardwareType::IosSecureEnclave,
       HardwareType::MacOsSecureEnclave, HardwareType::TpmDiscrete, HardwareType::TpmFirmware, HardwareType::IntelSgx,
       HardwareType::AwsCloudHsm, HardwareType::AzureHsm, HardwareType::GcpCloudHsm, HardwareType::YubiHsm},
      Duration{86400, 0}};
}

// Checks run in a fixed order and the first failure is returned: presence, readable form, hardware
// type, completeness, then capture time. A holder with an unaccepted type therefore hears about
// the type and not about missing items. The clock comes in through now, so one instant serves both
// time checks.
DirResult<void> admit_attestation_evidence(const AttestationEvidencePolicy& policy, std::string_view key_id,
                                           const std::optional<json::Value>& evidence, Timestamp now) {
  using E = FederationError;
  if (!evidence) return fail(E::tovrel_holder_requires_attestation_evidence(std::string(key_id), "missing"));
  if (evidence->is_null()) return fail(E::tovrel_holder_requires_attestation_evidence(std::string(key_id), "null"));
  auto read = attestation_evidence_from_value(*evidence);
  if (!read) {
    return fail(E::tovrel_holder_requires_attestation_evidence(std::string(key_id),
                                                               "malformed: " + read.error().message()));
  }
  HardwareType type = hardware_type_of(read->platform_attestation);
  if (!policy.accepted_hardware_types.contains(type)) {
    std::vector<std::string> accepted;
    for (HardwareType t : policy.accepted_hardware_types) accepted.emplace_back(errors::name(t));
    // Sorted by name, so the refusal text does not depend on the order in which the policy's
    // container yields its types.
    std::sort(accepted.begin(), accepted.end());
    return fail(E::hardware_type_not_accepted(std::string(errors::name(type)), std::move(accepted)));
  }
  auto missing = missing_items(read->platform_attestation);
  if (!missing.empty()) return fail(E::attestation_evidence_incomplete(std::string(errors::name(type)), std::move(missing)));
  Timestamp captured = read->nonce_captured_at;
  // A capture instant ahead of our clock beyond the skew bound cannot be a real nonce; without
  // this, a far-future time would stay "fresh" for ever.
  if (captured.seconds > now.seconds + kNonceClockSkewSeconds ||
      (captured.seconds == now.seconds + kNonceClockSkewSeconds && captured.nanos > now.nanos)) {
    // The bound itself is allowed. With now at 100 s + 500 ns, a capture exactly the skew bound
    // ahead, also at 500 ns, passes, while one at 501 ns is refused.
    return fail(E::clock_skew_violation(offset_form(captured), offset_form(now)));
  }
  // Under the default policy an age of exactly 86,400 s passes and one nanosecond more is stale.
  // Captures ahead of now that passed the skew check have age zero here.
  if (later_than(age_between(captured, now), policy.max_nonce_age)) {
    return fail(E::attestation_evidence_stale(time_point(captured), policy.max_nonce_age.seconds));
  }
  return {};
}

// ---- the key write -------------------------------------------------------------------------------

DirResult<void> refuse_nul(std::string_view argument, std::string_view text) {
  if (has_nul(text)) return fail(FederationError::invalid_argument(std::string(argument) + " holds U+0000"));
  return {};
}

DirResult<void> refuse_long_key_texts(const KeyRecord& r) {
  // The key row indexes its id, public key, identity and signer as they are: each holds at most the
  // one limit of key texts.
  if (auto too_long = store::key_text_too_long({{"key_id", r.key_id},
                                                {"pubkey_ed25519_base64", r.pubkey_ed25519_base64},
                                                {"identity_type", r.identity_type},
                                                {"identity_ref", r.identity_ref},
                                                {"scrub_key_id", r.scrub_key_id}})) {
    return fail(FederationError::invalid_argument(std::move(*too_long)));
  }
  return {};
}

DirResult<crypto::Bytes> decode_content_hash(std::string_view hex) {
  auto bytes = crypto::hex_decode(hex);
  if (!bytes) return fail(FederationError::invalid_argument("original_content_hash hex decode: " + bytes.error().message));
  return std::move(*bytes);
}

DirResult<void> check_algorithm(std::string_view algorithm) {
  if (algorithm != "hybrid") {
    return fail(FederationError::invalid_argument("algorithm must be 'hybrid' (got '" + std::string(algorithm) + "')"));
  }
  return {};
}

// Takes the record by value, normalises it and returns it with its row hash set. It does not
// verify signatures: that is the work of verify_key_record_for_write and register_federation_key.
// With hex_and_algorithm false, the content hash is not decoded, content_hash stays empty and the
// algorithm is not checked.
DirResult<PreparedKeyRow> prepare_key_write(KeyRecord record, const AttestationEvidencePolicy& policy, Timestamp now,
                                            bool hex_and_algorithm) {
  if (record.key_id.empty()) return fail(FederationError::invalid_argument("key_id must be non-empty"));
  if (auto ok = refuse_long_key_texts(record); !ok) return fail(std::move(ok.error()));
  // A text column cannot keep U+0000 and a bound parameter would be cut at it.
  if (key_record_holds_nul(record)) return fail(FederationError::invalid_argument("key record holds U+0000"));
  // Must come before the row hash is taken, so that the hash covers the microsecond times the
  // returned record carries and not finer ones that are dropped.
  cut_times_to_micros(record);
  if (record.identity_type == kTovrelHolder) {
    auto admitted = admit_attestation_evidence(policy, record.key_id, record.attestation_evidence, now);
    if (!admitted) return fail(std::move(admitted.error()));
  }
  auto hash = key_record_row_hash(record);
  if (!hash) return fail(std::move(hash.error()));
  // Replaces whatever row hash the caller sent; the record is not refused for carrying a different
  // one.
  record.dizoziz_row_hash = std::move(*hash);
  // The record is moved away here, so the checks below must read out.record.
  PreparedKeyRow out{std::move(record), {}};
  if (hex_and_algorithm) {
    auto bytes = decode_content_hash(out.record.original_content_hash);
    if (!bytes) return fail(std::move(bytes.error()));
    out.content_hash = std::move(*bytes);
    auto alg = check_algorithm(out.record.algorithm);
    if (!alg) return fail(std::move(alg.error()));
  }
  return out;
}

// ---- envelope checks -----------------------------------------------------------------------------

DirResult<void> check_envelope_agreement(const KeyRecord& record) {
  const json::Value& env = record.registration_envelope;
  // An envelope that is not an object has no members to compare, so there is nothing to disagree
  // about.
  if (!env.is_object()) return {};
  struct TextMember {
    std::string_view name;
    const std::string* value;
  };
  const TextMember texts[] = {{"key_id", &record.key_id},
                              {"pubkey_ed25519_base64", &record.pubkey_ed25519_base64},
                              {"identity_type", &record.identity_type},
                              {"identity_ref", &record.identity_ref}};
  // A member the envelope leaves out is not compared. One that is present must be a string equal
  // to the record's text, so an explicit null counts as disagreement.
  for (const auto& m : texts) {
    const json::Value* v = envelope_member(env, m.name);
    if (v && !(v->is_string() && *v->if_string() == *m.value)) return fail(disagreement(m.name));
  }
  // A row still waiting for its post-quantum half may lack the key the envelope names; when it
  // carries one, it must be that one.
  if (const json::Value* v = envelope_member(env, "pubkey_ml_dsa_65_base64")) {
    // When the record has a key, the envelope's member must be that same string, and null is
    // refused. When it has none, null or any string passes and other JSON types are refused.
    if (record.pubkey_ml_dsa_65_base64) {
      if (!(v->is_string() && *v->if_string() == *record.pubkey_ml_dsa_65_base64)) {
        return fail(disagreement("pubkey_ml_dsa_65_base64"));
      }
    } else if (!v->is_null() && !v->is_string()) {
      return fail(disagreement("pubkey_ml_dsa_65_base64"));
    }
  }
  if (const json::Value* v = envelope_member(env, "roles")) {
    const json::Array* items = v->if_array();
    // Count and order both matter: ["a","b"] does not agree with ["b","a"]. A value that is not an
    // array leaves items null, which makes same false and keeps the loop from running.
    bool same = items != nullptr && items->size() == record.roles.size();
    for (std::size_t i = 0; same && i < record.roles.size(); ++i) {
      const json::Value& item = (*items)[i];
      same = item.is_string() && *item.if_string() == record.roles[i];
    }
    if (!same) return fail(disagreement("roles"));
  }
  if (const json::Value* v = envelope_member(env, "valid_from")) {
    if (!same_instant(*v, record.valid_from)) return fail(disagreement("valid_from"));
  }
  if (const json::Value* v = envelope_member(env, "valid_until")) {
    if (!same_instant(*v, record.valid_until)) return fail(disagreement("valid_until"));
  }
  return {};
}

// Makes both forms without asking which one the content hash names, for the completion check,
// which tries the signature against each in turn. Only the RFC 8785 form can report a failure
// here.
DirResult<EnvelopeForms> envelope_forms(const json::Value& envelope) {
  auto jcs = verify::jcs_canonicalize(envelope);
  if (!jcs) return fail(jcs_failure(jcs.error()));
  return EnvelopeForms{std::move(*jcs), verify::canonical_bytes(envelope)};
}

namespace {

// Content hash, envelope agreement and the live signer: what both signed paths check first.
struct Checked {
  // The envelope form whose hash the record declares, not always the RFC 8785 one.
  std::string signed_bytes;
  SignerKeys signer;
};

// The checks on the record alone come before the signer lookup, so a record whose hash or members
// do not match costs no directory read. The signature itself is not checked here: the two callers
// do that over signed_bytes, each with its own policy.
DirResult<Checked> check_signed_record(FederationDirectory& directory, const KeyRecord& record, Timestamp now) {
  auto jcs = verify::jcs_canonicalize(record.registration_envelope);
  if (!jcs) return fail(jcs_failure(jcs.error()));
  std::string jcs_hash;
  auto form = form_named_by_hash(std::move(*jcs), record.registration_envelope, record.original_content_hash, jcs_hash);
  if (!form) {
    // Reports the RFC 8785 hash even though the system's own form was tried as well.
    return fail(FederationError::signature_invalid("registration original_content_hash mismatch: envelope canonicalizes to " +
                                                   jcs_hash + ", record declares " + record.original_content_hash));
  }
  auto agree = check_envelope_agreement(record);
  if (!agree) return fail(std::move(agree.error()));
  auto signer = live_signer(directory, record, now);
  if (!signer) return fail(std::move(signer.error()));
  return Checked{std::move(form->bytes), std::move(*signer)};
}

}  // namespace

// Verifies without storing. Unlike register_federation_key, it leaves the algorithm to
// prepare_key_write and accepts a record that has no post-quantum signature yet.
DirResult<void> verify_key_record_for_write(FederationDirectory& directory, const KeyRecord& record, Timestamp now) {
  if (record.key_id.empty()) return fail(FederationError::invalid_argument("key_id must be non-empty"));
  if (record.scrub_key_id.empty()) return fail(FederationError::invalid_argument("scrub_key_id must be non-empty"));
  if (auto ok = refuse_long_key_texts(record); !ok) return ok;
  auto checked = check_signed_record(directory, record, now);
  if (!checked) return fail(std::move(checked.error()));
  // Without its post-quantum signature the record is hybrid-pending: the Ed25519 half alone must
  // verify, and completion later checks the other half.
  std::optional<std::string_view> pqc_sig;
  // Filled only when the record carries a post-quantum signature, so a pending record is presented
  // with its Ed25519 half alone even if its signer has an ML-DSA-65 key. The views point into
  // record and checked, which both outlive the verify call.
  std::optional<std::string_view> pqc_key;
  if (record.scrub_signature_pqc) {
    pqc_sig = *record.scrub_signature_pqc;
    if (checked->signer.ml_dsa_65) pqc_key = *checked->signer.ml_dsa_65;
  }
  auto verified = verify::verify_hybrid(view(checked->signed_bytes), record.scrub_signature_classical, pqc_sig,
                                        checked->signer.ed25519, pqc_key, verify::PolicyEd25519Fallback{},
                                        std::nullopt);
  if (!verified) return fail(hybrid_failure(verified.error()));
  return {};
}

// The strict way in: it verifies under PolicyStrict, without the Ed25519 fallback that
// verify_key_record_for_write allows, and goes on to store the record.
DirResult<void> register_federation_key(FederationDirectory& directory, KeyRecord record, Timestamp now) {
  if (record.algorithm != "hybrid") {
    return fail(FederationError::invalid_argument("algorithm must be 'hybrid' for registration (got '" +
                                                  record.algorithm + "')"));
  }
  if (record.key_id.empty()) return fail(FederationError::invalid_argument("key_id must be non-empty for registration"));
  if (record.scrub_key_id.empty()) {
    return fail(FederationError::invalid_argument("scrub_key_id must be non-empty for registration"));
  }
  if (auto ok = refuse_long_key_texts(record); !ok) return ok;
  auto checked = check_signed_record(directory, record, now);
  if (!checked) return fail(std::move(checked.error()));
  std::optional<std::string_view> pqc_sig;
  if (record.scrub_signature_pqc) pqc_sig = *record.scrub_signature_pqc;
  // Passed whether or not the record has a post-quantum signature, leaving the strict policy to
  // judge an incomplete pair.
  std::optional<std::string_view> pqc_key;
  if (checked->signer.ml_dsa_65) pqc_key = *checked->signer.ml_dsa_65;
  auto verified = verify::verify_hybrid(view(checked->signed_bytes), record.scrub_signature_classical, pqc_sig,
                                        checked->signer.ed25519, pqc_key, verify::PolicyStrict{}, std::nullopt);
  if (!verified) return fail(hybrid_failure(verified.error()));
  // The record is moved only now because the signature views above point into it.
  return directory.put_public_key(std::move(record));
}

// ---- post-quantum completion ---------------------------------------------------------------------

DirResult<void> verify_key_pqc_completion(const KeyRecord& row, std::string_view pubkey_ml_dsa_65_base64,
                                          std::string_view scrub_signature_pqc) {
  auto refuse = [](std::string detail) { return fail(FederationError::signature_invalid("pqc completion: " + detail)); };
  auto key = crypto::base64_decode(pubkey_ml_dsa_65_base64);
  if (!key) return refuse("pubkey_ml_dsa_65_base64 base64 decode: " + key.error().message);
  // Key and signature lengths are settled before verification, so a wrong size gets its own
  // message instead of a plain failure to verify.
  if (key->size() != crypto::kMlDsa65PublicKeyBytes) return refuse("pubkey_ml_dsa_65_base64 has the wrong length");
  auto sig = crypto::base64_decode(scrub_signature_pqc);
  if (!sig) return refuse("scrub_signature_pqc base64 decode: " + sig.error().message);
  if (sig->size() != crypto::kMlDsa65SignatureBytes) return refuse("scrub_signature_pqc has the wrong length");
  auto classical = crypto::base64_decode(row.scrub_signature_classical);
  if (!classical) return refuse("scrub_signature_classical base64 decode: " + classical.error().message);
  if (const json::Value* named = envelope_member(row.registration_envelope, "pubkey_ml_dsa_65_base64")) {
    // Only a string in the envelope binds the key. A null there, which a pending row may have,
    // leaves the offered key to be judged by its signature.
    if (named->is_string() && *named->if_string() != pubkey_ml_dsa_65_base64) {
      return refuse("the key is not the one the registration envelope names");
    }
  }
  auto forms = envelope_forms(row.registration_envelope);
  if (!forms) return fail(std::move(forms.error()));
  // The system's own form is tried first, as that is what cold_path_pqc_sign signs; the RFC 8785
  // form follows for signers that used it.
  for (const std::string* bytes : {&forms->canonical, &forms->jcs}) {
    crypto::Bytes message(bytes->begin(), bytes->end());
    // The post-quantum signature covers the envelope bytes followed by the decoded Ed25519
    // signature, which ties the two halves together. A 500-byte envelope and a 64-byte signature
    // make a 564-byte message. The order must match cold_path_pqc_sign.
    message.insert(message.end(), classical->begin(), classical->end());
    auto ok = crypto::verify_ml_dsa_65(*key, message, *sig);
    // An error from the verifier counts as no match for this form, so the other form still gets
    // its turn.
    if (ok && *ok) return {};
  }
  return refuse("ML-DSA-65 signature does not verify");
}

// The row hash is computed last, after the key, signature and completion time are in place, since
// it has to describe the completed row.
DirResult<KeyRecord> completed_key_record(KeyRecord row, std::string_view pubkey_ml_dsa_65_base64,
                                          std::string_view scrub_signature_pqc, Timestamp completed_at) {
  row.pubkey_ml_dsa_65_base64 = std::string(pubkey_ml_dsa_65_base64);
  row.scrub_signature_pqc = std::string(scrub_signature_pqc);
  row.pqc_completed_at = completed_at.truncated_to_micros();
  auto hash = key_record_row_hash(row);
  if (!hash) return fail(std::move(hash.error()));
  row.dizoziz_row_hash = std::move(*hash);
  return row;
}

// Reads the row, verifies the offered half against it, then passes the completed record to update,
// which does the write and returns how many rows changed. Nothing is written when an earlier step
// fails.
DirResult<void> attach_key_pqc(FederationDirectory& directory, std::string_view key_id,
                               std::string_view pubkey_ml_dsa_65_base64, std::string_view scrub_signature_pqc,
                               Timestamp now, const KeyPqcUpdate& update) {
  for (std::string_view text : {key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc}) {
    if (auto ok = refuse_nul("argument", text); !ok) return fail(std::move(ok.error()));
  }
  auto row = directory.lookup_public_key(key_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(FederationError::invalid_argument("federation_keys row " + std::string(key_id) + " does not exist"));
  const KeyRecord& current = **row;
  // All three members must be set for a row to count as complete. One that has key and signature
  // but no completion time continues, so that its time can be stamped.
  if (current.pubkey_ml_dsa_65_base64 && current.scrub_signature_pqc && current.pqc_completed_at) {
    return fail(FederationError::conflict("federation_keys row " + std::string(key_id) + " is already PQC-complete"));
  }
  // The ML-DSA-65 key a row already carries is the one its attestations and revocations are checked
  // against: completion never swaps it for another, whoever offers one.
  if (current.pubkey_ml_dsa_65_base64 && *current.pubkey_ml_dsa_65_base64 != pubkey_ml_dsa_65_base64) {
    return fail(FederationError::conflict("federation_keys row " + std::string(key_id) +
                                          " already carries another ML-DSA-65 key"));
  }
  auto verified = verify_key_pqc_completion(current, pubkey_ml_dsa_65_base64, scrub_signature_pqc);
  if (!verified) return fail(std::move(verified.error()));
  // A row that already holds this key with a signature that verifies keeps that signature: the
  // completion only stamps its time.
  std::string signature(scrub_signature_pqc);
  // The held signature is verified only when it differs from the offered one. If it does not
  // verify, the offered signature, which already passed, replaces it.
  if (current.scrub_signature_pqc && *current.scrub_signature_pqc != scrub_signature_pqc &&
      verify_key_pqc_completion(current, pubkey_ml_dsa_65_base64, *current.scrub_signature_pqc)) {
    signature = *current.scrub_signature_pqc;
  }
  // Moves the row out from under current, which must not be read after this; signature is a
  // separate copy for that reason.
  auto completed = completed_key_record(std::move(**row), pubkey_ml_dsa_65_base64, signature, now);
  if (!completed) return fail(std::move(completed.error()));
  auto changed = update(*completed);
  if (!changed) return fail(std::move(changed.error()));
  // The row existed when it was read, so zero changed rows is taken to mean that another
  // completion got in first.
  if (*changed == 0) {
    return fail(FederationError::conflict("federation_keys row " + std::string(key_id) + " was concurrently completed"));
  }
  return {};
}

// Builds the same message that verify_key_pqc_completion rebuilds and returns both texts in
// base64. Each error text starts with the step that failed.
Result<PqcHalf, std::string> cold_path_pqc_sign(const keyring::PqcSigner& signer, const json::Value& envelope,
                                                std::string_view scrub_signature_classical) {
  std::string canonical = verify::canonical_bytes(envelope);
  auto classical = crypto::base64_decode(scrub_signature_classical);
  if (!classical) return fail("classical_sig base64 decode: " + classical.error().message);
  crypto::Bytes message(canonical.begin(), canonical.end());
  message.insert(message.end(), classical->begin(), classical->end());
  auto sig = signer.sign(message);
  if (!sig) return fail("sign: " + sig.error().display());
  auto pk = signer.public_key();
  if (!pk) return fail("public_key: " + pk.error().display());
  return PqcHalf{crypto::base64_encode(*pk), crypto::base64_encode(*sig)};
}

// Returns nothing: a failure to sign or attach is logged and the row is left as it was, still open
// to a later completion.
void cold_path_complete_key(FederationDirectory& directory, const keyring::PqcSigner& signer,
                            std::string_view local_key_id, std::string_view key_id, const json::Value& envelope,
                            std::string_view scrub_signature_classical) {
  if (key_id != local_key_id) return;  // a peer's key is completed by its own holder, never with our key
  auto half = cold_path_pqc_sign(signer, envelope, scrub_signature_classical);
  if (!half) {
    log::warn(log::kBinding, "cold-path PQC sign failed; row stays hybrid-pending",
              {{"key_id", std::string(key_id)}, {"error", half.error()}});
    return;
  }
  auto attached = directory.attach_key_pqc_signature(key_id, half->pubkey_ml_dsa_65_base64, half->scrub_signature_pqc);
  if (!attached) {
    log::warn(log::kBinding, "cold-path PQC attach_key_pqc_signature failed; row stays hybrid-pending",
              {{"key_id", std::string(key_id)}, {"error", attached.error().display()}});
  }
}

}  // namespace quarn::federation
