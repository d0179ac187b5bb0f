// The registration gate, the checks before a signed key record is written, and the hardware
// evidence of tovrel-holder keys.
#include "../directory_test_support.hpp"

namespace quarn::federation::testing {
namespace {

using Kind = errors::FederationErrorKind;
using errors::HardwareType;

// Each test runs once per backend through the fixture's `dir()`. Three entry points are exercised:
// `register_federation_key` checks and stores, `verify_key_record_for_write` is asked for its
// verdict alone, and `put_public_key` stores records that a test wants in place without going
// through the registration gate. Times are passed to the first two as arguments, so a test can
// judge one directory state at different moments.
class Registration : public DirectoryTest {
 protected:
  // A revocation row of `key_id`, effective at `effective_at` (written past the directory: the
  // revocation write belongs to another part of the system).
  void revoke(const std::string& key_id, const std::string& effective_at) {
    // The counter supplies the last digit of the revocation id. The literal holds eleven of the
    // twelve digits in the final UUID group, so the id keeps its proper length for up to nine
    // revocations in one test.
    const int n = ++revocations_;
    // The same row is given in two spellings, SQLite's first: the schema prefix is absent there
    // and the blob is written `x'00'` instead of `'\x00'`. The key is entered as its own revoker
    // and signer, so a test needs no second key to revoke one.
    exec("INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
         "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, dizoziz_row_hash) VALUES ('00000000-0000-4000-8000-00000000000" + std::to_string(n) + "', '" + key_id + "', '" + key_id + "', 'test', '" +
             effective_at + "', '" + effective_at + "', '{}', x'00', 'sig', '" + key_id + "', '" + effective_at + "', 'h')",
         "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
         "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
         "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('00000000-0000-4000-8000-00000000000" + std::to_string(n) + "', '" + key_id + "', '" + key_id +
             "', 'test', '" + effective_at + "', '" + effective_at + "', '{}', '\\x00', 'sig', '" + key_id + "', '" + effective_at + "', 'h')");
  }
  // GoogleTest builds a new fixture object for each test, so numbering starts again at 1 every
  // time.
  int revocations_ = 0;
};
QUARN_BOTH_BACKENDS(Registration);

// Registering an identical record again must succeed instead of being reported as a conflict, and
// this has to hold for both ways of canonicalising the signed envelope.
TEST_P(Registration, SelfSignedHybridRecordInEitherCanonicalFormIsStoredTwice) {
  auto keys = TestKeys::make();
  for (Form form : {Form::Jcs, Form::Canonical}) {
    std::string id = form == Form::Jcs ? "jcs" : "canonical";
    KeyRecord r = self_signed(id, keys, true, form);
    ASSERT_TRUE(register_federation_key(dir(), r, now_utc())) << id;
    EXPECT_TRUE(register_federation_key(dir(), r, now_utc())) << id;
    auto got = dir().lookup_public_key(id);
    // A lookup answers in two layers: the outer result says whether the query worked, the inner
    // optional whether a row exists. Both are tested before the double dereference below.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->scrub_signature_pqc, r.scrub_signature_pqc);
  }
}

// Every case starts from a record for "g" and breaks something in it, then names the error kind
// and the start of the message. Where a record breaks two rules, the expected text shows which
// check runs first.
TEST_P(Registration, GateRefusalsTable) {
  auto keys = TestKeys::make();
  auto other = TestKeys::make();
  struct Case {
    const char* name;
    KeyRecord record;
    Kind kind;
    std::string display_prefix;
  };
  std::vector<Case> cases;
  {
    // The algorithm is wrong and the key id is empty as well. The expected message speaks of the
    // algorithm, which fixes that check ahead of the key id check. It also shows that 'HYBRID'
    // does not match 'hybrid'.
    KeyRecord r = self_signed("g", keys, true);
    r.algorithm = "HYBRID";
    r.key_id = "";
    cases.push_back({"algorithm first", r, Kind::InvalidArgument,
                     "invalid argument: algorithm must be 'hybrid' for registration (got 'HYBRID')"});
  }
  {
    KeyRecord r = self_signed("g", keys, true);
    r.key_id = "";
    cases.push_back({"empty key id", r, Kind::InvalidArgument, "invalid argument: key_id must be non-empty for registration"});
  }
  {
    KeyRecord r = self_signed("g", keys, true);
    r.scrub_key_id = "";
    cases.push_back({"empty signer", r, Kind::InvalidArgument,
                     "invalid argument: scrub_key_id must be non-empty for registration"});
  }
  {
    KeyRecord r = self_signed("g", keys, true);
    // `toupper` changes the letters and leaves the digits, so the hash still denotes the same
    // bytes but is a different text. The refusal pins that the hash is compared as text, in lower
    // case.
    for (auto& c : r.original_content_hash) c = static_cast<char>(std::toupper(c));
    cases.push_back({"upper-case hash", r, Kind::SignatureInvalid,
                     "scrub-signature verification failed: registration original_content_hash mismatch"});
  }
  // The signature is made with the keys in `other` under the name "nobody", which no row in the
  // directory carries, so there is no stored signer to check it against.
  cases.push_back({"unknown signer", signed_record("g", keys, "nobody", other, true), Kind::SignatureInvalid,
                   "scrub-signature verification failed: registration signer (scrub_key_id=nobody) is not registered"});
  // Without the post-quantum half the gate refuses the record, whereas
  // `verify_key_record_for_write` accepts such a pending record further down. The expected text
  // stops after "hybrid-verify: ", leaving the verifier's own wording free to change.
  cases.push_back({"hybrid-pending", self_signed("g", keys, false), Kind::SignatureInvalid,
                   "scrub-signature verification failed: registration hybrid-verify: "});
  {
    KeyRecord r = self_signed("g", keys, true);
    // This is a well-formed signature by the right key over the wrong bytes, so it decodes
    // properly and fails only when it is verified.
    r.scrub_signature_classical = crypto::base64_encode(keys.ed_sign("something else"));
    cases.push_back({"bad signature", r, Kind::SignatureInvalid, "scrub-signature verification failed: registration hybrid-verify: "});
  }
  {
    // The envelope names another key id than the record: only the envelope is signed.
    KeyRecord r = signed_record("g", keys, "g", keys, true, Form::Jcs, js(R"({"key_id":"someone-else"})"));
    // The signature over this envelope holds, so the refusal has to come from comparing the signed
    // "someone-else" with the record's own "g".
    cases.push_back({"envelope disagrees", r, Kind::SignatureInvalid,
                     "scrub-signature verification failed: registration envelope and record disagree on key_id"});
  }
  {
    KeyRecord r = self_signed("g", keys, true);
    r.identity_type = "tovrel_holder";
    r.registration_envelope = js(R"({"purpose":"federation","key_id":"g","note":"caf\u00e9"})");
    cases.push_back({"tovrel holder after signature", r, Kind::TovrelHolderRequiresAttestationEvidence, ""});
  }
  for (const auto& c : cases) {
    auto res = register_federation_key(dir(), c.record, now_utc());
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().variant(), c.kind) << c.name << ": " << res.error().display();
    // `rfind(prefix, 0)` looks for a match at position 0 only, which makes it a starts-with test.
    // An empty prefix matches every message, so such a case checks the kind alone.
    EXPECT_EQ(res.error().display().rfind(c.display_prefix, 0), 0u) << c.name << ": " << res.error().display();
  }
  // None of the refusals may leave a row behind. A gate that stored the record before finishing
  // its checks would be caught here.
  auto none = dir().lookup_public_key("g");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The signer is judged at the time passed to the call, not by the wall clock. The revocation of
// "root" takes effect on 2026-01-05: "c3", registered now, is refused, while "c4", judged at
// 2026-01-04, is accepted even though the revocation row is already stored.
TEST_P(Registration, SignerMustBeRegisteredAliveAndUnrevoked) {
  auto root = TestKeys::make();
  auto child = TestKeys::make();
  ASSERT_TRUE(register_federation_key(dir(), self_signed("root", root, true), now_utc()));
  ASSERT_TRUE(register_federation_key(dir(), signed_record("child", child, "root", root, true), now_utc()));

  // A signer whose validity window has ended signs nothing any more.
  KeyRecord expired = self_signed("expired", root, true);
  // The expired signer is planted with `put_public_key`, which takes it although its window is
  // over. The refusal below therefore concerns its use as a signer and not its presence in the
  // directory.
  expired.valid_until = ts("2026-01-02T00:00:00Z");
  ASSERT_TRUE(dir().put_public_key(expired));
  auto late = register_federation_key(dir(), signed_record("c2", child, "expired", root, true), now_utc());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(),
            "scrub-signature verification failed: registration signer (scrub_key_id=expired) validity window has ended");

