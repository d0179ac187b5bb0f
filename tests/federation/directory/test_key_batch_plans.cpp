// How PostgreSQL runs the reads that take a JSON array of key ids (a membership quorum's keys and
// their revocations): planned generically, as a prepared statement is after a few executions,
// over tables of a few thousand rows, each id is looked up in the key's index. A plan that scans
// the whole table makes a read of three keys cost what the table holds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../../store/postgres/pg_test_env.hpp"
#include "federation/directory/cohorts/quorum_statements.hpp"
#include "federation/directory/revocations/batch/statements.hpp"
#include "store/postgres/backend.hpp"

namespace quarn::federation {
namespace {

class KeyBatchPlans : public store::pg::testing::PgTest {};

TEST_F(KeyBatchPlans, EachIdIsLookedUpInTheIndexInAGenericPlan) {
  // The schema, made by the engine's own migrations.
  auto backend = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
  ASSERT_TRUE(backend.has_value()) << backend.error();
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  // 3000 keys, each revoked once, with the planner's statistics taken.
  ASSERT_TRUE(conn->batch_execute(
      "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, dizoziz_row_hash) SELECT 'k' || g, 'pk', 'hybrid', 'agent', 'ref', now(), '{}', '\\x00', "
      "'sig', 'k' || g, now(), 'h' FROM generate_series(1, 3000) AS g;"
      "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
      "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, dizoziz_row_hash) SELECT gen_random_uuid(), 'k' || g, 'k1', now(), now(), '{}', '\\x00', "
      "'sig', 'k1', now(), 'h' FROM generate_series(1, 3000) AS g;"
      "ANALYZE quarnvorn.federation_keys; ANALYZE quarnvorn.federation_revocations"));

  struct Case {
    const char* what;
    std::string_view sql;
    const char* table;
    const char* name;
  };
  const Case cases[] = {
      {"quorum keys", cohorts::kPgQuorumKeys, "federation_keys", "quorum_keys"},
      {"revocations of keys", revocation_batch::kPgRevocationsForKeys, "federation_revocations", "key_revocations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plan =
        store::pg::testing::generic_plan(*conn, c.name, "text", c.sql, R"('["k17", "k1200", "k2999"]')");
    EXPECT_EQ(plan.find(std::string("Seq Scan on ") + c.table), std::string::npos) << plan;
    EXPECT_NE(plan.find("= ANY ("), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace quarn::federation
