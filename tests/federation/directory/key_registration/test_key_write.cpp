// The key write (slot 0), the key lookup (slot 1), completion (slot 71) and the pending listing
// (slot 76) on both backends.
#include <algorithm>

#include "../directory_test_support.hpp"
#include "federation/directory/key_registration/store.hpp"
#include "quarn/keyring/ml_dsa_signer.hpp"

namespace quarn::federation::testing {
namespace {

using Kind = errors::FederationErrorKind;

// Drives the key table through the directory interface on each backend: records are written, read
// back, completed with an ML-DSA-65 key and signature, and listed while still pending. A write
// recomputes the row hash, accepts an identical repeat and refuses different content under the
// same id. Completion checks the supplied signature against the stored envelope and classical
// signature, then stamps a time, after which the row leaves the pending listing. Some tests go
// below the interface, with raw SQL or the backend's own update, to reach states that the public
// calls would not produce.
class KeyWrite : public DirectoryTest {};
QUARN_BOTH_BACKENDS(KeyWrite);

TEST_P(KeyWrite, StoresAndReadsBackWithTheComputedRowHash) {
  auto keys = TestKeys::make();
  KeyRecord r = self_signed("k1", keys, false);
  // The caller's row hash is neither trusted nor refused; the stored row carries the computed one.
  r.dizoziz_row_hash = "whatever the caller says";
  ASSERT_TRUE(dir().put_public_key(r));
  auto got = dir().lookup_public_key("k1");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  // The rest of the record must come back unchanged, so replacing this one field is enough for the
  // full comparison below.
  r.dizoziz_row_hash = *key_record_row_hash(r);
  EXPECT_EQ(**got, r);
  EXPECT_TRUE((*got)->roles.empty());
  EXPECT_FALSE((*got)->pubkey_ml_dsa_65_base64.has_value());
}

TEST_P(KeyWrite, LookupOfUnknownEmptyOrOtherCaseIsAbsent) {
  auto keys = TestKeys::make();
  ASSERT_TRUE(dir().put_public_key(self_signed("Key", keys, false)));
  // Ids match byte for byte, with no case folding or trimming. Absence is a successful result
  // holding an empty optional, distinct from an error.
  for (std::string_view id : {"nope", "", "key", " Key"}) {
    auto got = dir().lookup_public_key(id);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_FALSE(got->has_value()) << id;
  }
  // Never the row of "Key": PostgreSQL would cut the parameter at U+0000.
  auto nul = dir().lookup_public_key(std::string_view("Key\0x", 5));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().variant(), Kind::InvalidArgument);
  // The empty key and signature would fail verification as well, so InvalidArgument here shows
  // that the id is checked first.
  auto attach = dir().attach_key_pqc_signature(std::string_view("Key\0x", 5), "", "");
  ASSERT_FALSE(attach.has_value());
  EXPECT_EQ(attach.error().variant(), Kind::InvalidArgument);
}

TEST_P(KeyWrite, RepeatIsSilentAndOtherContentConflicts) {
  auto keys = TestKeys::make();
  KeyRecord r = self_signed("k1", keys, false);
  r.roles = {"a", "b"};
  ASSERT_TRUE(dir().put_public_key(r));
  KeyRecord same = r;
  // The row hash is left out of the comparison with the stored row, so a different value still
  // counts as a repeat.
  same.dizoziz_row_hash = "other";
  EXPECT_TRUE(dir().put_public_key(same));

  struct Case {
    const char* name;
    void (*change)(KeyRecord&);
  };
  // Each change is about the smallest that must still count as other content: the same roles
  // reordered, the same hash bytes spelled differently, and a time moved by 1000 ns, one
  // microsecond.
  const Case cases[] = {
      {"roles order", [](KeyRecord& k) { k.roles = {"b", "a"}; }},
      {"hash letter case",
       [](KeyRecord& k) {
         // Both spellings decode to the same bytes, so the conflict shows that the text is what
         // gets compared. The case needs at least one letter a to f in the hash, or nothing would
         // change.
         for (auto& c : k.original_content_hash) c = static_cast<char>(std::toupper(c));
       }},
      {"one microsecond", [](KeyRecord& k) { k.valid_from.nanos += 1000; }},
  };
  for (const auto& c : cases) {
    KeyRecord changed = r;
    c.change(changed);
    auto res = dir().put_public_key(changed);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().variant(), Kind::Conflict) << c.name;
  }
  // A refused write must leave the first row as it was, with its roles in their original order.
  auto stored = dir().lookup_public_key("k1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->roles, (std::vector<std::string>{"a", "b"}));
}

TEST_P(KeyWrite, RefusalsTable) {
  auto keys = TestKeys::make();
  struct Case {
    const char* name;
    void (*change)(KeyRecord&);
    Kind kind;
    // When empty, only the error kind is checked.
    std::string display;
  };
  const Case cases[] = {
      {"algorithm case", [](KeyRecord& k) { k.algorithm = "Hybrid"; }, Kind::InvalidArgument,
       "invalid argument: algorithm must be 'hybrid' (got 'Hybrid')"},
      {"algorithm blank", [](KeyRecord& k) { k.algorithm = "hybrid "; }, Kind::InvalidArgument,
       "invalid argument: algorithm must be 'hybrid' (got 'hybrid ')"},
      {"odd hex", [](KeyRecord& k) { k.original_content_hash = "abc"; }, Kind::InvalidArgument,
       "invalid argument: original_content_hash hex decode: Odd number of digits"},
      {"hex before algorithm",
       [](KeyRecord& k) {
         // Two fields are wrong at once, so the error reveals the order of the checks: the hash is
         // decoded before the algorithm is looked at.
         k.original_content_hash = "zz";
         k.algorithm = "x";
       },
       Kind::InvalidArgument, ""},
      {"empty key id", [](KeyRecord& k) { k.key_id.clear(); }, Kind::InvalidArgument,
       "invalid argument: key_id must be non-empty"},
      {"NUL in key id", [](KeyRecord& k) { k.key_id = std::string("k\0x", 3); }, Kind::InvalidArgument, ""},
      {"unknown signer", [](KeyRecord& k) { k.scrub_key_id = "nobody"; }, Kind::Backend, ""},
      {"tovrel holder without evidence", [](KeyRecord& k) { k.identity_type = "tovrel_holder"; },
       Kind::TovrelHolderRequiresAttestationEvidence,
       "tovrel_holder row requires non-null attestation_evidence (key_id=\"k2\"): missing"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh valid record, so only its own change can cause the refusal.
    KeyRecord r = self_signed("k2", keys, false);
    c.change(r);
    auto res = dir().put_public_key(r);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().variant(), c.kind) << c.name << ": " << res.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(res.error().display(), c.display) << c.name;
    }
    // The view compares characters; == on two const char* values would compare addresses.
    if (std::string_view(c.name) == "hex before algorithm") {
      EXPECT_NE(res.error().display().find("hex decode"), std::string::npos);
    }
  }
  // One lookup covers the cases that kept the id k2. The two that replace key_id are checked by
  // their error alone.
  auto none = dir().lookup_public_key("k2");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_P(KeyWrite, EmptyContentHashAndOtherIdentityTypesAreStored) {
  auto keys = TestKeys::make();
  KeyRecord r = self_signed("k3", keys, false);
  // An empty string is valid hex for zero bytes, unlike "abc" in the refusals, which has an odd
  // digit.
  r.original_content_hash = "";
  r.identity_type = "Tovrel_holder";  // not the tovrel-holder type: its evidence is not looked at
  r.attestation_evidence = js(R"({"anything":1})");
  // A list holding one empty role must not come back as an empty list.
  r.roles = {""};
  ASSERT_TRUE(dir().put_public_key(r));
  auto got = dir().lookup_public_key("k3");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->original_content_hash, "");
  EXPECT_EQ((*got)->roles, std::vector<std::string>{""});
}

