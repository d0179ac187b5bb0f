// The moderation gate of takedown notices over a real federation directory, on both backends: the
// duty held as-self (a subject of a live binding of the content), through an owner-bound holder's
// `takedown` chain of five grants (followed) and six (not followed), and a directory that fails.
#include <cstdio>

#include "../federation/directory/groups/group_rows.hpp"
#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarnnode/moderation_rules.hpp"
#include "quarnnode/store.hpp"
#include "store_calls.hpp"

namespace quarn::quarnnode {
namespace {

using namespace testing_calls;

// Stores signed takedown notices through the real put path and checks which authors the moderation
// rules admit. Attestation rows go in as plain SQL, so a test shapes the bindings and delegation
// grants directly. The notice and the binding must carry the same content digest, which is why
// both take it from one member. A test registers keys first, then attests, then submits; each
// notice is signed with its author's own generated key.
class ModerationGateTest : public federation::testing::GroupTest {
 protected:
  struct Author {
    crypto::Ed25519KeyPair keys;
    std::string id;
  };

  // The id is the base64 of the public key, so the author id of a contribution and the key that
  // signs it belong together.
  static Author author() {
    auto k = crypto::ed25519_generate();
    EXPECT_TRUE(k);
    Author a{std::move(*k), {}};
    a.id = crypto::base64_encode(a.keys.public_key);
    return a;
  }

  // Just the handle of the backend under test is set; the other stays null.
  engine::BackendDispatch backend() {
    if (is_sqlite()) return engine::BackendDispatch{engine::BackendKind::Sqlite, sqlite_, nullptr};
    return engine::BackendDispatch{engine::BackendKind::Postgres, nullptr, postgres_};
  }

  // A federation-tier attestation row.
  void attest(const std::string& by, const std::string& about, const std::string& type, const std::string& envelope,
              const std::string& subjects = "[]") {
    char id[40];
    // The counter is raised before use, giving each row of a test its own id, starting at
    // ...000000000001. The text is 36 characters plus the terminator, within the 40 bytes.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++next_);
    const std::string head =
        " (attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, expires_at, "
        "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "dizoziz_row_hash, tier, subject_key_ids) VALUES ('" +
        std::string(id) + "', '" + by + "', '" + about + "', '" + type + "', '2026-03-01T10:00:00Z', NULL, '" +
        envelope + "', ";
    const std::string tail = ", 's', '" + by + "', '2026-03-01T10:00:00Z', 'h', 'federation', '" + subjects + "')";
    // The backends differ in the schema prefix and in how a single zero byte is spelled: a blob
    // literal for SQLite, a hex bytea for PostgreSQL.
    exec("INSERT INTO federation_attestations" + head + "X'00'" + tail,
         "INSERT INTO quarnvorn.federation_attestations" + head + "'\\x00'" + tail);
  }

  // Each key grants to the one after it, so the number of grants equals the number of keys passed.
  void chain(const std::string& from, const std::vector<std::string>& keys) {
    std::string prev = from;
    for (const auto& k : keys) {
      attest(prev, k, "delegates_to", R"({"scope":["takedown"],"sub_delegation":true})");
      prev = k;
    }
  }

  Result<void, errors::NodeStoreError> takedown(const Author& a, int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", n);
    ContributionEnvelope e;
    e.contribution_id = id;
    e.contribution_type = ContributionType::ModerationEvent;
    e.author_id = a.id;
    e.subject = Cell{"d", "l", "takedown_notice"};
    e.payload = *json::parse(R"({"content_sha256":")" + content_ +
                             R"(","claimant_key_id":"c","legal_basis":"court_order","jurisdiction":"EU",)"
                             R"("good_faith_statement":"g","claim_text":"t","asserted_at":"2026-01-01T00:00:00Z",)"
                             R"("expires_at":"2027-01-01T00:00:00Z"})");
    e.submitted_at = *json::parse_rfc3339("2026-03-02T00:00:00Z");
    e.signature.signed_at = e.submitted_at;
    // The signing text is taken after the id, author, payload and times are set; changing a field
    // it covers afterwards would leave the signature over different bytes.
    const std::string bytes = contribution_signing_bytes(e);
    e.signature.ed25519 = crypto::base64_encode(*crypto::ed25519_sign(a.keys.seed, crypto::as_bytes(bytes)));
    return put_contribution(backend(), moderation_rules_over(dir_), e);
  }

  std::string content_ = std::string(64, 'c');
  int next_ = 0;
};

TEST_P(ModerationGateTest, TakedownNoticesNeedTheDutyOverTheContent) {
  const Author self = author(), five = author(), six = author();
  for (const std::string& k : {std::string("root"), std::string("pub"), self.id, five.id, six.id, std::string("k1"),
                               std::string("k2"), std::string("k3"), std::string("k4"), std::string("k5")})
    put_key(k, "user");
  // The content's binding names two subjects: the author itself, and an owner-bound root.
  attest("pub", "root", "scores", R"({"dimension":"quality:v1","evidence_refs":[")" + content_ + R"("]})",
         "[\"root\",\"" + self.id + "\"]");
  // Five grants: root to k1, k1 to k2, k2 to k3, k3 to k4, k4 to this author. The next chain
  // inserts k5 before its author and so needs six.
  chain("root", {"k1", "k2", "k3", "k4", five.id});
  chain("root", {"k1", "k2", "k3", "k4", "k5", six.id});

  EXPECT_TRUE(takedown(self, 1)) << "as-self";
  auto r5 = takedown(five, 2);
  EXPECT_TRUE(r5) << r5.error().display();
  auto r6 = takedown(six, 3);
  ASSERT_FALSE(r6);
  EXPECT_EQ(r6.error().kind(), "quarnnode_delegated_scope_unauthorized");
  EXPECT_EQ(r6.error().display(), "delegated-duty emission not admitted: signer " + six.id +
                                      " holds neither the takedown duty as-self over takedown_notice nor a live "
                                      "takedown-scoped delegates_to chain from an owner-bound duty-holder (ZOL \xC2\xA7"
                                      "11.10)");

  // With the attestations gone the rules cannot read the directory. The author admitted a moment
  // ago must now get a backend error, neither admission nor a refusal for lack of scope.
  exec("DROP TABLE federation_attestations", "DROP TABLE quarnvorn.federation_attestations CASCADE");
  auto broken = takedown(self, 4);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), "quarnnode_backend");
  auto listed = list_contributions(backend(), ContributionsFilter{}, std::nullopt, 10);
  ASSERT_TRUE(listed) << listed.error().display();
  // Notices 1 and 2 are stored; the refused one and the one that met the failing directory left no
  // row.
  EXPECT_EQ(listed->items.size(), 2u);
}

QUARN_BOTH_BACKENDS(ModerationGateTest);

}  // namespace
}  // namespace quarn::quarnnode
