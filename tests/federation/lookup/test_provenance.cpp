// Provenance walks and root binding over both backends, with real Ed25519 and ML-DSA-65 keys.
#include <gtest/gtest.h>

#include "../directory/directory_test_support.hpp"
#include "federation/rooting/rooting.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"

namespace quarn::federation {
namespace {

using namespace rooting;
using testing::DirectoryTest;
using testing::Form;
using testing::TestKeys;

std::string verdict_text(const RootingVerdict& v) { return write_rooting_verdict(v); }

// A directory without batch revocation reads: the rooting walk asks it link by link.
struct PerLinkReads {
  // Only a reference, so the adapter must not outlive the directory it forwards to.
  FederationDirectory& dir;
  DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) {
    return dir.lookup_public_key(key_id);
  }
  DirResult<std::vector<Revocation>> revocations_for(std::string_view key_id) { return dir.revocations_for(key_id); }
};
// Keeps the two paths apart: if the adapter met this concept, bind_per_link would take the batch
// path and the comparisons with bind would prove nothing.
static_assert(!BatchRevocationReads<PerLinkReads>);
static_assert(BatchRevocationReads<FederationDirectory>);

// Tests build chains with real signatures, spoil single columns by SQL, and then compare the
// verdict of the rooting walk. Going through SQL matters, as it changes a stored row without
// signing it again.
class ProvenanceTest : public DirectoryTest {
 protected:
  void put(KeyRecord r) {
    auto ok = dir().put_public_key(std::move(r));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  }
  // A chain of `links` rows: "<p>0" is the claimed key, "<p><links-1>" the self-signed root of type
  // `root_type`; each row is signed by the next one over its envelope.
  void chain(const std::string& p, std::size_t links, bool pqc = false, std::string root_type = "steward") {
    // Runs from the root down to 0, because scrub_key_id refers to the same table and a parent
    // must exist before its child. Testing before the decrement ends the unsigned loop at 0.
    for (std::size_t i = links; i-- > 0;) {
      std::string id = p + std::to_string(i);
      // For chain("e", 3), e2 signs itself, e1 is signed by e2 and e0 by e1.
      std::string parent = i + 1 == links ? id : p + std::to_string(i + 1);
      // All rows share one key set, which is why bind can claim the same Ed25519 key for whatever
      // id it is given.
      KeyRecord r = testing::signed_record(id, keys_, parent, keys_, pqc);
      if (i + 1 == links) r.identity_type = root_type;
      put(std::move(r));
    }
  }
  // Through the directory, which reads a chain's revocations in one statement.
  RootingVerdict bind(std::string_view key_id) { return root_binding(dir(), key_id, keys_.ed_pub(), now()); }
  // One revocation read per link.
  RootingVerdict bind_per_link(std::string_view key_id) {
    PerLinkReads reads{dir()};
    return root_binding(reads, key_id, keys_.ed_pub(), now());
  }
  // Reduces a verdict to its reason, for tests that do not care about the other fields.
  std::string reason_of(const RootingVerdict& v) {
    auto* r = std::get_if<RootingRejection>(&v);
    return r ? std::string(r->reason()) : "confirmed";
  }
  // Runs a statement with the key table's self-reference unchecked (test setup only).
  void without_fk(const std::string& sqlite_sql, const std::string& pg_sql) {
    exec("PRAGMA foreign_keys = OFF; " + sqlite_sql + "; PRAGMA foreign_keys = ON;",
         "SET session_replication_role = replica; " + pg_sql + "; SET session_replication_role = DEFAULT;");
  }
  // Writes the row by SQL with the key revoking itself, so no further key is needed. On SQLite the
  // revocation id derives from the key id, so a second call for the same key would repeat it;
  // PostgreSQL generates a UUID.
  void revoke(const std::string& key_id, const std::string& effective_at) {
    const std::string cols =
        "(revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) ";
    const std::string values =
        "'" + key_id + "', '" + key_id + "', '2026-01-01T00:00:00Z', '" + effective_at + "', '{}', ";
    exec("INSERT INTO federation_revocations " + cols + "VALUES ('rev-" + key_id + "', " + values + "X'00', 's', '" +
             key_id + "', '2026-01-01T00:00:00Z', 'h')",
         "INSERT INTO quarnvorn.federation_revocations " + cols + "VALUES (gen_random_uuid(), " + values +
             "'\\x00', 's', '" + key_id + "', '2026-01-01T00:00:00Z', 'h')");
  }
  // A fixed instant lets the tests stand exactly on a boundary, or one microsecond beside it,
  // whatever the clock says.
  static Timestamp now() { return testing::ts("2026-06-01T00:00:00Z"); }
  TestKeys keys_ = TestKeys::make();
};

TEST_P(ProvenanceTest, SelfSignedStewardConfirmsWithOneLink) {
  KeyRecord root = testing::self_signed("root", keys_, false);
  root.identity_type = "steward";
  // Set to a known value because the expected JSON below spells it out.
  root.scrub_timestamp = testing::ts("2026-01-01T00:00:00Z");
  put(root);
  auto chain = walk_provenance_chain(dir(), "root");
  ASSERT_TRUE(chain.has_value());
  const std::string hash = root.original_content_hash;
  const std::string expected_chain =
      R"({"key_id":"root","chain":[{"key_id":"root","pubkey_ed25519_base64":")" + keys_.ed_pub() +
      R"(","identity_type":"steward","identity_ref":"ref-root","original_content_hash":")" + hash +
      R"(","scrub_signature_classical":")" + root.scrub_signature_classical +
      R"(","scrub_key_id":"root","scrub_timestamp":"2026-01-01T00:00:00+00:00","is_self_signed":true}],)"
      R"("terminates_at_steward_bootstrap":true})";
  // Compares the whole text, which pins field order and the +00:00 form of the time for both
  // backends.
  EXPECT_EQ(write_provenance_chain(*chain), expected_chain);
  EXPECT_EQ(verdict_text(bind("root")), R"({"verdict":"confirmed","chain":)" + expected_chain + "}");
  // The claim is compared as text, before any walk.
  std::string claim = keys_.ed_pub();
  // Picks a character that differs from the present one, so the claim is sure to change.
  claim.back() = claim.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(verdict_text(root_binding(dir(), "root", claim, now())),
            R"({"verdict":"rejected","reason":"pubkey_mismatch","key_id":"root","claimed_pubkey_ed25519_base64":")" +
                claim + R"(","directory_pubkey_ed25519_base64":")" + keys_.ed_pub() + R"("})");
  EXPECT_EQ(verdict_text(bind("nobody")), R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"nobody"})");
}

