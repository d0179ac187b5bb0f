// Trace signature verification at ingest: the pure check of one trace, then the lookup, the
// diagnostics and the warnings on both backends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "../../store/postgres/pg_test_env.hpp"
#include "../../support/backend_fixture.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/trace_verify.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/log.hpp"

namespace quarn::ingest {
namespace {

using verify::CompleteTrace;
using verify::HybridVerifyError;

// The store's key sample on the engine's backend, as the check reads it on a miss.
Result<PublicKeySample, errors::StoreError> sample_public_keys_at(const engine::BackendDispatch& backend,
                                                                  std::uint32_t limit, UtcTime now) {
  // The time is a parameter, so a test can pin the instant that decides which keys count as
  // current; sample_public_keys passes the real clock instead.
  return engine::with_store<Store>(backend, [&](auto& s) { return s.sample_current_keys(limit, now); });
}
Result<PublicKeySample, errors::StoreError> sample_public_keys(const engine::BackendDispatch& backend,
                                                               std::uint32_t limit) {
  return sample_public_keys_at(backend, limit, utc_now());
}

// ---- signers and traces -------------------------------------------------------------------------

struct Signer {
  // The seeds and key pair stand before the public texts because members are initialised in
  // declaration order and ed_pub and pq_pub are derived from them.
  crypto::Bytes ed_seed;
  crypto::MlDsa65KeyPair pq;
  std::string ed_pub;
  std::string pq_pub;

  // Everything follows from one byte, so runs repeat exactly: seed 7 gives 32 bytes of 7 for
  // Ed25519 and 32 bytes of 107 for ML-DSA-65. The offset of 100 keeps the two seeds apart; a seed
  // above 155 would wrap in the cast. The results are dereferenced unchecked, so a failed
  // derivation is not reported as a test failure.
  explicit Signer(std::uint8_t seed)
      : ed_seed(32, seed),
        pq(*crypto::mldsa65_keypair_from_seed(crypto::Bytes(32, static_cast<std::uint8_t>(seed + 100)))),
        ed_pub(crypto::base64_encode(*crypto::ed25519_public_from_seed(ed_seed))),
        pq_pub(crypto::base64_encode(pq.public_key)) {}

  // The key as a lookup would return it. Without with_pq the ML-DSA-65 member stays nullopt, which
  // stands for a row registered with Ed25519 alone.
  SigningKey key(bool with_pq) const {
    SigningKey k{*crypto::ed25519_public_from_seed(ed_seed), std::nullopt};
    if (with_pq) k.ml_dsa_65_pubkey_base64 = pq_pub;
    return k;
  }
};

// The local static builds the key pair on first use and keeps it for the whole run, so the
// returned reference stays valid and key generation is not repeated per test.
const Signer& alice() {
  static const Signer s(7);
  return s;
}
const Signer& mallory() {
  static const Signer s(8);
  return s;
}

// System is the output of canonical_bytes, Jcs that of jcs_canonicalize. Both start from the same
// canonical value and differ only in how it is written out.
enum class Form { System, Jcs };

// The bytes an agent signs for the trace's version, written in the given form.
std::string signed_bytes(const CompleteTrace& t, Form form) {
  // Yields no value for a version the dispatch does not know, such as "2.8"; the fallback below
  // lets those tests still carry a real signature.
  auto value = verify::canonical_trace_value_for_version(t);
  if (!value) value = verify::canonical_trace_value_2_7_0(t);  // an unknown version: sign something
  if (form == Form::System) return verify::canonical_bytes(*value);
  return *verify::jcs_canonicalize(*value);
}

// An exact match on the text, which is enough for kVersions. It is not the major-version parse of
// schema_major_at_least_3: "3.1" would get System here.
Form form_of(std::string_view version) { return version == "3.0.0" ? Form::Jcs : Form::System; }

// A trace of `version` with non-ASCII data (the two forms differ on it) and a deployment profile.
CompleteTrace unsigned_trace(std::string_view version, std::string_view key_id) {
  std::string text = R"({"trace_id":"t-1","thought_id":"th-1","agent_id_hash":"ah","started_at":"2025-01-31T12:00:00Z",
    "completed_at":"2025-01-31T12:00:01.5+01:00","trace_level":"detailed","trace_schema_version":")" +
                     std::string(version) + R"(","signature":"","signature_key_id":"","deployment_profile":{"agent_role":"r","agent_template":"tpl","deployment_domain":"d",
    "deployment_type":"ty","deployment_trust_mode":"m"},
    "components":[{"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-01-31T12:00:01Z",
    "data":{"caf\u00e9":1.50,"b":"\u20ac","n":null}},
    {"component_type":"observation","event_type":"THOUGHT_START","timestamp":"2025-01-31T12:00:00Z","data":{}}]})";
  auto t = verify::deserialize_complete_trace(text);
  EXPECT_TRUE(t) << t.error().message();
  // EXPECT_TRUE does not leave the function, and ASSERT cannot be used where a value is returned,
  // so this return keeps a failed parse from being dereferenced.
  if (!t) return {};
  // Set on the parsed trace rather than spliced into the JSON, so an id may hold bytes that would
  // need escaping, such as the NUL in one of the lookup tests.
  t->signature_key_id = std::string(key_id);
  return *t;
}