  // A revoked signer is refused once its revocation is in effect.
  revoke("root", "2026-01-05T00:00:00+00:00");
  // "root" signed "child" successfully earlier in this test, so the revocation row is the only
  // thing that has changed for it.
  auto revoked = register_federation_key(dir(), signed_record("c3", child, "root", root, true), now_utc());
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().display(),
            "scrub-signature verification failed: registration signer (scrub_key_id=root) is revoked");
  // ... but not before it takes effect.
  EXPECT_TRUE(register_federation_key(dir(), signed_record("c4", child, "root", root, true), ts("2026-01-04T00:00:00Z")));
}

// The write checks ask for less than the gate, since a record with only its classical signature
// passes. What they still refuse is a signature, envelope or key id that does not fit the record.
TEST_P(Registration, WriteChecksAcceptPendingRecordsAndRefuseForgeries) {
  auto keys = TestKeys::make();
  auto other = TestKeys::make();
  KeyRecord pending = self_signed("w", keys, false, Form::Canonical);
  EXPECT_TRUE(verify_key_record_for_write(dir(), pending, now_utc()));
  KeyRecord full = self_signed("w", keys, true);
  EXPECT_TRUE(verify_key_record_for_write(dir(), full, now_utc()));

  KeyRecord forged = pending;
  forged.pubkey_ed25519_base64 = other.ed_pub();  // someone else's key under a valid signature
  auto f = verify_key_record_for_write(dir(), forged, now_utc());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().variant(), Kind::SignatureInvalid);

  // The hash and signature still belong to the old envelope, so replacing the envelope must break
  // the match. Only the kind is compared, which leaves open whether the hash or the signature is
  // checked first.
  KeyRecord rehashed = pending;
  rehashed.registration_envelope = js(R"({"purpose":"other"})");
  auto h = verify_key_record_for_write(dir(), rehashed, now_utc());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().variant(), Kind::SignatureInvalid);

  // An empty key id is reported as an invalid argument and not as a bad signature, so callers can
  // tell a malformed record from a forged one.
  KeyRecord empty = pending;
  empty.key_id = "";
  auto e = verify_key_record_for_write(dir(), empty, now_utc());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().variant(), Kind::InvalidArgument);
}

