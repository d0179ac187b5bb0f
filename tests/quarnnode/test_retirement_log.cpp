// Key-grant retirement on a SQLite store: a stored grant that no longer reads is counted and logged
// with the actor and the prior's id, and the others are still superseded, each once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include "json/reader.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarnnode/media/listings.hpp"
#include "quarnnode/store.hpp"
#include "store_calls.hpp"
#include "signing/local_signer.hpp"
#include "store/sqlite/backend.hpp"
#include "util/log.hpp"

namespace quarn::quarnnode {
namespace {

using namespace testing_calls;

// Each test gets a store in its own directory and a local identity from a fixed seed. The same
// identity writes the grants and later retires them, so `local_` must be loaded before `put_grant`
// is called.
class RetirementLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qdz_retire_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream is closed at the end of this statement, so all 32 seed bytes are on
    // disk before the identity is loaded.
    std::ofstream(dir_ / "ed", std::ios::binary) << std::string(32, '\x07');
    auto local = signing::load_local_identity({"Retiring Node", (dir_ / "ed").string(), std::nullopt, std::nullopt});
    ASSERT_TRUE(local);
    local_ = *local;
    auto backend = store::SqliteBackend::open("sqlite://" + (dir_ / "engine.db").string());
    ASSERT_TRUE(backend) << backend.error().message;
    dispatch_ = engine::BackendDispatch{engine::BackendKind::Sqlite, *backend, nullptr};
  }
  void TearDown() override {
    // Lets go of the backend before its files are removed. The error code overload keeps a failed
    // removal from throwing out of the teardown.
    dispatch_ = {};
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A content-addressed grant to "r", authored and signed by the local identity.
  void put_grant(int n) {
    ContributionEnvelope e;
    // `n` fills the last digit of the UUID, so it must be from 1 to 9 (or 0) and differ for each
    // grant in a test.
    e.contribution_id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
    e.author_id = crypto::base64_encode(local_->public_key());
    e.subject = Cell{"media", "en", std::string("key_grant")};
    e.payload = *json::parse(
        R"({"recipient_key_id":"r","content_sha256":")" + std::string(64, 'a') +
        R"(","wrapped_dek_base64":"AAAA","wrap_algorithm":"hpke_rfc9180_base_x25519_aes_gcm","rizuror_version":1,)"
        R"("key_validity_window":{"not_before":"2026-01-01T00:00:00Z","not_after":"2027-01-01T00:00:00Z"},)"
        R"("scope":"single_content","scope_id":"s"})");
    // The base is 2026-01-01T00:00:00Z in Unix seconds, the start of the validity window; grant 1
    // falls one second after it and grant 2 two seconds after it.
    e.submitted_at = json::Timestamp{1767225600 + n, 0};
    e.signature.signed_at = e.submitted_at;
    const std::string bytes = contribution_signing_bytes(e);
    auto sig = local_->classical_sign(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(sig);
    e.signature.ed25519 = crypto::base64_encode(*sig);
    auto stored = put_contribution(dispatch_, ModerationRules{}, e);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  std::filesystem::path dir_;
  std::shared_ptr<const signing::LocalSigner> local_;
  engine::BackendDispatch dispatch_;
};

TEST_F(RetirementLog, AnUnreadablePriorIsCountedAndLogged) {
  put_grant(1);
  put_grant(2);
  {
    // The lease lives only in this block, so it is given back before retirement uses the same
    // backend.
    auto lease = dispatch_.sqlite->lock();
    ASSERT_TRUE(lease);
    // The payload stays valid JSON but loses its other fields, among them `wrapped_dek_base64`,
    // which the logged error must name. Writing to the table directly changes the row without
    // going through the put.
    ASSERT_EQ(sqlite3_exec(lease->handle(),
                           "UPDATE quarnnode_contributions SET payload = '{\"recipient_key_id\":\"r\"}' "
                           "WHERE contribution_id = '00000000-0000-4000-8000-000000000001'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // This is in May 2026, inside the validity window of both grants, so neither has expired when it
  // is retired.
  const json::Timestamp now{1780000000, 0};
  log::ScopedCapture capture(log::Level::Warn);
  auto report = retire_key_grants(dispatch_, ModerationRules{}, local_.get(), local_->key_id(), now);
  ASSERT_TRUE(report) << report.error().display();
  // Both grants are seen: grant 2 is superseded and grant 1 fails to decode, so 2 = 1 + 1 and the
  // failure does not end the run.
  EXPECT_EQ(retire_key_grants_report_json(*report), R"({"grants_seen":2,"supersedes_emitted":1,"supersedes_failed":1})");
  const auto events = capture.events();
  // Exactly one event also means that the successful supersede logs nothing at this level.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quarn_dizoziz::quarnnode::sqlite");
  EXPECT_EQ(events[0].message, "quarn-persist v3.6.0 retire_key_grants: prior payload decode failed");
  EXPECT_EQ(*events[0].field("actor"), local_->key_id());
  EXPECT_EQ(*events[0].field("contribution_id"), "00000000-0000-4000-8000-000000000001");
  EXPECT_NE(events[0].field("error")->find("missing field `wrapped_dek_base64`"), std::string::npos);

  // The superseded grant is passed over from now on; the unreadable one is tried again.
  auto again = retire_key_grants(dispatch_, ModerationRules{}, local_.get(), local_->key_id(), now);
  ASSERT_TRUE(again);
  // Only grant 1 is left to see, and it fails again, so the counts go from 2/1/1 to 1/0/1.
  EXPECT_EQ(retire_key_grants_report_json(*again), R"({"grants_seen":1,"supersedes_emitted":0,"supersedes_failed":1})");
}

}  // namespace
}  // namespace quarn::quarnnode