// Signs the trace: Ed25519 over the bytes, ML-DSA-65 over the bytes and the Ed25519 signature.
void sign(CompleteTrace& t, const Signer& s, Form form, bool hybrid = true) {
  // The bytes are taken from the trace as it stands now. Tests that tamper change a signed field
  // after this call; tests that want a valid signature must make their changes before it.
  const std::string msg = signed_bytes(t, form);
  auto ed = *crypto::ed25519_sign(s.ed_seed, crypto::as_bytes(msg));
  t.signature = crypto::base64_encode(ed);
  // Cleared first, so that signing a hybrid trace again with hybrid false leaves no old ML-DSA-65
  // half behind.
  t.signature_ml_dsa_65.reset();
  t.pubkey_ml_dsa_65.reset();
  if (!hybrid) return;
  // The ML-DSA-65 message is the canonical bytes followed by the raw 64-byte Ed25519 signature,
  // not its base64 text. That order binds the second signature to the first: replacing the Ed25519
  // signature also breaks the ML-DSA-65 one.
  crypto::Bytes bound(msg.begin(), msg.end());
  bound.insert(bound.end(), ed.begin(), ed.end());
  t.signature_ml_dsa_65 = crypto::base64_encode(*crypto::mldsa65_sign(s.pq.secret_key, bound));
  t.pubkey_ml_dsa_65 = s.pq_pub;
}

// Signs with alice's keys whatever key_id says. Tests that use another id register alice's public
// key under it, so that the id is the only thing that varies.
CompleteTrace signed_trace(std::string_view version, std::string_view key_id = "alice", bool hybrid = true) {
  CompleteTrace t = unsigned_trace(version, key_id);
  sign(t, alice(), form_of(version), hybrid);
  return t;
}

// form_of gives Jcs to the last of these and System to the other three, so a loop over the list
// covers both forms.
const std::vector<std::string> kVersions = {"2.7.legacy", "2.7.0", "2.7.9", "3.0.0"};

// ---- without storage ----------------------------------------------------------------------------

TEST(SchemaMajor, AtLeastThree) {
  // A leading plus, leading zeros and a missing minor part are accepted. 4294967295 is the largest
  // 32-bit unsigned value and still counts as a major version.
  for (const char* v : {"3.0.0", "+3.1", "03.0", "7", "4294967295.1", "3"}) EXPECT_TRUE(schema_major_at_least_3(v)) << v;
  // Input that does not parse gives false, not an error. 4294967296 is one past the 32-bit range
  // and must not wrap to 0 or be cut short, and the row of nines does not fit 64 bits either.
  // "3a.0" shows that the whole part before the dot has to be a number.
  for (const char* v : {"2.7.9", "2.7.legacy", "", "-3.0", "x.1", "4294967296.0", "+", "-", "+.3", "++3", "3a.0",
                        ".3", "99999999999999999999"}) {
    EXPECT_FALSE(schema_major_at_least_3(v)) << v;
  }
  // The addresses are compared, so this checks which rule is chosen and not what it writes.
  EXPECT_EQ(canonical_rule_for("3.0.0"), &jcs_rule);
  EXPECT_EQ(canonical_rule_for("2.7.9"), &python_json_dumps_rule);
}

TEST(VerifyCompleteTrace, EveryVersionVerifiesOverItsOwnFormOnly) {
  for (const auto& version : kVersions) {
    // Signed in the version's own form, then checked against a key that has both halves
    // registered, so the ML-DSA-65 comparison is exercised as well.
    CompleteTrace t = signed_trace(version);
    auto ok = verify_trace_with_key(t, alice().key(true));
    ASSERT_TRUE(ok) << version << ": " << ok.error().display();
    EXPECT_EQ(ok->kind, verify::HybridOutcome::Kind::HybridVerified);
    // Signed over the other form: the bytes differ (non-ASCII data, the number 1.50).
    sign(t, alice(), form_of(version) == Form::Jcs ? Form::System : Form::Jcs);
    auto wrong = verify_trace_with_key(t, alice().key(true));
    ASSERT_FALSE(wrong) << version;
    // A trace signed over the other form has no error kind of its own; it shows up as a signature
    // that does not verify.
    EXPECT_EQ(wrong.error().token(), "verify_hybrid_crypto") << version;
  }
}

TEST(VerifyCompleteTrace, ExplicitRuleIsTheOneApplied) {
  // A trace of "2.7.9" is signed in the System form. Handing over the other rule makes it fail,
  // which shows that the argument decides and the version in the trace does not override it.
  CompleteTrace t = signed_trace("2.7.9");
  const std::string pub = alice().ed_pub;
  EXPECT_TRUE(verify_complete_trace(t, &python_json_dumps_rule, pub));
  auto r = verify_complete_trace(t, &jcs_rule, pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "verify_hybrid_crypto");
}