TEST_P(KeyWrite, CompletionVerifiesAndIsFirstWins) {
  auto keys = TestKeys::make();
  KeyRecord r = self_signed("k4", keys, false, Form::Canonical);
  ASSERT_TRUE(dir().put_public_key(r));
  auto classical = *crypto::base64_decode(r.scrub_signature_classical);
  std::string canonical = verify::canonical_bytes(r.registration_envelope);
  // The post-quantum signature is made from the canonical envelope together with the decoded
  // classical signature, so it fits only a row that holds both.
  std::string good_sig = crypto::base64_encode(keys.pq_sign(canonical, classical));

  auto missing = dir().attach_key_pqc_signature("nope", keys.pq_pub(), good_sig);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "invalid argument: federation_keys row nope does not exist");

  // Texts that are not a key or signature, and a signature by another key, complete nothing.
  auto other = TestKeys::make();
  // In turn: nothing at all, a key that is not base64, a signature that decodes to just three
  // bytes, and a well-formed key that did not make the signature. All give SignatureInvalid, not
  // an argument error.
  const std::pair<std::string, std::string> bad[] = {
      {"", ""},
      {"not base64", good_sig},
      {keys.pq_pub(), "AAAA"},
      {other.pq_pub(), good_sig},
  };
  for (const auto& [pk, sig] : bad) {
    auto res = dir().attach_key_pqc_signature("k4", pk, sig);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().variant(), Kind::SignatureInvalid) << res.error().display();
  }

  // Success here also proves that the refused attempts left the row pending, since a completed row
  // answers with a conflict.
  ASSERT_TRUE(dir().attach_key_pqc_signature("k4", keys.pq_pub(), good_sig));
  auto got = dir().lookup_public_key("k4");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->pubkey_ml_dsa_65_base64, keys.pq_pub());
  EXPECT_EQ((*got)->scrub_signature_pqc, good_sig);
  ASSERT_TRUE((*got)->pqc_completed_at.has_value());
  // The hash is recomputed on completion. It does not depend on its own field: hashing the row
  // with the hash filled in gives the same value.
  EXPECT_EQ((*got)->dizoziz_row_hash, *key_record_row_hash(**got));
  EXPECT_EQ((*got)->scrub_signature_classical, r.scrub_signature_classical);

  // Unlike a repeated put_public_key, a repeated completion is an error even with identical
  // arguments.
  auto again = dir().attach_key_pqc_signature("k4", keys.pq_pub(), good_sig);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "conflicts with existing row: federation_keys row k4 is already PQC-complete");

  // The first, pending form of the record no longer matches the stored row.
  auto rewrite = dir().put_public_key(r);
  ASSERT_FALSE(rewrite);
  EXPECT_EQ(rewrite.error().variant(), Kind::Conflict);
}