// ---- evidence --------------------------------------------------------------------------------

constexpr const char* kNow = "2026-06-01T12:00:00Z";

// Builds the JSON of a TPM attestation with chosen parts left out. With `quote` false the whole
// quote disappears and `pcr` has no effect; with `pcr` false the quote stays but its `pcr_values`
// list is empty. The manufacturer is always written, possibly as an empty text, and is spliced in
// unescaped, so it must not contain quotes or backslashes.
std::string tpm(bool discrete, bool quote, bool pcr, bool ek, bool ak, const char* manufacturer) {
  std::string q = quote ? std::string(R"(,"quote":{"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[],)") +
                              (pcr ? R"("pcr_values":[{"index":0,"digest":[1]}],)" : R"("pcr_values":[],)") +
                              R"("timestamp":0})"
                        : "";
  return std::string(R"({"Tpm":{"tpm_version":"2.0","manufacturer":")") + manufacturer + R"(","discrete":)" +
         (discrete ? "true" : "false") + q + (ek ? R"(,"ek_cert":[1])" : "") + (ak ? R"(,"ak_public_key":[2])" : "") +
         "}}";
}

// Wraps a platform attestation in the outer evidence object. The default capture time equals
// `kNow`, giving an age of zero. The additional member `extra` is carried in every evidence built
// here, so the admitted cases also show that an unfamiliar member is tolerated.
std::optional<json::Value> evidence(const std::string& platform, const char* captured = kNow) {
  return js(R"({"platform_attestation":)" + platform + R"(,"nonce_captured_at":")" + captured + R"(","extra":1})");
}

// A case without a kind must be admitted. The last case is both too old and incomplete and expects
// the incomplete kind, so completeness is settled before age.
TEST(AttestationEvidence, AdmissionTable) {
  auto policy = AttestationEvidencePolicy::defaults();
  Timestamp now = ts(kNow);
  struct Case {
    const char* name;
    std::optional<json::Value> evidence;
    std::optional<Kind> kind;
    std::string display;
  };
  const std::string full_tpm = tpm(false, true, true, true, true, "ACME");
  // A missing quote is reported as "quote" alone; "pcr_values" is listed only when a quote is
  // present without values. For the times, noon the day before is exactly 86400 s old and passes,
  // and one microsecond more is stale. Ahead of the clock, 12:05:00 is 300 s and passes, and one
  // microsecond more is a skew violation. 13:00+01:00 is 12:00 UTC, so it has age zero.
  const Case cases[] = {
      {"firmware tpm", evidence(full_tpm), std::nullopt, ""},
      {"missing", std::nullopt, Kind::TovrelHolderRequiresAttestationEvidence,
       "tovrel_holder row requires non-null attestation_evidence (key_id=\"k\"): missing"},
      {"null", json::Value(), Kind::TovrelHolderRequiresAttestationEvidence,
       "tovrel_holder row requires non-null attestation_evidence (key_id=\"k\"): null"},
      {"malformed", js("[1]"), Kind::TovrelHolderRequiresAttestationEvidence, ""},
      {"tpm without quote", evidence(tpm(true, false, false, false, true, "")), Kind::AttestationEvidenceIncomplete,
       "tovrel_holder attestation_evidence incomplete (hardware_type=\"TpmDiscrete\", missing=[\"quote\", \"ek_cert\", "
       "\"manufacturer\"])"},
      {"tpm empty pcr", evidence(tpm(true, true, false, true, true, "A")), Kind::AttestationEvidenceIncomplete,
       "tovrel_holder attestation_evidence incomplete (hardware_type=\"TpmDiscrete\", missing=[\"pcr_values\"])"},
      {"android", evidence(R"({"Android":{"key_attestation_chain":[],"strongbox_backed":false}})"),
       Kind::AttestationEvidenceIncomplete,
       "tovrel_holder attestation_evidence incomplete (hardware_type=\"AndroidKeystore\", "
       "missing=[\"key_attestation_chain\", \"play_integrity_token\"])"},
      {"ios no enclave", evidence(R"({"Ios":{"secure_enclave":false,"app_attest":[1],"device_check_token":[2]}})"),
       Kind::AttestationEvidenceIncomplete, ""},
      {"software", evidence(R"({"Software":{"key_derivation":"","storage":"","security_warning":""}})"),
       Kind::HardwareTypeNotAccepted,
       "tovrel_holder hardware_type \"SoftwareOnly\" not accepted by policy (accepted=[\"AndroidKeystore\", "
       "\"AndroidStrongbox\", \"AwsCloudHsm\", \"AzureHsm\", \"GcpCloudHsm\", \"IntelSgx\", \"IosSecureEnclave\", "
       "\"MacOsSecureEnclave\", \"TpmDiscrete\", \"TpmFirmware\", \"YubiHsm\"])"},
      {"exactly a day old", evidence(full_tpm, "2026-05-31T12:00:00Z"), std::nullopt, ""},
      // Times enter records cut to whole microseconds, so the smallest step past the limit is one.
      {"a microsecond more", evidence(full_tpm, "2026-05-31T11:59:59.999999Z"), Kind::AttestationEvidenceStale,
       "tovrel_holder attestation_evidence stale (captured_at=2026-05-31 11:59:59.999999 UTC, max_age=86400s)"},
      {"offset converted", evidence(full_tpm, "2026-06-01T13:00:00+01:00"), std::nullopt, ""},
      {"slightly ahead", evidence(full_tpm, "2026-06-01T12:05:00Z"), std::nullopt, ""},
      {"far ahead", evidence(full_tpm, "2026-06-01T12:05:00.000001Z"), Kind::ClockSkewViolation, ""},
      {"stale and incomplete", evidence(tpm(true, false, false, true, true, "A"), "2020-01-01T00:00:00Z"),
       Kind::AttestationEvidenceIncomplete, ""},
  };
  for (const auto& c : cases) {
    auto res = admit_attestation_evidence(policy, "k", c.evidence, now);
    // Admitted cases leave the loop body here, because the checks below read `error()`, which a
    // successful result does not have.
    if (!c.kind) {
      EXPECT_TRUE(res.has_value()) << c.name << ": " << (res ? "" : res.error().display());
      continue;
    }
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().variant(), *c.kind) << c.name << ": " << res.error().display();
    // An empty display means that only the kind is fixed for that case.
    if (!c.display.empty()) {
      EXPECT_EQ(res.error().display(), c.display) << c.name;
    }
  }
}