TEST(VerifyCompleteTrace, FailureKindsOfOneTrace) {
  struct Case {
    const char* name;
    // Receives both the trace and the registered key, because some failures come from the trace
    // and others from what the store holds for the signer.
    std::function<void(CompleteTrace&, SigningKey&)> change;
    HybridVerifyError::Kind kind;
    std::string message;  // for the crypto kind, when it is ours; empty: not checked
  };
  // Each change starts from a valid hybrid "2.7.0" trace and a key without ML-DSA-65, so the
  // change itself is the sole cause of the failure.
  const std::vector<Case> cases = {
      {"classical only", [](CompleteTrace& t, SigningKey&) { sign(t, alice(), Form::System, false); },
       HybridVerifyError::Kind::PendingRejected, ""},
      {"classical only, key has ML-DSA", [](CompleteTrace& t, SigningKey& k) {
         // The same classical-only trace as in the case before, now with an ML-DSA-65 key
         // registered: the rejection does not depend on what the signer has registered.
         sign(t, alice(), Form::System, false);
         k = alice().key(true);
       },
       HybridVerifyError::Kind::PendingRejected, ""},
      {"pq signature without pq key", [](CompleteTrace& t, SigningKey&) { t.pubkey_ml_dsa_65.reset(); },
       HybridVerifyError::Kind::PqcFieldsMismatch, ""},
      {"signature not base64", [](CompleteTrace& t, SigningKey&) { t.signature = "!!!!"; },
       HybridVerifyError::Kind::Base64, ""},
      {"short signature", [](CompleteTrace& t, SigningKey&) { t.signature = crypto::base64_encode(crypto::Bytes(63, 1)); },
       HybridVerifyError::Kind::InvalidLength, ""},
      {"wrong Ed25519 signature", [](CompleteTrace& t, SigningKey&) { t.trace_id = "t-2"; },
       HybridVerifyError::Kind::Crypto, ""},
      {"another signer's key", [](CompleteTrace&, SigningKey& k) { k = mallory().key(false); },
       HybridVerifyError::Kind::Crypto, ""},
      {"unknown version", [](CompleteTrace& t, SigningKey&) {
         // The version is changed before signing, so the signature covers the changed trace and
         // the expected message can come only from the version dispatch.
         t.trace_schema_version = "2.8";
         sign(t, alice(), Form::System);
       },
       HybridVerifyError::Kind::Crypto, "canonicalize: unsupported schema version for verify dispatch: 2.8"},
      {"empty version", [](CompleteTrace& t, SigningKey&) { t.trace_schema_version = ""; },
       HybridVerifyError::Kind::Crypto, "canonicalize: unsupported schema version for verify dispatch: "},
      // A valid hybrid signature made with a key of the sender's own choosing, for a signer whose
      // registered ML-DSA-65 key is another.
      {"presented ML-DSA key differs from the registered one", [](CompleteTrace& t, SigningKey& k) {
         // The Ed25519 half is alice's and the ML-DSA-65 half is mallory's over the matching bound
         // bytes, so both signatures are valid for the keys presented. What refuses the trace is
         // the comparison with the registered key.
         const std::string msg = signed_bytes(t, Form::System);
         auto ed = *crypto::ed25519_sign(alice().ed_seed, crypto::as_bytes(msg));
         crypto::Bytes bound(msg.begin(), msg.end());
         bound.insert(bound.end(), ed.begin(), ed.end());
         t.signature = crypto::base64_encode(ed);
         t.signature_ml_dsa_65 = crypto::base64_encode(*crypto::mldsa65_sign(mallory().pq.secret_key, bound));
         t.pubkey_ml_dsa_65 = mallory().pq_pub;
         // The registered ML-DSA-65 key is needed here: with key(false) the presented key would be
         // used as carried and the trace would pass.
         k = alice().key(true);
       },
       HybridVerifyError::Kind::Crypto, "ml_dsa_65 public key does not match the key registered for alice"},
  };
  for (const auto& c : cases) {
    // Trace and key are built anew for each case, so no change carries over into the next.
    CompleteTrace t = signed_trace("2.7.0");
    SigningKey key = alice().key(false);
    c.change(t, key);
    auto r = verify_trace_with_key(t, key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

TEST(VerifyCompleteTrace, RegisteredMlDsaKeyEqualToThePresentedOnePasses) {
  auto r = verify_trace_with_key(signed_trace("2.7.9"), alice().key(true));
  ASSERT_TRUE(r) << r.error().display();
  // Without a registered ML-DSA key the presented one is used as carried.
  EXPECT_TRUE(verify_trace_with_key(signed_trace("2.7.9"), alice().key(false)));
}

// ---- on both backends ---------------------------------------------------------------------------

std::string rfc3339(UtcTime t) { return format_rfc3339_z(std::chrono::floor<std::chrono::seconds>(t)); }

// `t` written with the offset +HH:00 (hours may be negative).
std::string with_offset(UtcTime t, int hours) {
  // Shifts the instant by the offset, prints it as if it were UTC, then replaces the Z. For 12:00Z
  // and 14 hours the text is 02:00 on the next day with +14:00, which still names 12:00Z.
  std::string local = rfc3339(t + std::chrono::hours(hours));
  local.pop_back();
  char offset[16];  // room for any int, which GCC cannot rule out for %02d
  // The sign is written apart from the digits so that the zero padding works on the magnitude: -8
  // gives "-08:00", and 0 gives "+00:00".
  std::snprintf(offset, sizeof offset, "%c%02d:00", hours < 0 ? '-' : '+', hours < 0 ? -hours : hours);
  return local + offset;
}

// Runs each test once per backend named in the parameter list. exec takes the SQLite statement
// first and the PostgreSQL one second, since the table prefix and the binary literals differ.
class VerifyAtIngestTest : public quarn::testing::BackendTest {
 protected:

  // A key row; empty texts for NULL.
  void insert_key(const std::string& key_id, const std::string& ed_pub, const std::string& pq_pub = "",
                  const std::string& valid_until = "") {
    // Quotes without escaping, so the values must not contain a single quote; base64 texts and the
    // times used here have none.
    auto q = [](const std::string& s) { return s.empty() ? std::string("NULL") : "'" + s + "'"; };
    const std::string cols =
        " (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
        "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" +
        key_id + "', " + q(ed_pub) + ", " + q(pq_pub) + ", 'hybrid', 'agent', 'ref', '2025-01-01T00:00:00Z', " +
        q(valid_until) + ", '{}', ";
    // The common text stops just before the content hash, the first value the backends write
    // differently: x'00' in SQLite, '\x00' in PostgreSQL.
    exec("INSERT INTO federation_keys" + cols + "x'00', 'sig', '" + key_id + "', '2025-01-01T00:00:00Z', 'h')",
         "INSERT INTO quarnvorn.federation_keys" + cols + "'\\x00', 'sig', '" + key_id +
             "', '2025-01-01T00:00:00Z', 'h')");
  }

  void insert_revocation(const std::string& key_id, const std::string& effective_at) {
    ++revocations_;
    char id[40];
    // The counter fills the last twelve digits of a UUID, so the first revocation ends in
    // 000000000001 and several rows in one test get distinct ids.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", revocations_);
    // revoked_at is the same past date in each row and effective_at is the one that varies. The
    // tests with a later effective_at show that the latter decides when the key stops being
    // current.
    const std::string cols =
        " (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" +
        std::string(id) + "', '" + key_id + "', '" + key_id + "', '2025-01-01T00:00:00Z', '" + effective_at + "', '{}', ";
    exec("INSERT INTO federation_revocations" + cols + "x'00', 'sig', '" + key_id + "', '2025-01-01T00:00:00Z', 'h')",
         "INSERT INTO quarnvorn.federation_revocations" + cols + "'\\x00', 'sig', '" + key_id +
             "', '2025-01-01T00:00:00Z', 'h')");
  }

  // The token of the failure, or "" when the trace verified.
  std::string ingest(const CompleteTrace& t) {
    // No cache is passed, so the key is read from the store on each call.
    auto r = verify_trace_at_ingest(backend_, t, kBodySha);
    return r ? std::string() : std::string(r.error().token());
  }

  std::vector<log::Event> warnings(const log::ScopedCapture& cap) const {
    std::vector<log::Event> out;
    for (auto& e : cap.events()) {
      // Keeps warnings of the ingest target alone, so that log lines of other levels or from other
      // parts do not upset the counts the tests check.
      if (e.level == log::Level::Warn && e.target == log::kIngest) out.push_back(e);
    }
    return out;
  }

  // Stands for the hash of the request body. The tests expect it back unchanged in the warnings;
  // it is not computed from the traces.
  static constexpr std::string_view kBodySha = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";
  // Starts at 0 for each test, as gtest builds a new fixture object every time.
  int revocations_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, VerifyAtIngestTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(VerifyAtIngestTest, EveryVersionVerifiesAgainstTheRegisteredKey) {
  insert_key("alice", alice().ed_pub, alice().pq_pub);
  // Opened after the key is inserted and before the first check, so the empty list below covers
  // all four versions.
  log::ScopedCapture cap;
  for (const auto& version : kVersions) EXPECT_EQ(ingest(signed_trace(version)), "") << version;
  EXPECT_TRUE(warnings(cap).empty());
}

TEST_P(VerifyAtIngestTest, ClassicalOnlyIsHybridRequired) {
  // Registered without ML-DSA-65, so nothing but the missing half of the signature can be the
  // reason for the rejection.
  insert_key("alice", alice().ed_pub);
  for (const auto& version : kVersions) {
    // One capture per version, so the count of exactly one warning holds for each trace on its
    // own.
    log::ScopedCapture cap;
    CompleteTrace t = signed_trace(version, "alice", false);
    t.trace_level = verify::TraceLevel::Generic;
    // Signed again after the level changes, so that the Ed25519 signature matches the trace as
    // sent and the failure is the missing ML-DSA-65 half, not a bad signature.
    sign(t, alice(), form_of(version), false);
    auto r = verify_trace_at_ingest(backend_, t, kBodySha);
    ASSERT_FALSE(r) << version;
    EXPECT_EQ(r.error().token(), "verify_hybrid_required");
    EXPECT_EQ(r.error().display(),
              "verify: hybrid required: classical-only trace rejected at admission (trace-tier hard cut)");
    auto w = warnings(cap);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message,
              "quarn-persist: verify_hybrid_required — Full-mode classical-only trace REJECTED at admission (#225 "
              "trace-tier hard cut)");
    // The count comes first, so an additional field would also fail the test, not just a missing
    // one.
    ASSERT_EQ(w[0].fields.size(), 3u);
    EXPECT_EQ(*w[0].field("envelope_signer_id"), "alice");
    EXPECT_EQ(*w[0].field("wire_body_sha256"), kBodySha);
    EXPECT_EQ(*w[0].field("trace_id"), "t-1");
  }
}

TEST_P(VerifyAtIngestTest, HybridFailureLogsTheContentHashes) {
  insert_key("alice", alice().ed_pub, alice().pq_pub);
  CompleteTrace t = signed_trace("2.7.0");
  // Changed after signing, so both signatures are intact in form but no longer match the bytes
  // built from the trace.
  t.thought_id = "th-tampered";
  log::ScopedCapture cap;
  auto r = verify_trace_at_ingest(backend_, t, kBodySha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "verify_hybrid_failed");
  EXPECT_EQ(r.error().display(), "verify: hybrid verify failed: verify_hybrid_crypto");
  auto w = warnings(cap);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "quarn-persist: verify_hybrid_failed — hybrid (Ed25519 + ML-DSA-65) verify rejected the trace");
  // Both hashes are taken from the tampered trace, that is, from the bytes the check saw and not
  // the ones that were signed. Comparing them with the sender's own hash is what shows where the
  // two sides differ.
  const std::string nine = verify::canonical_bytes(verify::canonical_trace_value_2_7_0(t));
  const std::string two = verify::canonical_bytes(verify::canonical_trace_value_legacy(t));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"envelope_signer_id", "alice"},
      {"wire_body_sha256", std::string(kBodySha)},
      {"hybrid_error", "verify_hybrid_crypto"},
      {"canonical_9field_sha256", crypto::sha256_hex(crypto::as_bytes(nine))},
      {"canonical_2field_sha256", crypto::sha256_hex(crypto::as_bytes(two))},
      {"canonical_9field_bytes_len", std::to_string(nine.size())},
      {"canonical_2field_bytes_len", std::to_string(two.size())},
      {"signature_b64_prefix", t.signature.substr(0, 16)},
  };
  // An ASSERT, because the loop below indexes the logged fields by the expected length.
  ASSERT_EQ(w[0].fields.size(), expected.size());
  // Compared by position, so the order of the fields is part of what is checked.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(w[0].fields[i].name, expected[i].first);
    EXPECT_EQ(w[0].fields[i].value, expected[i].second) << expected[i].first;
  }
  // A "2.7.0" trace's 9-field bytes are what its signature covers.
  EXPECT_EQ(nine, signed_bytes(t, Form::System));
}

