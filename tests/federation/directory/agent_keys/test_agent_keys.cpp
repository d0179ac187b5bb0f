// The agent public-key table on both backends. The table is created here with the columns the
// first migration of each dialect is to create.
#include "../directory_test_support.hpp"
#include "federation/directory/agent_keys/agent_keys.hpp"

namespace quarn::federation::testing {
namespace {

class AgentKeys : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec(
        "CREATE TABLE IF NOT EXISTS tovrel_public_keys (key_id TEXT PRIMARY KEY, public_key_base64 TEXT NOT NULL, "
        "algorithm TEXT, description TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, expires_at TEXT, "
        "revoked_at TEXT, revoked_reason TEXT, added_by TEXT)",
        "CREATE TABLE IF NOT EXISTS quarnvorn.tovrel_public_keys (key_id TEXT PRIMARY KEY, public_key_base64 TEXT NOT "
        "NULL, algorithm TEXT, description TEXT, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), expires_at TIMESTAMPTZ, "
        "revoked_at TIMESTAMPTZ, revoked_reason TEXT, added_by TEXT)");
    dispatch_.kind = sqlite_ ? engine::BackendKind::Sqlite : engine::BackendKind::Postgres;
    dispatch_.sqlite = sqlite_;
    dispatch_.postgres = postgres_;
  }

  PublicKeyRegistration reg(const std::string& id, const std::string& key) {
    AgentKeyInput in;
    in.key_id = id;
    in.public_key_base64 = key;
    in.expires_at = ts("2030-01-01T10:00:00.5+02:00");
    auto r = register_tovrel_public_key(dispatch_, in);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : PublicKeyRegistration{};
  }

  engine::BackendDispatch dispatch_;
};
QUARN_BOTH_BACKENDS(AgentKeys);

TEST_P(AgentKeys, OutcomesTable) {
  const std::string key = "MCowBQYDK2VwAyEA";
  std::string fingerprint = crypto::sha256_hex(bytes_of(key));
  EXPECT_TRUE(std::holds_alternative<KeyRegistered>(reg("a", key)));
  struct Case {
    const char* name;
    std::string id;
    std::string key;
    int outcome;  // 0 registered, 1 already, 2 collision
  };
  const Case cases[] = {
      {"same text", "a", key, 1},
      {"extra padding", "a", key + "=", 2},
      {"letter case", "a", "mcowbqydk2vwayea", 2},
      {"blank", "a", key + " ", 2},
      {"empty id and key", "", "", 0},
      {"empty again", "", "", 1},
  };
  for (const auto& c : cases) {
    auto r = reg(c.id, c.key);
    EXPECT_EQ(static_cast<int>(r.index()), c.outcome) << c.name;
    if (auto* col = std::get_if<KeyRotationCollision>(&r)) {
      EXPECT_EQ(col->existing_key_fingerprint, fingerprint);
    }
  }
}

TEST(AgentKeyOutcome, AbsentStoredTextIsAlreadyRegistered) {
  EXPECT_TRUE(std::holds_alternative<KeyAlreadyRegistered>(registration_outcome(std::nullopt, "k")));
  EXPECT_TRUE(std::holds_alternative<KeyAlreadyRegistered>(registration_outcome(std::string("k"), "k")));
  EXPECT_TRUE(std::holds_alternative<KeyRotationCollision>(registration_outcome(std::string("k"), "k=")));
}

}  // namespace
}  // namespace quarn::federation::testing
