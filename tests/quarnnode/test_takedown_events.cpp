// Takedown admission on a SQLite store when its steps fail: a withdraws that cannot be signed and
// an eviction that cannot delete are each counted and logged with the holder and the basis, and
// admission goes on with the next holder; a holder whose attestations no longer read ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include "federation/directory/directory.hpp"
#include "json/time.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/fedcode.hpp"
#include "quarnnode/media/takedown.hpp"
#include "signing/local_signer.hpp"
#include "store/sqlite/backend.hpp"
#include "util/log.hpp"

namespace quarn::quarnnode {
namespace takedown_events {

// `c` is a hex digit, so the same 64 characters serve as text in the notice and, inside `X'...'`,
// as a 32-byte blob literal in SQL.
const std::string kContent = std::string(64, 'c');

// The tests write keys, blob and attestations straight into the tables, run one admission through
// `admit`, then compare the report's counts with the captured warnings. Load the local identity
// before admitting, since the admission takes its signer from `local_`.
class TakedownEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart, whether they run in one process
    // or in several at once.
    dir_ = std::filesystem::temp_directory_path() /
           ("qdz_takedown_events_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto backend = store::SqliteBackend::open("sqlite://" + (dir_ / "engine.db").string());
    ASSERT_TRUE(backend) << backend.error().message;
    dispatch_ = engine::BackendDispatch{engine::BackendKind::Sqlite, *backend, nullptr};
  }
  void TearDown() override {
    dispatch_ = {};
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The local identity: Ed25519 always, ML-DSA-65 when `hybrid`.
  void load_local(bool hybrid) {
    // Both seed files are written each time; only the paths passed on below decide whether the
    // identity has an ML-DSA-65 half.
    std::ofstream(dir_ / "ed", std::ios::binary) << std::string(32, '\x05');
    std::ofstream(dir_ / "pq", std::ios::binary) << std::string(32, '\x06');
    signing::LocalIdentityArgs args{"node", (dir_ / "ed").string(), std::nullopt, std::nullopt};
    if (hybrid) {
      args.pqc_key_id = "node-pq";
      args.pqc_key_path = (dir_ / "pq").string();
    }
    auto local = signing::load_local_identity(args);
    ASSERT_TRUE(local);
    local_ = *local;
    // The directory row is stored under the fedcode derived from the key id and the public key,
    // not under the plain key id.
    const std::string key_id = verify::derive_fedcode(local_->key_id(), local_->public_key());
    // The outer `value_or` covers a failed call and the inner one an absent key. Either way the
    // result is an empty string, which `key` replaces with its placeholder.
    const std::string pq = local_->pqc_public_key_b64().value_or(std::nullopt).value_or("");
    key(key_id, crypto::base64_encode(local_->public_key()), pq);
  }

  // Takes the lease for one call and releases it on return, so helpers can call it repeatedly and
  // the admission can use the backend afterwards.
  void exec(const std::string& sql) {
    auto lease = dispatch_.sqlite->lock();
    ASSERT_TRUE(lease);
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(lease->handle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << "\n" << sql;
  }

  // Every stored key is hybrid; a key that never signs here gets a stand-in ML-DSA-65 half.
  void key(const std::string& key_id, const std::string& ed, const std::string& pq) {
    exec("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
         "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
         "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" +
         key_id + "', '" + ed + "', '" + (pq.empty() ? std::string("AAAA") : pq) +
         "', 'hybrid', 'agent', 'test', '2026-01-01T00:00:00+00:00', '{}', X'00', 'sig', '" + key_id +
         "', '2026-01-01T00:00:00+00:00', 'h')");
  }

  // A stored blob of the noticed content and, per holder, a key and its holds attestation of it.
  void holders(std::initializer_list<const char*> names) {
    // The blob row is external: it records a URL and a size but no bytes. It is what the eviction
    // step has to delete, and the trigger in the eviction test guards this table.
    exec("INSERT INTO federation_blobs (sha256, storage_kind, external_ref, size_bytes, access_count, "
         "last_accessed_at) VALUES (X'" + kContent + "', 'external_url', 'https://b/x', 1024, 0, "
         "'2026-02-01T00:00:00.000000Z')");
    int n = 0;
    for (const char* holder : names) {
      // `n` rises here and is used again for the attestation id: the first holder gets a key of 32
      // bytes of value 1 and an id ending in `001`. One digit is appended, so at most nine holders
      // fit.
      key(holder, crypto::base64_encode(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(++n))), "");
      // The holder attests about itself. The type carries just the first 8 characters of the hash,
      // here `holds_bytes:sha256:cccccccc`, while `evidence_refs` holds all 64.
      exec("INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
           "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
           "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('00000000-0000-4000-8000-00000000000" +
           std::to_string(n) + "', '" + holder + "', '" + holder + "', 'holds_bytes:sha256:" + kContent.substr(0, 8) +
           "', '2026-02-01T00:00:00.000000Z', '{\"evidence_refs\":[\"" + kContent +
           "\"],\"kind\":\"holds_bytes\"}', X'00', 'sig', '" + holder + "', '2026-02-01T00:00:00.000000Z', 'h')");
    }
  }

  // The admission struct takes plain pointers, so the directory and the notice are kept as locals
  // that outlive the call. The fixed time lies after the attestations were made, which keeps the
  // result independent of the clock.
  Result<TakedownReport, errors::NodeStoreError> admit(LegalBasis basis) {
    auto directory = federation::directory_for(dispatch_);
    TakedownNoticePayload notice;
    notice.content_sha256 = kContent;
    notice.legal_basis = basis;
    TakedownAdmission in;
    in.backend = &dispatch_;
    in.directory = directory.get();
    in.local = local_.get();
    in.notice = &notice;
    in.now = *json::parse_rfc3339("2026-03-01T10:00:00Z");
    return process_takedown_admission(in);
  }

  // An absent field becomes a visible marker, so a comparison fails with readable text and no null
  // pointer is dereferenced.
  static std::string field(const log::Event& e, std::string_view name) {
    const std::string* value = e.field(name);
    return value ? *value : "<missing>";
  }

  // The WARN events of one message, as (holder, basis) pairs in the order logged.
  static std::vector<std::pair<std::string, std::string>> warned(const log::CaptureSink& sink,
                                                                 std::string_view message) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : sink.events()) {
      // Warnings with another message are passed over, so each check concerns one kind of failure
      // and the other kind needs its own call.
      if (e.level != log::Level::Warn || e.message != message) continue;
      EXPECT_EQ(e.target, "quarn_dizoziz::quarnnode::takedown_handler");
      EXPECT_NE(field(e, "error"), "<missing>");
      out.emplace_back(field(e, "holder"), field(e, "basis"));
    }
    // Sorting makes the comparison independent of the order in which the holders were handled.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<const signing::LocalSigner> local_;
  engine::BackendDispatch dispatch_;
};

// These are compared with the logged message for equality, so a change of wording in the handler
// makes the filter find nothing.
constexpr std::string_view kWithdrawsFailed = "quarn-persist v3.6.0 takedown: withdraws emission failed";
constexpr std::string_view kEvictFailed = "quarn-persist v3.6.0 takedown: evict_actor failed";

TEST_F(TakedownEvents, AWithdrawsThatCannotBeSignedIsCountedAndLoggedPerHolder) {
  load_local(false);  // no ML-DSA-65 half: no federation-tier withdraws can be signed
  holders({"holder-a", "holder-b"});
  log::ScopedCapture capture(log::Level::Warn);
  auto report = admit(LegalBasis::Dmca512);
  // Admission succeeds as a whole although no withdraws could be signed; the failures show only in
  // the counts and the log.
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->holders_seen, 2u);
  EXPECT_EQ(report->withdraws_emitted, 0u);
  // 2 seen = 0 emitted + 2 failed: the failure for the first holder did not keep the second from
  // being tried.
  EXPECT_EQ(report->withdraws_failed, 2u);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(warned(capture.sink(), kWithdrawsFailed),
            (std::vector<Pair>{{"holder-a", "dmca_512"}, {"holder-b", "dmca_512"}}));
  EXPECT_TRUE(warned(capture.sink(), kEvictFailed).empty());
}