// Listing the software type in the policy only gets the evidence past the type check. The
// completeness check then refuses it with a reason of its own, so configuration alone cannot admit
// a software key.
TEST(AttestationEvidence, PolicyAcceptingSoftwareStillFindsItIncomplete) {
  AttestationEvidencePolicy policy{{HardwareType::SoftwareOnly}, Duration{60, 0}};
  auto res = admit_attestation_evidence(
      policy, "k", evidence(R"({"Software":{"key_derivation":"","storage":"","security_warning":""}})"), ts(kNow));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().display(),
            "tovrel_holder attestation_evidence incomplete (hardware_type=\"SoftwareOnly\", "
            "missing=[\"software_only_not_accepted\"])");
  // An empty set of accepted types refuses everything and is not read as "no restriction". The
  // evidence here is complete, so the type is the only ground for refusal.
  AttestationEvidencePolicy none{{}, Duration{60, 0}};
  auto refused = admit_attestation_evidence(none, "k", evidence(tpm(true, true, true, true, true, "A")), ts(kNow));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "tovrel_holder hardware_type \"TpmDiscrete\" not accepted by policy (accepted=[])");
}

TEST_P(Registration, TovrelHolderWithGoodEvidenceIsStored) {
  auto keys = TestKeys::make();
  KeyRecord r = self_signed("t", keys, false);
  r.identity_type = "tovrel_holder";
  // `put_public_key` takes no time argument, so the evidence is stamped with the present moment.
  // The fixed `kNow` would fall outside the permitted age or skew depending on the day the test
  // runs.
  std::string captured = json::format_rfc3339(now_utc());
  r.attestation_evidence = evidence(tpm(false, true, true, true, true, "ACME"), captured.c_str());
  ASSERT_TRUE(dir().put_public_key(r));
  auto got = dir().lookup_public_key("t");
  ASSERT_TRUE(got && *got);
  // The whole JSON value is compared, so the `extra` member must survive storage too.
  EXPECT_EQ((*got)->attestation_evidence, r.attestation_evidence);
}

}  // namespace
}  // namespace quarn::federation::testing