TEST_P(ProvenanceTest, DepthLimitIsSixtyFourLinks) {
  // Three lengths around the limit: 63 and 64 rows pass and 65 does not. The 64-row chain also
  // carries ML-DSA-65 signatures.
  chain("a", 63);
  chain("b", 64, true);
  chain("c", 65);
  EXPECT_EQ(reason_of(bind("a0")), "confirmed");
  auto b = bind("b0");
  ASSERT_EQ(reason_of(b), "confirmed");
  EXPECT_EQ(std::get<RootingConfirmed>(b).chain.chain.size(), 64u);
  EXPECT_EQ(verdict_text(bind("c0")), R"({"verdict":"rejected","reason":"over_depth","max_depth":64})");
  // The walk reports the same limit as an error, whose kind has a "rooting_" prefix that the
  // verdict's reason lacks.
  auto walked = walk_provenance_chain(dir(), "c0");
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().kind(), "rooting_over_depth");
  // One row short of the root, the walk reaches it.
  EXPECT_EQ(reason_of(bind("c1")), "confirmed");
}

TEST_P(ProvenanceTest, LoopsAndBrokenLinks) {
  chain("l", 2);
  // l0 <- l1 <- l0: a loop of two rows.
  exec("UPDATE federation_keys SET scrub_key_id = 'l0' WHERE key_id = 'l1'",
       "UPDATE quarnvorn.federation_keys SET scrub_key_id = 'l0' WHERE key_id = 'l1'");
  // The walk reads l0, then l1, and is sent back to l0, so the repeated row is the one named.
  EXPECT_EQ(verdict_text(bind("l0")), R"({"verdict":"rejected","reason":"cycle_detected","key_id":"l0"})");
  // A loop of 64 distinct rows meets the depth limit first.
  chain("m", 64);
  exec("UPDATE federation_keys SET scrub_key_id = 'm0' WHERE key_id = 'm63'",
       "UPDATE quarnvorn.federation_keys SET scrub_key_id = 'm0' WHERE key_id = 'm63'");
  // After m0 to m63 the 64 links are used up before m0 can be seen a second time, so the loop
  // itself is never reported.
  EXPECT_EQ(reason_of(bind("m0")), "over_depth");
  chain("n", 3);
  // ghost has no row, so the foreign key would reject this update if it were checked.
  without_fk("UPDATE federation_keys SET scrub_key_id = 'ghost' WHERE key_id = 'n1'",
             "UPDATE quarnvorn.federation_keys SET scrub_key_id = 'ghost' WHERE key_id = 'n1'");
  // The verdict names the last row found and the parent it asked for; n2 is no longer reached.
  EXPECT_EQ(verdict_text(bind("n0")),
            R"({"verdict":"rejected","reason":"broken_provenance_link","key_id":"n1","missing_parent_key_id":"ghost"})");
}