TEST_P(VerifyAtIngestTest, HybridFailureKindsReachTheError) {
  insert_key("alice", alice().ed_pub, alice().pq_pub);
  CompleteTrace no_pub = signed_trace("2.7.9");
  no_pub.pubkey_ml_dsa_65.reset();
  CompleteTrace bad_version = signed_trace("2.7.0");
  bad_version.trace_schema_version = "2.8";
  // Classical only and tampered as well. The expected result is verify_hybrid_failed rather than
  // verify_hybrid_required, so a wrong Ed25519 signature is reported ahead of the missing
  // ML-DSA-65 half.
  CompleteTrace wrong_classical = signed_trace("2.7.9", "alice", false);
  wrong_classical.trace_id = "other";
  // Another holder's ML-DSA-65 key with a valid hybrid signature: refused, alice registered her own.
  CompleteTrace foreign_pq = signed_trace("3.0.0");
  {
    const std::string msg = signed_bytes(foreign_pq, Form::Jcs);
    crypto::Bytes bound(msg.begin(), msg.end());
    // The Ed25519 signature from signed_trace is kept and decoded, since the ML-DSA-65 message
    // needs its raw bytes. Only the second half is then replaced with mallory's.
    auto ed = *crypto::base64_decode(foreign_pq.signature);
    bound.insert(bound.end(), ed.begin(), ed.end());
    foreign_pq.signature_ml_dsa_65 = crypto::base64_encode(*crypto::mldsa65_sign(mallory().pq.secret_key, bound));
    foreign_pq.pubkey_ml_dsa_65 = mallory().pq_pub;
  }
  const std::vector<std::pair<CompleteTrace, std::string>> cases = {
      {no_pub, "verify_hybrid_pqc_fields_mismatch"},
      {bad_version, "verify_hybrid_crypto"},
      {wrong_classical, "verify_hybrid_crypto"},
      {foreign_pq, "verify_hybrid_crypto"},
  };
  for (const auto& [trace, hybrid_error] : cases) {
    log::ScopedCapture cap;
    auto r = verify_trace_at_ingest(backend_, trace, kBodySha);
    ASSERT_FALSE(r) << hybrid_error;
    EXPECT_EQ(r.error().token(), "verify_hybrid_failed");
    // The outer token is the same for all four cases; the underlying kind survives in the display
    // text and in the hybrid_error field.
    EXPECT_EQ(r.error().display(), "verify: hybrid verify failed: " + hybrid_error);
    auto w = warnings(cap);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(*w[0].field("hybrid_error"), hybrid_error);
  }
}