// A row stored with its ML-DSA-65 half but no completion time keeps that half: a completion with
// another key is refused, by the checks and by the guarded update itself, and one with its own key
// only stamps the time.
TEST_P(KeyWrite, CompletionNeverSwapsTheStoredMlDsaKey) {
  auto keys = TestKeys::make();
  // The last argument makes self_signed include the ML-DSA-65 half, giving a row that has the key
  // but no completion time.
  ASSERT_TRUE(dir().put_public_key(self_signed("k6", keys, true)));
  auto stored = dir().lookup_public_key("k6");
  ASSERT_TRUE(stored && *stored);
  const KeyRecord before = **stored;
  ASSERT_FALSE(before.pqc_completed_at.has_value());
  auto classical = *crypto::base64_decode(before.scrub_signature_classical);
  std::string jcs = *verify::jcs_canonicalize(before.registration_envelope);

  auto other = TestKeys::make();
  // This signature is genuine for the other key, so the refusal below is about replacing the
  // stored key and not about a bad signature.
  std::string other_sig = crypto::base64_encode(other.pq_sign(jcs, classical));
  auto swapped = dir().attach_key_pqc_signature("k6", other.pq_pub(), other_sig);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().display(),
            "conflicts with existing row: federation_keys row k6 already carries another ML-DSA-65 key");
  // Builds the finished row by hand so that the next step can call the backend's update directly,
  // past the checks in attach_key_pqc_signature. This stands for a caller whose checks passed
  // before the stored key was there.
  auto forced = completed_key_record(before, other.pq_pub(), other_sig, ts("2026-02-01T00:00:00Z"));
  ASSERT_TRUE(forced);
  auto changed = is_sqlite() ? key_rows::complete_pqc(*sqlite_, *forced) : key_rows::complete_pqc(*postgres_, *forced);
  ASSERT_TRUE(changed) << changed.error().display();
  // The guard shows up as zero rows changed, not as an error, so code calling complete_pqc has to
  // look at the count.
  EXPECT_EQ(*changed, 0);
  auto unchanged = dir().lookup_public_key("k6");
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ(**unchanged, before);

  ASSERT_TRUE(dir().attach_key_pqc_signature("k6", keys.pq_pub(), crypto::base64_encode(keys.pq_sign(jcs, classical))));
  auto got = dir().lookup_public_key("k6");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->pubkey_ml_dsa_65_base64, before.pubkey_ml_dsa_65_base64);
  // The row keeps the signature it was stored with; the one passed to the completion serves only
  // to verify.
  EXPECT_EQ((*got)->scrub_signature_pqc, before.scrub_signature_pqc);
  ASSERT_TRUE((*got)->pqc_completed_at.has_value());
  EXPECT_EQ((*got)->dizoziz_row_hash, *key_record_row_hash(**got));
}

