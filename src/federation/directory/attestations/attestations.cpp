/*
 * Takes attestations from input to a row ready for storage, in a federation tier that must be
 * signed and a local tier that need not be. Ingest normalises the arguments, runs the admission
 * rules, verifies the signatures against the attester's key, computes the row hash and only then
 * calls the writer. Promotion turns a stored local row into a federation one through the same
 * rules and verification, and a later attach can add a missing post-quantum signature. Storage is
 * reached through the directory and the callbacks passed in, so the steps are the same for each
 * backend.
 */
#include "federation/directory/attestations/attestations.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "federation/rules/duty_holders.hpp"
#include "json/time.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/crypto/ml_dsa.hpp"

namespace quarn::federation {
namespace {

// Gives 0 to 15 for either letter case and -1 for any other character, so callers must test the
// sign before using the value as an index.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// PostgreSQL text cannot hold U+0000, so such a row is refused before it reaches a backend. The
// list is kept by hand: a new text column on the row has to be added here or it goes unchecked.
bool attestation_holds_nul(const Attestation& a) {
  for (const std::string* s : {&a.attestation_id, &a.attesting_key_id, &a.attested_key_id, &a.attestation_type,
                               &a.original_content_hash, &a.scrub_signature_classical, &a.scrub_key_id,
                               &a.dizoziz_row_hash, &a.cohort_scope, &a.tier}) {
    if (has_nul(*s)) return true;
  }
  if (a.scrub_signature_pqc && has_nul(*a.scrub_signature_pqc)) return true;
  for (const auto& k : a.subject_key_ids) {
    if (has_nul(k)) return true;
  }
  return json::contains_nul(a.attestation_envelope);
}

FederationError unverified(const Attestation& a, std::string reason) {
  return FederationError::federation_tier_unverified(a.attestation_id, a.attesting_key_id, std::move(reason));
}

// Text that is not a timestamp and a value that is not a string both give nullopt, which
// same_instant treats as a mismatch.
std::optional<Timestamp> instant_of(const json::Value& v) {
  auto text = v.as_string();
  if (!text) return std::nullopt;
  auto t = json::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return t->truncated_to_micros();
}

// JSON null agrees only with an unset column. Both sides are cut to microseconds, so an envelope
// time ending in .1234567 agrees with a column holding .123456.
bool same_instant(const json::Value& v, const std::optional<Timestamp>& column) {
  if (v.is_null()) return !column;
  auto t = instant_of(v);
  return t && column && *t == column->truncated_to_micros();
}

bool same_text(const json::Value& v, std::string_view column) {
  auto s = v.as_string();
  return s && *s == column;
}

}  // namespace

// Brings the accepted spellings of a UUID to one form, 36 characters in lower case with hyphens,
// so that ids can be compared as plain text. It takes the hyphenated form, 32 bare digits, the
// hyphenated form in braces and the one behind a urn prefix; anything else gives nullopt.
std::optional<std::string> canonical_uuid_text(std::string_view text) {
  // The 9 characters of the prefix and 36 of the UUID make 45. The prefix must be wholly lower or
  // wholly upper case; a mixed one falls through to the length checks and is refused.
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  digits.reserve(32);
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      // A hyphen at any other place is copied as a digit and refused by hex_digit in the loop
      // below.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (text[i] != '-') return std::nullopt;
        continue;
      }
      digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits.assign(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(36);
  // Both branches above leave exactly 32 characters, so the index stays in range. Hyphens go in
  // before digits 8, 12, 16 and 20, which puts them at positions 8, 13, 18 and 23 of the output.
  for (std::size_t i = 0; i < 32; ++i) {
    int d = hex_digit(digits[i]);
    if (d < 0) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back("0123456789abcdef"[d]);
  }
  return out;
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 0.1 gives "0.1". The longest such text is 24 characters, so the buffer cannot run out. No
// terminator is written, hence the end pointer.
std::string shortest_double_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Takes the row by value and returns it normalised. Callers must go on with the returned row,
// since its id spelling and its times may differ from what was passed in, and later comparisons
// and the row hash depend on those forms.
DirResult<Attestation> check_attestation_arguments(Attestation a) {
  if (attestation_holds_nul(a)) return fail(FederationError::invalid_argument("attestation holds U+0000"));
  // JSON has no spelling for NaN or infinity.
  if (a.weight && !std::isfinite(*a.weight)) {
    return fail(FederationError::invalid_argument("weight must be finite"));
  }
  auto id = canonical_uuid_text(a.attestation_id);
  if (!id) return fail(FederationError::invalid_argument("attestation_id is not a valid UUID: " + a.attestation_id));
  a.attestation_id = std::move(*id);
  cut_times_to_micros(a);
  return a;
}

// Compares the row's columns with the members of the envelope, because the signature covers the
// envelope and not the columns. A member is compared only when the envelope carries it; the first
// mismatch is returned with the column's name.
DirResult<void> check_attestation_agreement(const Attestation& a) {
  auto disagree = [&](std::string_view column) {
    return fail(unverified(a, "attestation column " + std::string(column) + " disagrees with the signed envelope"));
  };
  if (a.scrub_key_id != a.attesting_key_id) {
    return fail(unverified(a, "scrub_key_id " + a.scrub_key_id + " is not the attesting key " + a.attesting_key_id));
  }
  const json::Value& env = a.attestation_envelope;
  if (!env.is_object()) return {};
  if (const json::Value* v = env.get("attestation_id")) {
    auto s = v->as_string();
    // The envelope may spell the id in another accepted form, such as upper case. It is normalised
    // before the comparison because the column already is.
    auto id = s ? canonical_uuid_text(*s) : std::nullopt;
    if (!id || *id != a.attestation_id) return disagree("attestation_id");
  }
  for (auto [name, column] : {std::pair<std::string_view, const std::string*>{"attesting_key_id", &a.attesting_key_id},
                              {"attested_key_id", &a.attested_key_id},
                              {"attestation_type", &a.attestation_type},
                              {"cohort_scope", &a.cohort_scope}}) {
    if (const json::Value* v = env.get(name); v && !same_text(*v, *column)) return disagree(name);
  }
  // In a delegation the envelope can name the receiving key as delegate_key_id, while the row has
  // it in attested_key_id, so the generic loop above would miss that pair.
  if (a.attestation_type == "delegates_to") {
    if (const json::Value* v = env.get("delegate_key_id"); v && !same_text(*v, a.attested_key_id)) {
      return disagree("attested_key_id (delegate_key_id)");
    }
  }
  if (const json::Value* v = env.get("subject_key_ids")) {
    const json::Array* items = v->if_array();
    // Order counts: ["a","b"] does not agree with ["b","a"]. The size test comes first and `same`
    // guards the loop, so neither a missing array nor a short one is indexed.
    bool same = items && items->size() == a.subject_key_ids.size();
    for (std::size_t i = 0; same && i < a.subject_key_ids.size(); ++i) same = same_text((*items)[i], a.subject_key_ids[i]);
    if (!same) return disagree("subject_key_ids");
  }
  if (const json::Value* v = env.get("weight")) {
    // Null agrees only with an unset weight. Numbers must be equal as doubles, with no tolerance.
    bool same = v->is_null() ? !a.weight : (a.weight && v->as_f64() && *v->as_f64() == *a.weight);
    if (!same) return disagree("weight");
  }
  if (const json::Value* v = env.get("expires_at"); v && !same_instant(*v, a.expires_at)) return disagree("expires_at");
  if (const json::Value* v = env.get("asserted_at");
      v && !same_instant(*v, std::optional<Timestamp>(a.asserted_at))) {
    return disagree("asserted_at");
  }
  return {};
}

// The step holds the directory by reference, so it must not outlive it.
rules::AttestationStep moderation_step(FederationDirectory& dir) {
  return [&dir](const Attestation& a) { return rules::admit_moderation_attestation(dir, a); };
}

// Checks a row against its own envelope, then the envelope against its declared hash, then the
// attester's key at `now`, and last the signatures. Each failure comes back as the unverified
// error with the row's id and attester, so a caller sees one error kind with differing reasons.
DirResult<void> verify_federation_attestation(FederationDirectory& dir, const Attestation& a, Timestamp now,
                                              bool pqc_optional) {
  if (auto ok = check_attestation_agreement(a); !ok) return ok;
  auto jcs = verify::jcs_canonicalize(a.attestation_envelope);
  if (!jcs) return fail(unverified(a, "attestation_envelope canonicalize: " + jcs.error().display()));
  // A view into the canonical text, not a copy: `jcs` has to stay alive and unchanged until
  // verify_hybrid has run.
  crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(jcs->data()), jcs->size());
  std::string digest = crypto::sha256_hex(bytes);
  // Compared as text, so the row must declare the hash in the same spelling that sha256_hex
  // produces.
  if (digest != a.original_content_hash) {
    return fail(unverified(a, "original_content_hash mismatch: envelope canonicalizes to " + digest +
                                  ", row declares " + a.original_content_hash));
  }
  // The key and its revocation state are read at once.
  auto key = dir.key_at_instant(a.attesting_key_id, now);
  if (!key) {
    return fail(unverified(a, "attester lookup_public_key: " + key.error().display() + " (" +
                                  std::string(key.error().token()) + ")"));
  }
  // The lookup succeeded but found no key, which is worded apart from a lookup that failed.
  if (!key->key) {
    return fail(unverified(a, "attesting_key_id " + a.attesting_key_id +
                                  " is not registered \xE2\x80\x94 no pubkeys to verify the federation-tier signature "
                                  "against"));
  }
  const KeyRecord& k = *key->key;
  // Only a key in force vouches: inside its window and not revoked.
  if (k.valid_from > now || (k.valid_until && *k.valid_until <= now)) {
    return fail(unverified(a, "attesting_key_id " + a.attesting_key_id + " is outside its validity window"));
  }
  if (key->revoked) return fail(unverified(a, "attesting_key_id " + a.attesting_key_id + " is revoked"));
  std::optional<std::string_view> pqc_sig;
  if (a.scrub_signature_pqc) pqc_sig = *a.scrub_signature_pqc;
  // The two post-quantum texts go together: the key's half is passed only beside a signature.
  std::optional<std::string_view> pqc_key;
  // When the row is signed but the key has no post-quantum half, an empty text is passed instead
  // of nullopt, so the verifier still gets both post-quantum arguments or neither.
  if (pqc_sig) pqc_key = k.pubkey_ml_dsa_65_base64 ? std::optional<std::string_view>(*k.pubkey_ml_dsa_65_base64)
                                                   : std::optional<std::string_view>(std::string_view());
  // The fallback needs both the caller's leave and a missing post-quantum signature. If a
  // signature is there, the strict policy applies even when it was optional, so a bad one cannot
  // be passed over.
  const verify::HybridPolicy policy =
      pqc_optional && !pqc_sig ? verify::HybridPolicy(verify::PolicyEd25519Fallback{}) : verify::PolicyStrict{};
  auto verified = verify::verify_hybrid(bytes, a.scrub_signature_classical, pqc_sig, k.pubkey_ed25519_base64, pqc_key,
                                        policy, std::nullopt);
  if (!verified) {
    return fail(unverified(a, "hybrid-verify: " + verified.error().display() + " (" +
                                  std::string(verified.error().token()) + ")"));
  }
  return {};
}

// Fixes the columns that belong to the storage path and then computes the row hash. The tier,
// promotion time and rule have to be set before the hash is taken, or the stored hash would not
// match the stored row.
DirResult<PreparedAttestation> prepare_attestation_row(Attestation a, std::optional<std::uint8_t> rule) {
  if (rule) a.withdraws_admission_rule = rule;
  // Every row this path writes is a federation-tier row, never promoted.
  a.tier = std::string(kDefaultAttestationTier);
  a.promoted_at.reset();
  // Cleared first so that the hash cannot depend on a value the caller sent in this column.
  a.dizoziz_row_hash.clear();
  auto hash = attestation_row_hash(a);
  if (!hash) return fail(std::move(hash.error()));
  a.dizoziz_row_hash = std::move(*hash);
  auto bytes = decode_content_hash(a.original_content_hash);
  if (!bytes) return fail(std::move(bytes.error()));
  PreparedAttestation out{std::move(a), std::move(*bytes), std::nullopt};
  // `a` has been moved into `out` by now, so the type and the envelope are read from there. The
  // reference is kept as a string of its own, apart from the envelope.
  if (is_referencing_attestation_type(out.row.attestation_type)) {
    if (auto ref = envelope_references_attestation_id(out.row.attestation_envelope)) out.reference = std::string(*ref);
  }
  return out;
}

// The order matters: the rules see the normalised row, the signature is checked on that same row,
// and the writer runs only after each earlier step has succeeded, so a refusal leaves nothing
// stored.
DirResult<void> ingest_federation_attestation(FederationDirectory& dir, const rules::AttestationStep& trust_gate,
                                              const rules::AttestationStep& axis_schema,
                                              Attestation input, const AttestationWriter& write, Timestamp now) {
  auto checked = check_attestation_arguments(std::move(input));
  if (!checked) return fail(std::move(checked.error()));
  Attestation a = std::move(*checked);
  // The repeated-reference check runs inside the writer, after the signature check: an
  // unverified statement is never answered with success.
  rules::TierIngestSteps steps;
  steps.trust_gate = trust_gate;
  steps.axis_schema = axis_schema;
  steps.moderation = moderation_step(dir);
  auto rule = rules::admit_federation_attestation(dir, a, steps);
  if (!rule) return fail(std::move(rule.error()));
  if (auto ok = verify_federation_attestation(dir, a, now); !ok) return ok;
  auto prepared = prepare_attestation_row(std::move(a), *rule);
  if (!prepared) return fail(std::move(prepared.error()));
  return write(*prepared);
}

// Decides from the arguments alone, without the directory, whether a statement may stay in the
// local tier. The tests run in order and the first refusal is returned.
DirResult<void> admit_local_tier_attestation(std::string_view attestation_type, std::string_view dimension,
                                             std::string_view attesting_key_id,
                                             const std::vector<std::string>& subject_key_ids,
                                             std::string_view cohort_scope) {
  if (cohort_scope != "self") {
    return fail(FederationError::invalid_argument(
        "local-tier attestations must be cohort_scope='self' (private to the producing occurrence until promotion; "
        "ZOL \xC2\xA7" "10.1.5 tier read-gate, AV-59) \xE2\x80\x94 got '" + std::string(cohort_scope) + "'"));
  }
  if (dimension.starts_with("capacity:")) {
    return fail(FederationError::invalid_argument(
        "capacity:* attestations are ineligible for the local tier (ZOL \xC2\xA7" "7.5 anti-Goodhart, AV-62): capacity "
        "is third-party-attested \xE2\x80\x94 federation-tier, signed, attesting_key_id != attested_key_id"));
  }
  // Refusal takes both conditions. A "withdraws" by key K is refused when subject_key_ids holds K,
  // but passes here when it lists only key M.
  const bool subject_side = attestation_type == "withdraws" || dimension.starts_with("consent:state:revoked");
  if (subject_side &&
      std::find(subject_key_ids.begin(), subject_key_ids.end(), attesting_key_id) != subject_key_ids.end()) {
    return fail(FederationError::invalid_argument(
        "a subject-side revocation (the writer is a member of subject_key_ids) is NOT local-tier-eligible (ZOL "
        "\xC2\xA7" "10.1.3, AV-61): it must be federation-tier signed / promoted within the bounded window"));
  }
  return {};
}

// Builds a complete local-tier row from the caller's input: it supplies the id, the times and the
// scrub key itself and leaves the signature columns unset. It only reads the directory; storing
// the returned row is up to the caller.
DirResult<PreparedLocalAttestation> prepare_local_attestation(FederationDirectory& dir, LocalAttestationInput in,
                                                              Timestamp now) {
  auto dimension_field = rules::json_dimension_field(in.attestation_envelope);
  if (!dimension_field) {
    return fail(FederationError::invalid_argument("local attestation envelope must carry a \"dimension\" string"));
  }
  // An owned copy, because the envelope is moved into the row below while the dimension is still
  // needed for validation and for the result.
  std::string dimension(*dimension_field);
  if (auto ok = admit_local_tier_attestation(in.attestation_type, dimension, in.attesting_key_id, in.subject_key_ids,
                                             in.cohort_scope);
      !ok) {
    return fail(std::move(ok.error()));
  }
  Attestation a;
  a.attesting_key_id = std::move(in.attesting_key_id);
  // Without an attested key the statement is about its own author. The fallback reads `a`, since
  // the input's key was moved from on the line before.
  a.attested_key_id = in.attested_key_id ? std::move(*in.attested_key_id) : a.attesting_key_id;
  a.attestation_type = std::move(in.attestation_type);
  a.weight = in.weight;
  a.asserted_at = now.truncated_to_micros();
  a.expires_at = in.expires_at;
  a.attestation_envelope = std::move(in.attestation_envelope);
  a.scrub_key_id = a.attesting_key_id;
  a.scrub_timestamp = a.asserted_at;
  a.subject_key_ids = std::move(in.subject_key_ids);
  a.cohort_scope = std::move(in.cohort_scope);
  a.tier = "local";
  if (attestation_holds_nul(a)) return fail(FederationError::invalid_argument("attestation holds U+0000"));
  if (a.weight && !std::isfinite(*a.weight)) return fail(FederationError::invalid_argument("weight must be finite"));
  // The rules for a dimension depend on what kind of identity the attester is, so this lookup has
  // to come before validate_dimension.
  auto identity_type = rules::attesting_identity_type(dir, a.attesting_key_id);
  if (!identity_type) return fail(std::move(identity_type.error()));
  if (auto ok = rules::validate_dimension(rules::default_tier_policy(), a.attestation_type, dimension, *identity_type);
      !ok) {
    return fail(std::move(ok.error()));
  }
  std::array<std::uint8_t, 16> id{};
  if (auto r = crypto::random_fill(id); !r) return fail(FederationError::backend("uuid: " + r.error().display()));
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10. For example 0xAB turns into 0x4B and 0xFF into 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  // Sixteen bytes give 32 hex digits, which canonical_uuid_text accepts, so the optional holds a
  // value here.
  a.attestation_id = *canonical_uuid_text(crypto::hex_encode(id));
  // expires_at is still as the caller gave it. It must be cut before the hash is taken, or the
  // hash would cover digits that the stored time lacks.
  cut_times_to_micros(a);
  auto hash = attestation_row_hash(a);
  if (!hash) return fail(std::move(hash.error()));
  a.dizoziz_row_hash = std::move(*hash);
  return PreparedLocalAttestation{std::move(a), std::move(dimension)};
}

// Returns true when this call promoted the row and false when the row was in the federation tier
// already. The changes are made on a copy, which reaches storage through `update` only after the
// rules and the signatures have passed.
DirResult<bool> promote_local_attestation(FederationDirectory& dir, std::string_view attestation_id,
                                          std::string_view original_content_hash,
                                          std::string_view scrub_signature_classical,
                                          std::string_view scrub_signature_pqc, std::string_view scrub_key_id,
                                          Timestamp scrub_timestamp, Timestamp now,
                                          const AttestationPromoteUpdate& update) {
  // Error messages quote the id as the caller spelled it, while the lookup uses the canonical
  // form.
  const std::string given(attestation_id);
  for (auto [name, text] : {std::pair<const char*, std::string_view>{"original_content_hash", original_content_hash},
                            {"scrub_signature_classical", scrub_signature_classical},
                            {"scrub_signature_pqc", scrub_signature_pqc},
                            {"scrub_key_id", scrub_key_id}}) {
    if (auto ok = refuse_nul(name, text); !ok) return fail(std::move(ok.error()));
  }
  auto id = canonical_uuid_text(attestation_id);
  if (!id) return fail(FederationError::invalid_argument("attestation_id uuid: not UUID text: " + given));
  auto found = dir.get_attestation(*id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(FederationError::invalid_argument("federation_attestations row " + given + " does not exist"));
  Attestation row = std::move(**found);
  // Makes a repeated promotion harmless: it ends here without verifying or writing, and keeps the
  // first promotion's signatures and times.
  if (row.tier == kDefaultAttestationTier) return false;
  if (scrub_key_id != row.attesting_key_id) {
    return fail(FederationError::invalid_argument("promotion scrub_key_id " + std::string(scrub_key_id) +
                                                  " is not the attesting key " + row.attesting_key_id));
  }
  auto bytes = crypto::hex_decode(original_content_hash);
  if (!bytes) return fail(FederationError::invalid_argument("original_content_hash hex: " + bytes.error().message));
  const Timestamp at = scrub_timestamp.truncated_to_micros();
  row.original_content_hash = std::string(original_content_hash);
  row.scrub_signature_classical = std::string(scrub_signature_classical);
  // An empty text means no post-quantum signature yet. Both columns are reset together, which
  // leaves the row in the state attach_attestation_pqc can complete later.
  if (scrub_signature_pqc.empty()) {
    row.scrub_signature_pqc.reset();
    row.pqc_completed_at.reset();
  } else {
    row.scrub_signature_pqc = std::string(scrub_signature_pqc);
    row.pqc_completed_at = at;
  }
  row.scrub_key_id = std::string(scrub_key_id);
  row.scrub_timestamp = at;
  row.tier = std::string(kDefaultAttestationTier);
  row.promoted_at = at;
  // The row must stand as a federation-tier row would: the gates, then the signatures.
  rules::TierIngestSteps steps;
  // Only the moderation step is set here; the other members of `steps` keep their defaults, unlike
  // in ingest.
  steps.moderation = moderation_step(dir);
  auto rule = rules::admit_federation_attestation(dir, row, steps);
  if (!rule) return fail(std::move(rule.error()));
  // The last argument lets a row without a post-quantum signature pass on its classical one.
  // Verification also recomputes the digest of the stored envelope, so the hash given by the
  // caller must belong to it.
  if (auto ok = verify_federation_attestation(dir, row, now, true); !ok) return fail(std::move(ok.error()));
  // Taken again because the tier, signatures and times have changed since the local row was
  // hashed.
  row.dizoziz_row_hash.clear();
  auto hash = attestation_row_hash(row);
  if (!hash) return fail(std::move(hash.error()));
  row.dizoziz_row_hash = std::move(*hash);
  auto changed = update(row, *bytes);
  if (!changed) return fail(std::move(changed.error()));
  // Zero changed rows is taken to mean that another promotion got in between the read above and
  // this update, so it is reported as a conflict and not as success.
  if (*changed == 0) {
    return fail(FederationError::conflict("federation_attestations row " + given + " was concurrently promoted"));
  }
  return true;
}

// Adds a post-quantum signature to a federation row that has only its classical one. The signature
// is verified here, against the stored envelope and the attester's registered key, before the row
// is hashed again and handed to `update`.
DirResult<void> attach_attestation_pqc(FederationDirectory& dir, std::string_view attestation_id,
                                       std::string_view scrub_signature_pqc, Timestamp now,
                                       const AttestationPqcUpdate& update) {
  const std::string given(attestation_id);
  if (auto ok = refuse_nul("scrub_signature_pqc", scrub_signature_pqc); !ok) return ok;
  auto id = canonical_uuid_text(attestation_id);
  if (!id) return fail(FederationError::invalid_argument("attestation_id uuid: not UUID text: " + given));
  auto found = dir.get_attestation(*id);
  if (!found) {
    const std::string* m = found.error().message();
    return fail(FederationError::backend("attach lookup: " + (m ? *m : found.error().display())));
  }
  if (!*found) return fail(FederationError::invalid_argument("federation_attestations row " + given + " does not exist"));
  Attestation row = std::move(**found);
  // A signature the row carries is never replaced; the same signature completes a pending row.
  if (row.scrub_signature_pqc && (row.pqc_completed_at || *row.scrub_signature_pqc != scrub_signature_pqc)) {
    return fail(FederationError::conflict("federation_attestations row " + given + " is already PQC-complete"));
  }
  if (row.tier != kDefaultAttestationTier || row.scrub_signature_classical.empty()) {
    return fail(FederationError::invalid_argument("federation_attestations row " + given +
                                                  " is local-tier: it is completed by its promotion"));
  }
  auto refuse = [](std::string detail) { return fail(FederationError::signature_invalid("pqc completion: " + detail)); };
  auto key = dir.lookup_public_key(row.attesting_key_id);
  if (!key) return fail(std::move(key.error()));
  if (!*key || !(*key)->pubkey_ml_dsa_65_base64) return refuse("the attesting key has no registered ML-DSA-65 key");
  const KeyRecord& k = **key;
  // The same half-open window as in verify_federation_attestation, so a key cannot complete a row
  // at the instant its validity ends.
  if (k.valid_from > now || (k.valid_until && *k.valid_until <= now)) {
    return refuse("the attesting key is outside its validity window");
  }
  auto revocations = dir.revocations_for(row.attesting_key_id);
  if (!revocations) return fail(std::move(revocations.error()));
  for (const auto& r : *revocations) {
    // A revocation dated after `now` does not refuse yet; one taking effect exactly at `now` does.
    if (r.effective_at <= now) return refuse("the attesting key is revoked");
  }
  auto pk = crypto::base64_decode(*k.pubkey_ml_dsa_65_base64);
  if (!pk || pk->size() != crypto::kMlDsa65PublicKeyBytes) return refuse("the registered ML-DSA-65 key is unreadable");
  auto sig = crypto::base64_decode(scrub_signature_pqc);
  if (!sig) return refuse("scrub_signature_pqc base64 decode: " + sig.error().message);
  if (sig->size() != crypto::kMlDsa65SignatureBytes) return refuse("scrub_signature_pqc has the wrong length");
  // The post-quantum signature covers the envelope bytes followed by the raw classical signature,
  // which ties the two together. The classical text is therefore decoded before it is appended.
  auto classical = crypto::base64_decode(row.scrub_signature_classical);
  if (!classical) return refuse("scrub_signature_classical base64 decode: " + classical.error().message);
  bool verified = false;
  std::vector<std::string> forms;
  // Two byte forms of the envelope are tried, and a signature over either is accepted. If JCS
  // canonicalization fails, only the second form is left.
  if (auto jcs = verify::jcs_canonicalize(row.attestation_envelope)) forms.push_back(std::move(*jcs));
  forms.push_back(verify::canonical_bytes(row.attestation_envelope));
  for (const auto& bytes : forms) {
    crypto::Bytes message(bytes.begin(), bytes.end());
    message.insert(message.end(), classical->begin(), classical->end());
    auto ok = crypto::verify_ml_dsa_65(*pk, message, *sig);
    // An error from the verifier counts like a signature that does not match: the next form is
    // tried, and the row is refused when none is left.
    if (ok && *ok) {
      verified = true;
      break;
    }
  }
  if (!verified) return refuse("ML-DSA-65 signature does not verify");
  row.scrub_signature_pqc = std::string(scrub_signature_pqc);
  // The completion time is what closes the row to further attachments, and it is set before the
  // hash so that the hash is taken over the finished row.
  row.pqc_completed_at = now.truncated_to_micros();
  row.dizoziz_row_hash.clear();
  auto hash = attestation_row_hash(row);
  if (!hash) return fail(std::move(hash.error()));
  row.dizoziz_row_hash = std::move(*hash);
  auto changed = update(row);
  if (!changed) return fail(std::move(changed.error()));
  // No changed row means another writer completed it after it was read here.
  if (*changed == 0) {
    return fail(FederationError::conflict("federation_attestations row " + given + " was concurrently completed"));
  }
  return {};
}

// Hands the row to the shared cold-path routine with a callback that attaches the resulting
// signature through the directory. Nothing is returned, so a caller cannot learn the outcome from
// this call; the two texts in `row` word a skip and a failed attach.
void cold_path_complete_attestation(FederationDirectory& dir, const keyring::PqcSigner& signer,
                                    std::string_view local_ed25519_pubkey_b64, std::string_view attestation_id,
                                    const json::Value& envelope, std::string_view scrub_signature_classical) {
  const OwnRowColdPath row{"attestation_id", attestation_id,
                           "cold-path PQC skipped: attestation not signed by the local identity",
                           "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending"};
  cold_path_complete_own_row(signer, local_ed25519_pubkey_b64, row, envelope, scrub_signature_classical,
                             [&](const std::string& sig, const std::string&) {
                               return dir.attach_attestation_pqc_signature(attestation_id, sig);
                             });
}

// A broken foreign key means the row names something that is not stored, which is the caller's
// input and not a storage fault, so the two get different error kinds.
FederationError attestation_insert_failure(bool foreign_key, std::string_view text) {
  if (foreign_key) return FederationError::invalid_argument("FK constraint violated on attestation insert: " + std::string(text));
  return FederationError::backend("insert attestation: " + std::string(text));
}

}  // namespace quarn::federation