TEST_P(VerifyAtIngestTest, UnknownKeyLogsTheCurrentKeysSample) {
  // These seven ids and "a-later-revoked" are the eight current keys expected below. "a-expired"
  // and "a-revoked" would sort near the front of the sample if they were wrongly counted. The
  // insertion order is mixed so that the sorted result is not an accident.
  for (const char* id : {"k5", "k1", "Zed", "k3", "k4", "k2", "k6"}) insert_key(id, alice().ed_pub);
  insert_key("a-expired", alice().ed_pub, "", "2020-01-01T00:00:00Z");
  insert_key("a-revoked", alice().ed_pub);
  insert_revocation("a-revoked", "2021-01-01T00:00:00Z");
  insert_key("a-later-revoked", alice().ed_pub);
  insert_revocation("a-later-revoked", "2999-01-01T00:00:00Z");
  // The length argument keeps the NUL, giving the four bytes 6b 31 00 78. "k1" is a registered
  // key, so a lookup that stopped at the NUL would find it instead of missing. An expired and a
  // revoked key are reported exactly like one that was never registered.
  for (const auto& id : {std::string("nobody"), std::string("k1\0x", 4), std::string("a-expired"),
                         std::string("a-revoked")}) {
    log::ScopedCapture cap;
    auto r = verify_trace_at_ingest(backend_, signed_trace("2.7.0", id), kBodySha);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().token(), "verify_unknown_key");
    EXPECT_EQ(r.error().display(), "verify: unknown signing key id: " + id);
    auto w = warnings(cap);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message, "quarn-persist: verify_unknown_key — lookup miss");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"envelope_signer_id", id},
        {"looked_up_id_bytes_hex", crypto::hex_encode(crypto::as_bytes(id))},
        {"looked_up_id_byte_len", std::to_string(id.size())},
        {"wire_body_sha256", std::string(kBodySha)},
        {"tovrel_public_keys_size", "8"},
        // Bytewise: upper case before lower case, on both backends.
        {"tovrel_public_keys_sample", R"(["Zed","a-later-revoked","k1","k2","k3"])"},
    };
    ASSERT_EQ(w[0].fields.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(w[0].fields[i].name, expected[i].first);
      EXPECT_EQ(w[0].fields[i].value, expected[i].second) << expected[i].first;
    }
  }
  // The limit cuts the list of ids but not the count: two names come back while the count stays 8.
  // In the warning above, likewise, five names stand beside a size of 8.
  auto sample = sample_public_keys(backend_, 2);
  ASSERT_TRUE(sample) << sample.error().display();
  EXPECT_EQ(sample->count, 8u);
  EXPECT_EQ(sample->key_ids, (std::vector<std::string>{"Zed", "a-later-revoked"}));
  // The later revocation does not take effect before its time.
  EXPECT_EQ(ingest(signed_trace("2.7.0", "a-later-revoked")), "");
}