TEST_P(KeyWrite, CompletionAcceptsASignatureOverTheRfc8785Form) {
  auto keys = TestKeys::make();
  // The completion test above signs the Canonical form and this one the Jcs form, so completion
  // has to accept a signature over either.
  KeyRecord r = self_signed("k5", keys, false, Form::Jcs);
  ASSERT_TRUE(dir().put_public_key(r));
  auto classical = *crypto::base64_decode(r.scrub_signature_classical);
  std::string jcs = *verify::jcs_canonicalize(r.registration_envelope);
  EXPECT_TRUE(dir().attach_key_pqc_signature("k5", keys.pq_pub(), crypto::base64_encode(keys.pq_sign(jcs, classical))));
}

// The pending envelopes are parsed after the read: a stored text with spaces reads as its value,
// and one that does not parse fails the listing naming the column. Only SQLite keeps such text
// (PostgreSQL's json column refuses it on write).
TEST_P(KeyWrite, PendingEnvelopesParseAfterTheRead) {
  if (!is_sqlite()) GTEST_SKIP() << "PostgreSQL stores no envelope text that does not parse";
  auto keys = TestKeys::make();
  ASSERT_TRUE(dir().put_public_key(self_signed("a", keys, false)));
  ASSERT_TRUE(dir().put_public_key(self_signed("b", keys, false)));
  // Raw SQL is needed because the directory writes envelopes itself. The PostgreSQL text is empty
  // since the test has already skipped there.
  exec("UPDATE federation_keys SET registration_envelope = ' [1, 2] ' WHERE key_id = 'a'", "");
  auto rows = dir().list_hybrid_pending_keys(10);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  // Found by id so that the test does not depend on how the two rows are ordered.
  const auto a = std::find_if(rows->begin(), rows->end(), [](const HybridPendingRow& r) { return r.id == "a"; });
  ASSERT_NE(a, rows->end());
  EXPECT_EQ(a->envelope, js("[1,2]"));

  // The text begins with a complete JSON value, so a parser that stopped at the closing brace
  // would accept it. Row a is still readable, yet one bad row fails the whole listing.
  exec("UPDATE federation_keys SET registration_envelope = '{} trailing' WHERE key_id = 'b'", "");
  auto bad = dir().list_hybrid_pending_keys(10);
  ASSERT_FALSE(bad);
  // rfind with position 0 returns 0 only if the message starts with this text.
  EXPECT_EQ(bad.error().message()->rfind("registration_envelope decode: trailing characters", 0), 0u)
      << *bad.error().message();
}

