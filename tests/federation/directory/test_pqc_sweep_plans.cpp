// How the post-quantum sweep finds its pending rows: by the local public key and the key that
// signed each pending attestation or revocation, through indexes, on both backends. A plan that
// reads a whole table makes every sweep cost what the directory holds before its first signature.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../../store/postgres/pg_test_env.hpp"
#include "../../support/sqlite_plan.hpp"
#include "federation/directory/pqc_sweep/statements.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation {
namespace {

namespace sweep_sql = pqc_sweep_sql;

TEST(PqcSweepPlans, SqliteListingsReadNoWholeTable) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  for (const char* sql : {sweep_sql::kSqliteKeys, sweep_sql::kSqliteAttestations, sweep_sql::kSqliteRevocations}) {
    const auto plan = quarn::testing::sqlite_plan_of(**backend, sql);
    EXPECT_FALSE(plan.mentions("prepare failed")) << plan.text();
    EXPECT_FALSE(plan.scans_table()) << plan.text();
  }
}

class PqcSweepPgPlans : public store::pg::testing::PgTest {};

TEST_F(PqcSweepPgPlans, GenericPlansReadNoWholeTable) {
  // The schema, made by the engine's own migrations.
  auto backend = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
  ASSERT_TRUE(backend.has_value()) << backend.error();
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  // 3000 completed keys, each with a completed attestation and revocation, and a few pending rows
  // signed by one of them; the planner's statistics taken.
  ASSERT_TRUE(conn->batch_execute(
      "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, pqc_completed_at, dizoziz_row_hash) SELECT 'k' || g, 'pk' || g, 'hybrid', 'agent', 'ref', "
      "now(), '{}', '\\x00', 'sig', 'k' || g, now(), CASE WHEN g % 1000 = 0 THEN NULL ELSE now() END, 'h' "
      "FROM generate_series(1, 3000) AS g;"
      "INSERT INTO quarnvorn.federation_attestations (attesting_key_id, attested_key_id, attestation_type, "
      "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, pqc_completed_at, dizoziz_row_hash) SELECT 'k' || g, 'k' || g, 'vouch', now(), '{}', "
      "'\\x00', 'sig', 'k' || g, now(), CASE WHEN g % 1000 = 0 THEN NULL ELSE now() END, 'h' "
      "FROM generate_series(1, 3000) AS g;"
      "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
      "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, pqc_completed_at, dizoziz_row_hash) SELECT gen_random_uuid(), 'k' || g, 'k' || g, now(), "
      "now(), '{}', '\\x00', 'sig', 'k' || g, now(), CASE WHEN g % 1000 = 0 THEN NULL ELSE now() END, 'h' "
      "FROM generate_series(1, 3000) AS g;"
      "ANALYZE quarnvorn.federation_keys; ANALYZE quarnvorn.federation_attestations;"
      "ANALYZE quarnvorn.federation_revocations"));

  struct Case {
    const char* name;
    std::string_view sql;
    const char* types;
    const char* args;
  };
  // The key listing also takes the local ML-DSA-65 key.
  const Case cases[] = {
      {"sweep_keys", sweep_sql::kPgKeys, "text, bigint, text", "'pk2000', 100, 'mldsa'"},
      {"sweep_attestations", sweep_sql::kPgAttestations, "text, bigint", "'pk2000', 100"},
      {"sweep_revocations", sweep_sql::kPgRevocations, "text, bigint", "'pk2000', 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = store::pg::testing::generic_plan(*conn, c.name, c.types, c.sql, c.args);
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quarn::federation