// Uses a hybrid identity so that the withdraws can be signed, which leaves the delete as the one
// step that fails.
TEST_F(TakedownEvents, AnEvictionThatCannotDeleteIsCountedAndLoggedAndAdmissionGoesOn) {
  load_local(true);
  holders({"holder-a", "holder-b"});
  // `RAISE(ABORT)` makes each DELETE on this table fail and undoes that statement, so the row
  // stays and the eviction gets an ordinary database error.
  exec("CREATE TRIGGER keep_blobs BEFORE DELETE ON federation_blobs BEGIN SELECT RAISE(ABORT, 'kept'); END");
  log::ScopedCapture capture(log::Level::Warn);
  auto report = admit(LegalBasis::CourtOrder);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->holders_seen, 2u);
  // The withdraws are counted apart from the evictions: both holders have theirs emitted even
  // though neither is evicted.
  EXPECT_EQ(report->withdraws_emitted, 2u);
  EXPECT_EQ(report->holders_evicted, 0u);
  EXPECT_EQ(report->holders_evict_failed, 2u);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(warned(capture.sink(), kEvictFailed),
            (std::vector<Pair>{{"holder-a", "court_order"}, {"holder-b", "court_order"}}));
  EXPECT_TRUE(warned(capture.sink(), kWithdrawsFailed).empty());
}

// A failure to read a holder's attestations is returned as an error for the whole admission,
// unlike failures to sign or delete, which are only counted.
TEST_F(TakedownEvents, AHolderWhoseAttestationsNoLongerReadEndsAdmission) {
  load_local(true);
  // The holder's own holds attestation is well formed. The row added next has the subject list
  // `[1]`, a number where key ids are text, and is of another type, so an unrelated attestation is
  // enough to stop the listing.
  holders({"holder-a"});
  // Another of the holder's attestations, whose subject list no longer reads.
  exec("INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
       "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
       "scrub_timestamp, dizoziz_row_hash, subject_key_ids) VALUES ('00000000-0000-4000-8000-0000000000ff', "
       "'holder-a', 'holder-a', 'vouches', '2026-02-02T00:00:00.000000Z', '{}', X'00', 'sig', 'holder-a', "
       "'2026-02-02T00:00:00.000000Z', 'h', '[1]')");
  auto report = admit(LegalBasis::CourtOrder);
  ASSERT_FALSE(report);
  // The message must name both the step and the holder, since no report comes back to show how far
  // the admission got.
  EXPECT_NE(report.error().display().find("list_attestations_by for holder holder-a in takedown: "),
            std::string::npos)
      << report.error().display();
}

}  // namespace takedown_events
}  // namespace quarn::quarnnode