TEST_P(KeyWrite, PendingListingOrderLimitAndCompletion) {
  auto keys = TestKeys::make();
  // The times run against the id order: p1 is from January, p2 from February and p0 from March.
  // Listing oldest first must therefore give p1, p2, p0.
  const char* froms[] = {"2026-03-01T00:00:00Z", "2026-01-01T00:00:00.5Z", "2026-02-01T00:00:00Z"};
  for (int i = 0; i < 3; ++i) {
    KeyRecord r = self_signed("p" + std::to_string(i), keys, false);
    r.valid_from = ts(froms[i]);
    ASSERT_TRUE(dir().put_public_key(r));
  }
  // A limit of zero is a valid request for nothing, while a negative one, further down, is
  // refused.
  auto zero = dir().list_hybrid_pending_keys(0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  auto two = dir().list_hybrid_pending_keys(2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, "p1");
  EXPECT_EQ((*two)[1].id, "p2");
  EXPECT_EQ((*two)[0].envelope, self_signed("p1", keys, false).registration_envelope);

  auto negative = dir().list_hybrid_pending_keys(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().variant(), Kind::InvalidArgument);

  // The cold path of the engine's own key completes its row; a peer's row is left alone.
  auto signer = keyring::MlDsa65SoftwareSigner::from_seed(std::vector<std::uint8_t>(32, 7), "pq");
  ASSERT_TRUE(signer);
  auto row = dir().lookup_public_key("p1");
  ASSERT_TRUE(row && *row);
  // The engine's own id is p0 here and the row is p1. The call's outcome is judged by reading the
  // row back, which must still be pending.
  cold_path_complete_key(dir(), **signer, "p0", "p1", (*row)->registration_envelope,
                         (*row)->scrub_signature_classical);
  auto still = dir().lookup_public_key("p1");
  ASSERT_TRUE(still && *still);
  EXPECT_FALSE((*still)->pqc_completed_at.has_value());

  // Our own row: the envelope names no post-quantum key, so the engine's key completes it.
  cold_path_complete_key(dir(), **signer, "p1", "p1", (*row)->registration_envelope,
                         (*row)->scrub_signature_classical);
  auto done = dir().lookup_public_key("p1");
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE((*done)->pqc_completed_at.has_value());
  // The row had no post-quantum key of its own, so it takes the signer's.
  EXPECT_EQ((*done)->pubkey_ml_dsa_65_base64, crypto::base64_encode(*(*signer)->public_key()));

  // Completion removed p1 from the listing; the other two keep their order by valid_from.
  auto rest = dir().list_hybrid_pending_keys(10);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].id, "p2");
  EXPECT_EQ((*rest)[1].id, "p0");
}

}  // namespace
}  // namespace quarn::federation::testing

namespace quarn::federation::testing {
namespace {

// A caller holding only the interface reaches the backend's record_hard_case (slot 101) and the
// rules' provided bodies; a repeated event leaves one row.
TEST_P(KeyWrite, InterfaceCallsReachTheirBodies) {
  HardCaseEvent event;
  event.event_id = "witness_equivocation:peer:1";
  event.kind = "witness_equivocation";
  event.detail = js(R"({"n":1})");
  event.emitted_at = ts("2026-01-01T00:00:00Z");
  // Calling through the base reference makes sure the overrides are reached by virtual dispatch.
  FederationDirectory& fd = dir();
  ASSERT_TRUE(fd.record_hard_case(event)) << fd.record_hard_case(event).error().display();
  // The same event id again counts as success, so a caller may retry without checking first.
  EXPECT_TRUE(fd.record_hard_case(event));
  // An odd number of hex digits cannot be a whole digest, yet the result is an empty list and not
  // an error.
  auto scores = fd.trusted_publisher_scores_for_content(std::string(63, 'a'));
  ASSERT_TRUE(scores.has_value());
  EXPECT_TRUE(scores->empty());
}

}  // namespace
}  // namespace quarn::federation::testing