TEST_P(ProvenanceTest, RootMustBeAStewardBeforeAnySignatureIsChecked) {
  // Near misses in case, plural and trailing space, then a different type: the root's type must
  // match "steward" exactly.
  const char* types[] = {"Steward", "stewards", "steward ", "agent"};
  for (std::size_t t = 0; t < std::size(types); ++t) {
    const char* type = types[t];
    // Rows from earlier rounds stay in the table, so each round needs ids of its own, such as
    // root0-0 and root0-1.
    std::string p = "root" + std::to_string(t) + "-";
    chain(p, 2, false, type);
    // A bad signature on the root does not change the answer.
    exec("UPDATE federation_keys SET scrub_signature_classical = 'AAAA' WHERE key_id = '" + p + "1'",
         "UPDATE quarnvorn.federation_keys SET scrub_signature_classical = 'AAAA' WHERE key_id = '" + p + "1'");
    std::string text;
    json::write_string(text, type);
    // Had the signature been checked first, the reason would be an unsigned link and not the
    // root's type.
    EXPECT_EQ(verdict_text(bind(p + "0")), R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":")" +
                                               p + R"(1","identity_type":)" + text + "}");
    // The walk alone succeeds and only clears this flag, so a caller using it directly must test
    // the flag itself.
    auto walked = walk_provenance_chain(dir(), p + "0");
    ASSERT_TRUE(walked.has_value());
    EXPECT_FALSE(walked->terminates_at_steward_bootstrap);
  }
}

TEST_P(ProvenanceTest, RegisteredFormsAndTheBareHashAllConfirm) {
  // A steward that signs its children over the system's canonical form, the RFC 8785 form and the
  // bare content hash.
  KeyRecord root = testing::self_signed("s", keys_, true, Form::Canonical);
  root.identity_type = "steward";
  put(root);
  put(testing::signed_record("jcs", keys_, "s", keys_, true, Form::Jcs));
  put(testing::signed_record("canon", keys_, "s", keys_, true, Form::Canonical));
  KeyRecord bare = testing::signed_record("bare", keys_, "s", keys_, false);
  // The row has no ML-DSA-65 key of its own but carries a signature of that kind. That is allowed,
  // because the halves are matched against the parent's keys and s has both.
  bare.pubkey_ml_dsa_65_base64 = std::nullopt;
  auto digest = crypto::hex_decode(bare.original_content_hash);
  ASSERT_TRUE(digest.has_value());
  // The signed message is the 32 raw bytes of the digest, not its 64 hex characters.
  std::string hash_bytes(digest->begin(), digest->end());
  auto classical = keys_.ed_sign(hash_bytes);
  bare.scrub_signature_classical = crypto::base64_encode(classical);
  // The ML-DSA-65 signature also takes the Ed25519 one as input, so the classical half has to be
  // made first.
  bare.scrub_signature_pqc = crypto::base64_encode(keys_.pq_sign(hash_bytes, classical));
  put(bare);
  for (const char* id : {"s", "jcs", "canon", "bare"}) EXPECT_EQ(reason_of(bind(id)), "confirmed") << id;
  // An envelope that no longer hashes to the content hash is refused, whatever was signed.
  exec("UPDATE federation_keys SET registration_envelope = '{\"purpose\":\"other\"}' WHERE key_id = 'bare'",
       "UPDATE quarnvorn.federation_keys SET registration_envelope = '{\"purpose\":\"other\"}' WHERE key_id = 'bare'");
  // The signatures over the bare hash still hold, yet the envelope no longer produces that hash.
  // The comparison of hash and envelope must therefore refuse the link by itself.
  EXPECT_EQ(verdict_text(bind("bare")),
            R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"bare","signed_by_key_id":"s",)"
            R"("detail":"original_content_hash_mismatch"})");
}