TEST_P(VerifyAtIngestTest, ValidityIsComparedAsInstants) {
  // A pinned time in place of the clock, so that the boundary cases can be placed to the
  // microsecond.
  const UtcTime now = utc_time(2030, 6, 1, 2, 0, 0);
  struct Case {
    std::string valid_until;  // empty: NULL
    bool current;
    bool sqlite_only;
  };
  // An expiry equal to the current time is already past, while one microsecond later is still
  // current, so the key is valid strictly before valid_until.
  const std::vector<Case> cases = {
      {"", true, false},
      {"2030-06-01T02:00:00Z", false, false},
      {"2030-06-01T02:00:00.000001Z", true, false},
      // 01:00Z, though its text sorts after the current time's.
      {"2030-06-01T06:00:00+05:00", false, false},
      // 04:00Z, though its date is the day before.
      {"2030-05-31T20:00:00-08:00", true, false},
      // SQLite's own form reads as UTC.
      {"2030-06-01 01:59:59", false, true},
      {"2030-06-01 02:00:01", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Skipped before n advances, so the ids stay consecutive on PostgreSQL too. The loop that
    // collects the expected ids must skip the same cases to arrive at the same names.
    if (c.sqlite_only && !sqlite()) continue;
    // There are fewer than ten cases, so the ids sort in the order they are inserted. With ten,
    // "key-10" would sort before "key-2" and the expected list would no longer match the sample.
    const std::string id = "key-" + std::to_string(++n);
    insert_key(id, alice().ed_pub, alice().pq_pub, c.valid_until);
    auto r = lookup_signing_key_at(backend_, id, now);
    ASSERT_TRUE(r) << r.error().display();
    // Two levels: the result says whether the read worked, the optional inside it whether a
    // current key was found. An expired key is an empty optional and not an error.
    EXPECT_EQ(r->has_value(), c.current) << c.valid_until;
    if (*r) {
      EXPECT_EQ(crypto::base64_encode((*r)->ed25519), alice().ed_pub);
      EXPECT_EQ((*r)->ml_dsa_65_pubkey_base64, alice().pq_pub);
    }
  }
  // The limit is above the number of rows, so the sample must list exactly the keys that the
  // single lookups found current; both reads have to apply the same rule.
  auto sample = sample_public_keys_at(backend_, 100, now);
  ASSERT_TRUE(sample) << sample.error().display();
  std::vector<std::string> current;
  // Restarted to rebuild the ids given out in the first loop.
  n = 0;
  for (const auto& c : cases) {
    if (c.sqlite_only && !sqlite()) continue;
    ++n;
    if (c.current) current.push_back("key-" + std::to_string(n));
  }
  EXPECT_EQ(sample->key_ids, current);
  EXPECT_EQ(sample->count, current.size());
}

TEST_P(VerifyAtIngestTest, ExpiryWrittenWithAnotherOffsetAtIngest) {
  // An hour ago, written in +14:00: the text is later than the current time's text.
  insert_key("expired", alice().ed_pub, alice().pq_pub, with_offset(utc_now() - std::chrono::hours(1), 14));
  // verify_trace_at_ingest is given no time here, so these rows are set relative to the real
  // clock. The hour on either side leaves ample room for a slow run.
  insert_key("current", alice().ed_pub, alice().pq_pub, rfc3339(utc_now() + std::chrono::hours(1)));
  EXPECT_EQ(ingest(signed_trace("2.7.9", "expired")), "verify_unknown_key");
  EXPECT_EQ(ingest(signed_trace("2.7.9", "current")), "");
}

TEST_P(VerifyAtIngestTest, RevocationInForceMakesTheKeyUnknown) {
  const UtcTime now = utc_time(2030, 6, 1, 12, 0, 0);
  insert_key("alice", alice().ed_pub);
  // Takes effect an hour after the pinned time, so the first lookup still finds the key.
  insert_revocation("alice", "2030-06-01T13:00:00Z");
  auto before = lookup_signing_key_at(backend_, "alice", now);
  // Checks both that the read worked and that it returned a key; otherwise the later miss could
  // not be put down to the second revocation.
  ASSERT_TRUE(before && *before);
  // At 12:00Z exactly, though written in another offset.
  insert_revocation("alice", "2030-06-01T14:00:00+02:00");
  // 14:00+02:00 is 12:00Z, equal to the pinned time, so a revocation is in force from its own
  // instant on. The other revocation, still in the future, does not hide this one.
  auto at = lookup_signing_key_at(backend_, "alice", now);
  ASSERT_TRUE(at) << at.error().display();
  EXPECT_FALSE(*at);
}

TEST_P(VerifyAtIngestTest, BrokenStoredKeysAreStoreErrors) {
  // Broken in three ways that fail at successive steps: the text does not decode, it decodes to 31
  // bytes, or it has 32 bytes that are no valid point.
  crypto::Bytes off_curve(32, 0);
  off_curve[0] = 2;  // y = 2 has no x on the curve
  insert_key("bad64", "not base64");
  insert_key("short", crypto::base64_encode(crypto::Bytes(31, 1)));
  insert_key("offcurve", crypto::base64_encode(off_curve));
  // An expired row is never decoded.
  insert_key("expired-bad", "not base64", "", "2020-01-01T00:00:00Z");
  // Prefixes, because for the first and last case the rest of the text is the detail of the
  // decoder or key parser and is not pinned here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad64", "store: backend: public_key_base64 decode: "},
      {"short", "store: backend: public_key_base64 wrong length: got 31, expected 32"},
      {"offcurve", "store: backend: public_key parse: "},
  };
  for (const auto& [id, prefix] : cases) {
    auto r = verify_trace_at_ingest(backend_, signed_trace("2.7.0", id), kBodySha);
    ASSERT_FALSE(r) << id;
    // A current row that cannot be used is a store error and not an unknown key, so damaged data
    // is not mistaken for a signer who never registered.
    EXPECT_EQ(r.error().token(), "store_backend");
    EXPECT_TRUE(r.error().display().starts_with(prefix)) << r.error().display();
  }
  // The stored text is as bad as that of "bad64", yet the result is a plain miss: validity is
  // decided before the key is decoded.
  EXPECT_EQ(ingest(signed_trace("2.7.0", "expired-bad")), "verify_unknown_key");
}

