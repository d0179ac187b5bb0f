// The revocation write when the insert itself fails: the caller's error, nothing stored, and the
// backend usable afterwards (on PostgreSQL: every pooled client back, idle, outside a transaction).
#include <gtest/gtest.h>

#include "../directory_test_support.hpp"
#include "federation/directory/revocations/revocations.hpp"

namespace quarn::federation::testing {
namespace {

// Drives put_revocation into an insert that the database refuses, then checks the caller's error,
// the stored state and the connection pool. The helper builds a row in which a key revokes itself.
// The test registers that key, installs a failing trigger, tries the write three times, then drops
// the trigger and writes the same row again. The trigger must go before that last write, which
// shows that the earlier refusals came from it and left no lasting damage.
class RevocationWriteTest : public DirectoryTest {
 protected:
  Revocation self_revocation(const std::string& key_id, const TestKeys& keys, std::string_view id) {
    Revocation r;
    r.revocation_id = std::string(id);
    r.revoked_key_id = key_id;
    r.revoking_key_id = key_id;
    r.revoked_at = ts("2026-02-01T00:00:00Z");
    r.effective_at = ts("2099-01-01T00:00:00Z");
    r.revocation_envelope = js(R"({"revoked_key_id":")" + key_id + R"("})");
    // The hash and the signature must cover the same canonical bytes, so both are taken from this
    // one string. The key id is pasted into the JSON unescaped and must hold no quote or
    // backslash.
    const std::string bytes = *verify::jcs_canonicalize(r.revocation_envelope);
    r.original_content_hash = crypto::sha256_hex(bytes_of(bytes));
    r.scrub_signature_classical = crypto::base64_encode(keys.ed_sign(bytes));
    r.scrub_key_id = key_id;
    r.scrub_timestamp = r.revoked_at;
    return r;
  }
};

TEST_P(RevocationWriteTest, ForeignKeyViolationInTheInsertLeavesTheBackendUsable) {
  const TestKeys k = TestKeys::make();
  ASSERT_TRUE(dir().put_public_key(self_signed("k", k, false)));
  // A trigger whose own insert violates a foreign key: the revocation's insert fails after every
  // check has passed, in the middle of the write.
  exec(
      "CREATE TABLE probe_parent (id TEXT PRIMARY KEY);"
      "CREATE TABLE probe_child (p TEXT REFERENCES probe_parent (id));"
      "CREATE TRIGGER probe_fk BEFORE INSERT ON federation_revocations "
      "BEGIN INSERT INTO probe_child VALUES ('missing'); END;",
      "CREATE TABLE public.probe_parent (id text PRIMARY KEY);"
      "CREATE TABLE public.probe_child (p text REFERENCES public.probe_parent (id));"
      "CREATE FUNCTION public.probe_fk() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN INSERT INTO public.probe_child VALUES ('missing'); RETURN NEW; END $$;"
      "CREATE TRIGGER probe_fk BEFORE INSERT ON quarnvorn.federation_revocations "
      "FOR EACH ROW EXECUTE FUNCTION public.probe_fk();");
  const std::string id = "0b6c6a52-4d4e-4b8f-9b1e-000000000001";
  // Repeating the write with one id lets a transaction left open by the first failure show up in
  // the next attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto put = dir().put_revocation(self_revocation("k", k, id));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().token(), "federation_invalid_argument");
    EXPECT_TRUE(put.error().display().starts_with("invalid argument: FK constraint violated on revocation insert: "))
        << put.error().display();
  }
  // The row takes effect in 2099, so asking as of 2100 would answer true if any attempt had been
  // stored.
  auto stored = key_revoked_at(dir(), "k", ts("2100-01-01T00:00:00Z"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(*stored);
  if (postgres_) {
    const auto status = postgres_->pool().status();
    // Read before the checkout below, which takes a client out of the pool and would lower the
    // available count.
    EXPECT_EQ(status.available, status.size);
    auto client = postgres_->checkout();
    ASSERT_TRUE(client.has_value());
    EXPECT_FALSE((*client)->is_broken());
    EXPECT_EQ((*client)->tx_state(), store::pg::PgConnection::TxState::Idle);
    auto one = (*client)->query_one("SELECT 1::int4 AS v");
    ASSERT_TRUE(one.has_value()) << one.error().display;
  }
  exec("DROP TRIGGER probe_fk", "DROP TRIGGER probe_fk ON quarnvorn.federation_revocations");
  ASSERT_TRUE(dir().put_revocation(self_revocation("k", k, id)));
  stored = key_revoked_at(dir(), "k", ts("2100-01-01T00:00:00Z"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored);
}

QUARN_BOTH_BACKENDS(RevocationWriteTest);

}  // namespace
}  // namespace quarn::federation::testing