TEST_P(ProvenanceTest, HybridHalvesMustMatchTheirParent) {
  // All hybrid-pending and Ed25519-signed: confirmed.
  chain("h", 3);
  EXPECT_EQ(reason_of(bind("h0")), "confirmed");
  // A completed row signed by a hybrid-pending parent, and a pending row under a completed parent.
  KeyRecord root = testing::self_signed("hp", keys_, false);
  root.identity_type = "steward";
  put(root);
  // The child has an ML-DSA-65 signature while hp has no such key to check it with, so the link
  // fails on its fields and not in the cryptography.
  put(testing::signed_record("hp-child", keys_, "hp", keys_, true));
  EXPECT_EQ(verdict_text(bind("hp-child")),
            R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"hp-child","signed_by_key_id":"hp",)"
            R"("detail":"verify_hybrid_pqc_fields_mismatch"})");
  KeyRecord full = testing::self_signed("hf", keys_, true);
  full.identity_type = "steward";
  put(full);
  // The reverse case: hf has both keys, so a child signed with Ed25519 alone is refused even
  // though that signature is good.
  put(testing::signed_record("hf-child", keys_, "hf", keys_, false));
  EXPECT_EQ(reason_of(bind("hf-child")), "unsigned_provenance_link");
}

TEST_P(ProvenanceTest, TheLinkNearestTheClaimedKeyIsReported) {
  chain("x", 3);
  // Two links are broken so that the choice shows: x0, next to the claim, must be named and not
  // x1.
  for (const char* id : {"x0", "x1"}) {
    exec(std::string("UPDATE federation_keys SET scrub_signature_classical = '") +
             crypto::base64_encode(crypto::Bytes(64, 1)) + "' WHERE key_id = '" + id + "'",
         std::string("UPDATE quarnvorn.federation_keys SET scrub_signature_classical = '") +
             crypto::base64_encode(crypto::Bytes(64, 1)) + "' WHERE key_id = '" + id + "'");
  }
  EXPECT_EQ(verdict_text(bind("x0")),
            R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"x0","signed_by_key_id":"x1",)"
            R"("detail":"verify_hybrid_crypto"})");
  // Starting at x2 leaves out both damaged rows, and a self-signed root is a complete chain.
  EXPECT_EQ(reason_of(bind("x2")), "confirmed");
}