TEST_P(VerifyAtIngestTest, LookupFailureIsAStoreErrorAndLogsNothing) {
  // Renaming the table makes the read itself fail, which is a different outcome from finding no
  // row.
  exec("ALTER TABLE federation_keys RENAME TO federation_keys_gone",
       "ALTER TABLE quarnvorn.federation_keys RENAME TO federation_keys_gone");
  log::ScopedCapture cap;
  auto r = verify_trace_at_ingest(backend_, signed_trace("2.7.0"), kBodySha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "store_backend");
  EXPECT_TRUE(r.error().display().starts_with("store: backend: lookup_public_key: ")) << r.error().display();
  // The lookup-miss warning would be misleading here, as nothing is known about whether the key
  // exists.
  EXPECT_TRUE(warnings(cap).empty());
}

// A batch reads each signer's key once: with the batch's cache, later traces of the same signer
// verify without a read (here the key table is gone by then), and a failing trace still fails.
TEST_P(VerifyAtIngestTest, ABatchReadsEachSignersKeyOnce) {
  insert_key("alice", alice().ed_pub, alice().pq_pub);
  SigningKeyCache cache;
  // The first call fills the cache. It is an ASSERT because the steps after the rename depend on
  // the key being in it.
  ASSERT_TRUE(verify_trace_at_ingest(backend_, signed_trace("2.7.9"), kBodySha, &cache));
  exec("ALTER TABLE federation_keys RENAME TO federation_keys_gone",
       "ALTER TABLE quarnvorn.federation_keys RENAME TO federation_keys_gone");
  // Another version from the same signer: the cached entry is the key, so it serves traces of any
  // version that signer sends.
  EXPECT_TRUE(verify_trace_at_ingest(backend_, signed_trace("3.0.0"), kBodySha, &cache));
  CompleteTrace tampered = signed_trace("2.7.0");
  tampered.thought_id = "changed after signing";
  // The cache spares the read, not the check: a cached key does not let a changed trace through.
  auto bad = verify_trace_at_ingest(backend_, tampered, kBodySha, &cache);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().token(), "verify_hybrid_failed");
  EXPECT_EQ(ingest(signed_trace("2.7.9")), "store_backend");  // without the cache the key is read again
}

