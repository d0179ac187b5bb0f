// The trust-grant emission where C++ sees more than Python: a store whose Merkle hook is off, the
// tail probe's proposal and its refusals, and the backfill's scope expansion and report text.
#include <gtest/gtest.h>


#include "audit/backfill.hpp"
#include "audit/emission.hpp"
#include "backend_fixture.hpp"
#include "signing/local_signer.hpp"

namespace quarn::audit {
namespace {

// Exercises the grant and revoke calls and the chain-tail probe on both SQLite and PostgreSQL,
// then checks the backfill's scope expansion and report text as plain functions. The parameterised
// cases share the fixture's backend_ and write rows straight through exec, which takes the SQLite
// statement first and the PostgreSQL one second. The probe is also the witness for the refusal
// case: asked after the refused calls, it shows whether they left a row behind. The override fixes
// the arguments of the base fixture's local_signer, so that the cases here obtain a signer without
// repeating them.
class TrustEmissionTest : public AuditBackendTest {
 protected:
  std::shared_ptr<const signing::LocalSigner> local_signer() { return AuditBackendTest::local_signer(true, 5, 6); }
};

TEST_P(TrustEmissionTest, HookOffIsSthMissingBeforeAnythingIsWritten) {
  auto signer = local_signer();
  ASSERT_TRUE(signer);
  emit::GrantRequest request;
  request.tenant_id = "t";
  request.grantee_key = "grantee";
  request.scope = "*";
  const AuditStore hook_off{backend_, nullptr};
  auto r = emit::grant_trust(hook_off, *signer, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), errors::EmitErrorKind::SthMissing);
  EXPECT_EQ(r.error().display(), "post-emit STH missing for tenant t \u2014 Merkle hook may be disabled");
  // No grant exists for this grantee, yet the refusal is still SthMissing, so the hook is tested
  // before the outcome can depend on a grant being found.
  auto revoked = emit::revoke_trust_grant(hook_off, *signer, "t", "grantee", TrustPurpose::Service, "*");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().variant(), errors::EmitErrorKind::SthMissing);
  // A proposal of 1 means the chain of tenant t is still empty. Had either refused call written
  // its event first, the probe would propose 2.
  auto pos = emit::next_chain_position(backend_, "t");
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->sequence_number, 1);
  // Argument refusals come before the hook test.
  const std::string me = emit::granter_key_text(*signer);
  // The grantee becomes the signer's own key text, so this request breaks two rules at once and
  // the error shows which one is tested first.
  request.grantee_key = me;
  auto self = emit::grant_trust(hook_off, *signer, request);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().display(), "invalid argument: self-grant rejected (granter == grantee)");
}

TEST_P(TrustEmissionTest, TailProbeProposesTheNextPosition) {
  auto empty = emit::next_chain_position(backend_, "t");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sequence_number, 1);
  // With no earlier entry to link to, the first position carries 32 zero bytes as its previous
  // hash.
  EXPECT_EQ(empty->prev_hash, std::vector<std::uint8_t>(32, 0));

  // Tenant t gets a single row at sequence 7 with nothing below it, so a probe that counted rows
  // would propose 2 instead of 8. Tenant short gets an entry_hash of 31 bytes to trip the width
  // check.
  exec("INSERT INTO quarnvorn_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
       "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, dizoziz_row_hash) VALUES "
       "('00000000-0000-4000-8000-000000000007', 7, 't', 'a', 'system_event', 'k', 's', '{}', zeroblob(32), "
       "X'5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a', "
       "'2025-01-01T00:00:00.000000Z', 's', 'a', 's'), "
       "('00000000-0000-4000-8000-000000000008', 1, 'short', 'a', 'system_event', 'k', 's', '{}', zeroblob(32), "
       "zeroblob(31), '2025-01-01T00:00:00.000000Z', 's', 'a', 's')",
       "INSERT INTO quarnvorn.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
       "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, dizoziz_row_hash) VALUES "
       "('00000000-0000-4000-8000-000000000007', 7, 't', 'a', 'system_event', 'k', 's', '{}', "
       "decode(repeat('00', 32), 'hex'), decode(repeat('5a', 32), 'hex'), '2025-01-01T00:00:00Z', 's', 'a', 's'), "
       "('00000000-0000-4000-8000-000000000008', 1, 'short', 'a', 'system_event', 'k', 's', '{}', "
       "decode(repeat('00', 32), 'hex'), decode(repeat('00', 31), 'hex'), '2025-01-01T00:00:00Z', 's', 'a', 's')");
  auto next = emit::next_chain_position(backend_, "t");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence_number, 8);
  // The proposed prev_hash is the tail row's entry_hash, not its prev_hash, which is all zeros in
  // the inserted row.
  EXPECT_EQ(next->prev_hash, std::vector<std::uint8_t>(32, 0x5a));

  auto short_hash = emit::next_chain_position(backend_, "short");
  // A tail hash of the wrong width is an error. It is neither padded nor cut, since the next entry
  // would then link to a hash that no row holds.
  ASSERT_FALSE(short_hash);
  EXPECT_EQ(short_hash.error().variant(), AuditError::Kind::Backend);
  EXPECT_EQ(short_hash.error().display(), "backend: entry_hash column expected 32 bytes, got 31");
}

INSTANTIATE_TEST_SUITE_P(Backends, TrustEmissionTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(BackfillScopes, ExpansionByRelationship) {
  struct Case {
    std::string relationship;
    std::optional<std::vector<std::string>> domains;
    std::vector<std::string> scopes;
  };
  // The relationship "direct" gives the single wildcard whatever the domains say. "registry"
  // copies the domains as they stand, keeping order, duplicates and the empty text, and absent
  // domains give no scopes. The match is exact, so "Direct" and "registry " with a trailing space
  // give nothing.
  const Case cases[] = {
      {"direct", std::nullopt, {"*"}},
      {"direct", std::vector<std::string>{"a"}, {"*"}},
      {"registry", std::vector<std::string>{"b", "a", "", "b"}, {"b", "a", "", "b"}},
      {"registry", std::vector<std::string>{}, {}},
      {"registry", std::nullopt, {}},
      {"Direct", std::nullopt, {}},
      {"registry ", std::vector<std::string>{"a"}, {}},
  };
  for (const auto& c : cases) {
    V020TrustRow row;
    row.trust_relationship = c.relationship;
    row.trust_domains = c.domains;
    EXPECT_EQ(backfill_scopes(row), c.scopes) << c.relationship;
  }
}

TEST(BackfillReportJson, MembersInNameOrder) {
  // The initialiser follows the struct's own order, rows scanned first, while the text sorts
  // members by name, so the three numbers come out reversed.
  EXPECT_EQ(backfill_report_to_json({2, 1, 0}), R"({"already_present":0,"events_emitted":1,"rows_scanned":2})");
  // The largest 64-bit unsigned value must print in full. Passing through a signed integer or a
  // double would change its digits.
  EXPECT_EQ(backfill_report_to_json({18446744073709551615ULL, 0, 0}),
            R"({"already_present":0,"events_emitted":0,"rows_scanned":18446744073709551615})");
}

}  // namespace
}  // namespace quarn::audit