TEST_P(ProvenanceTest, EveryLinkMustBeInForceNow) {
  chain("e", 3);
  // Ends one second before now(), on the middle row, so neither the claimed key nor the root is at
  // fault.
  exec("UPDATE federation_keys SET valid_until = '2026-05-31T23:59:59+00:00' WHERE key_id = 'e1'",
       "UPDATE quarnvorn.federation_keys SET valid_until = '2026-05-31T23:59:59Z' WHERE key_id = 'e1'");
  EXPECT_EQ(verdict_text(bind("e0")),
            R"({"verdict":"rejected","reason":"link_not_in_force","key_id":"e1","detail":"outside_validity"})");
  // valid_until equal to now has ended; a window that has not begun does not hold either.
  chain("f", 2);
  // Begins one microsecond after now(), and on the root, which has to be in force like the other
  // links.
  exec("UPDATE federation_keys SET valid_from = '2026-06-01T00:00:00.000001+00:00' WHERE key_id = 'f1'",
       "UPDATE quarnvorn.federation_keys SET valid_from = '2026-06-01T00:00:00.000001Z' WHERE key_id = 'f1'");
  EXPECT_EQ(reason_of(bind("f0")), "link_not_in_force");
  chain("g", 2);
  // The end of the window is exclusive: at the very instant of valid_until the key no longer
  // holds.
  exec("UPDATE federation_keys SET valid_until = '2026-06-01T00:00:00+00:00' WHERE key_id = 'g0'",
       "UPDATE quarnvorn.federation_keys SET valid_until = '2026-06-01T00:00:00Z' WHERE key_id = 'g0'");
  EXPECT_EQ(reason_of(bind("g0")), "link_not_in_force");

  // A revocation in force refuses the link before its signature is looked at; one that takes
  // effect later does not.
  chain("r", 3);
  // Effective exactly at now(), which already counts as in force: the start of a revocation is
  // inclusive.
  revoke("r2", "2026-06-01T00:00:00Z");
  exec("UPDATE federation_keys SET scrub_signature_classical = 'AAAA' WHERE key_id = 'r2'",
       "UPDATE quarnvorn.federation_keys SET scrub_signature_classical = 'AAAA' WHERE key_id = 'r2'");
  EXPECT_EQ(verdict_text(bind("r0")),
            R"({"verdict":"rejected","reason":"link_not_in_force","key_id":"r2","detail":"revoked"})");
  // Batch and single reads must agree to the last character, since which one runs depends only on
  // the type of directory.
  EXPECT_EQ(verdict_text(bind_per_link("r0")), verdict_text(bind("r0")));
  chain("q", 2);
  // One microsecond after now(), so the key is not yet revoked on either read path.
  revoke("q1", "2026-06-01T00:00:00.000001Z");
  EXPECT_EQ(reason_of(bind("q0")), "confirmed");
  EXPECT_EQ(reason_of(bind_per_link("q0")), "confirmed");
  // The walk itself reads no window and no revocation.
  auto walked = walk_provenance_chain(dir(), "r0");
  // Success here says nothing about validity: all three rows come back although r2 is revoked.
  // Only root_binding applies those checks.
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->chain.size(), 3u);
}

TEST_P(ProvenanceTest, DirectoryFailureNamesOnlyTheKind) {
  chain("d", 2);
  // The key table stays intact, so the chain can still be walked and the failure comes from the
  // revocation read. CASCADE is PostgreSQL syntax that SQLite's DROP TABLE does not have.
  exec("DROP TABLE federation_revocations", "DROP TABLE quarnvorn.federation_revocations CASCADE");
  // The detail is the error token without the backend's message, so the same text is expected on
  // both backends.
  EXPECT_EQ(verdict_text(bind("d0")),
            R"({"verdict":"rejected","reason":"directory_error","detail":"federation_backend"})");
  EXPECT_EQ(verdict_text(bind_per_link("d0")), verdict_text(bind("d0")));
}

QUARN_BOTH_BACKENDS(ProvenanceTest);

// Needs no directory: the link check works on two records, and a self-signed one serves as both
// child and parent.
TEST(ProvenanceLinkCheck, ContentHashHexRefusals) {
  TestKeys keys = TestKeys::make();
  KeyRecord r = testing::self_signed("k", keys, false);
  // "zzz" is wrong in length and in characters, and the length is reported first. The two-byte
  // character is named whole, with its position counted from 0. Its literal is split so that the
  // last 0 does not join the hex escape.
  struct Case {
    const char* hash;
    const char* detail;
  } cases[] = {
      {"abc", "original_content_hash hex decode: Odd number of digits"},
      {"zzz", "original_content_hash hex decode: Odd number of digits"},
      {"00g0", "original_content_hash hex decode: Invalid character 'g' at position 2"},
      {"0\xC3\xA9" "0", "original_content_hash hex decode: Invalid character '\xC3\xA9' at position 1"},
  };
  for (const auto& c : cases) {
    r.original_content_hash = c.hash;
    auto refused = verify_link_signature(r, r);
    // A returned value is the refusal; an empty optional means that the link holds.
    ASSERT_TRUE(refused.has_value()) << c.hash;
    EXPECT_EQ(std::get<UnsignedProvenanceLink>(refused->v).detail, c.detail);
  }
  // Upper-case digits decode like lower-case ones.
  KeyRecord upper = testing::self_signed("k", keys, false);
  // The cast to unsigned char is required, as toupper is undefined for negative values other than
  // EOF.
  for (auto& ch : upper.original_content_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(verify_link_signature(upper, upper).has_value());
}

}  // namespace
}  // namespace quarn::federation