// SQLite can hold a time text that does not read; it fails the read, it is never "no expiry" or
// "expired". The diagnostics that meet it are dropped, the warning still goes out.
TEST_P(VerifyAtIngestTest, UnreadableStoredTimeOnSqlite) {
  if (!sqlite()) GTEST_SKIP() << "PostgreSQL keeps instants";
  // The expiry is the text "soon", which cannot be read as a time.
  insert_key("alice", alice().ed_pub, "", "soon");
  auto r = verify_trace_at_ingest(backend_, signed_trace("2.7.0"), kBodySha);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("store: backend: lookup_public_key: datetime parse: "));
  EXPECT_TRUE(r.error().display().ends_with(" (raw=soon)")) << r.error().display();
  insert_key("bob", alice().ed_pub);
  // This key has no expiry, so the unreadable time is met in the revocation row instead.
  insert_revocation("bob", "never");
  // Called directly, the lookup gives its own error, without the "store: " that the ingest check
  // puts in front of it.
  auto b = lookup_signing_key(backend_, "bob");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().display().starts_with("backend: lookup_public_key: datetime parse: ")) << b.error().display();
  log::ScopedCapture cap;
  // Looking up "nobody" does not touch the two damaged rows, so it is a normal miss. The key
  // sample read for the warning does meet them and fails, and that failure must not replace the
  // result.
  EXPECT_EQ(ingest(signed_trace("2.7.0", "nobody")), "verify_unknown_key");
  auto w = warnings(cap);
  ASSERT_EQ(w.size(), 1u);
  // What is left are the signer id, its hex bytes, its length and the body hash; the size and the
  // sample are omitted altogether rather than logged as empty.
  EXPECT_EQ(w[0].fields.size(), 4u);
  EXPECT_EQ(w[0].field("tovrel_public_keys_size"), nullptr);
  EXPECT_EQ(w[0].field("tovrel_public_keys_sample"), nullptr);
}

}  // namespace
}  // namespace quarn::ingest
