// The queue's operations through outbound::Store on both backends: one message's whole cycle, and
// the claim's rows as a second worker sees them.
#include <gtest/gtest.h>

#include "../support/backend_fixture.hpp"
#include "outbound/store.hpp"

namespace quarn::outbound {
namespace {

// Adds the keys 'a' and 'b', which enqueue() names as sender and destination. The value k also
// fills identity_ref and scrub_key_id, so each key row refers to itself.
constexpr const char* kKeysSqlite =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
    "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
    "dizoziz_row_hash, roles) SELECT k, 'MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=', 'hybrid', "
    "'agent', k, '2025-03-01T12:00:00+00:00', '{}', randomblob(32), 'c2ln', k, '2025-03-01T12:00:01+00:00', '', "
    "'[]' FROM (SELECT 'a' AS k UNION ALL SELECT 'b')";
// The same two keys in PostgreSQL's types: a json envelope, decoded hash bytes and a text array
// for roles. The hash differs from the SQLite rows, which use random bytes, so no test can rely on
// it.
constexpr const char* kKeysPostgres =
    "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
    "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
    "scrub_timestamp, dizoziz_row_hash, roles) SELECT k, 'MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=', "
    "'hybrid', 'agent', k, '2025-03-01T12:00:00Z', '{}'::json, decode(repeat('07', 32), 'hex'), 'c2ln', k, "
    "'2025-03-01T12:00:01Z', '', ARRAY[]::text[] FROM unnest(ARRAY['a', 'b']) AS k";

// Runs each test against the backend the base fixture opened, with the two federation keys already
// present. Tests reach the queue through queue(), and enqueue() gives them a message that is due
// at once.
class OutboundStoreTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before exec() uses the backend.
    if (IsSkipped() || HasFatalFailure()) return;
    exec(kKeysSqlite, kKeysPostgres);
  }
  // f(store) with the queue over the fixture's backend.
  template <class F>
  auto queue(F&& f) const {
    // The store's type depends on the backend's dialect, which is why callers pass generic lambdas
    // taking auto&.
    return engine::with_store<Store>(backend_, std::forward<F>(f));
  }

  // Queues one message from 'a' to 'b' and returns its id, or an empty string after recording a
  // failure. The tag fills the whole body digest, so a test can rebuild that digest later to match
  // an acknowledgement.
  std::string enqueue(std::uint8_t tag, bool ack) {
    static const std::uint8_t kEnvelope[3] = {1, 2, 3};
    EnqueueRequest r;
    r.sender_key_id = "a";
    r.destination_key_id = "b";
    r.message_type = "m";
    r.edge_schema_version = "1";
    r.envelope_bytes = kEnvelope;
    r.body_sha256.fill(tag);
    r.body_size_bytes = 3;
    r.requires_ack = ack;
    // Two attempts leave room for one transport failure: a first failed attempt must not abandon
    // the message.
    r.max_attempts = 2;
    r.ttl_seconds = 3600;
    // An instant long past makes the message claimable immediately.
    r.next_attempt_after = utc_time(2020, 1, 1);
    if (ack) r.ack_timeout_seconds = 60;
    auto id = queue([&](auto& q) { return q.enqueue_outbound(r); });
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so cannot
    // appear in a function that returns a string.
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : std::string();
  }
};

// Follows one message through claim, transport failure, second claim, delivery to the transport
// and acknowledgement. The order matters, since each step relies on the state left by the one
// before.
TEST_P(OutboundStoreTest, OneMessageFromEnqueueToAcknowledgement) {
  const std::string id = enqueue(9, true);
  auto claimed = queue([&](auto& q) { return q.claim_pending_outbound({10, 60, "w"}); });
  ASSERT_TRUE(claimed) << claimed.error().display();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].queue_id, id);
  EXPECT_EQ((*claimed)[0].status, OutboundStatus::Sending);
  EXPECT_EQ((*claimed)[0].attempt_count, 1);
  // The retry time given here is already past, so the next claim can take the message again
  // without waiting. Attempt 1 of 2 has been used, hence abandoned is false.
  auto failed =
      queue([&](auto& q) { return q.mark_transport_failed({id, "c", "d", "t", utc_time(2020, 1, 1)}); });
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_FALSE(failed->abandoned);
  EXPECT_EQ(failed->attempt, 1);
  ASSERT_TRUE(queue([&](auto& q) { return q.claim_pending_outbound({10, 60, "w"}); }));
  ASSERT_TRUE(queue([&](auto& q) { return q.mark_transport_delivered(id, "t"); }));
  // This digest of thirty-two 9s equals the one stored by enqueue(9, true).
  Digest d;
  d.fill(9);
  auto match = queue([&](auto& q) { return q.match_ack_to_outbound({d, std::string_view("b")}); });
  ASSERT_TRUE(match) << match.error().display();
  // The outer result reports a failed query and the inner optional a digest that matched nothing,
  // so both are checked.
  ASSERT_TRUE(*match);
  EXPECT_EQ((*match)->status, OutboundStatus::AwaitingAck);
  const std::uint8_t ack[2] = {7, 7};
  ASSERT_TRUE(queue([&](auto& q) { return q.mark_ack_received(id, ack); }));
  auto row = queue([&](auto& q) { return q.outbound_status(id); });
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, OutboundStatus::Delivered);
  // The acknowledgement is what completes delivery here, so both instants must be the same value,
  // not two readings of a clock.
  EXPECT_EQ((*row)->ack_received_at, (*row)->delivered_at);
  EXPECT_EQ((*row)->attempt_count, 2);
  // The row is now Delivered, so repeating the acknowledgement is refused as an invalid transition
  // instead of being accepted silently.
  auto again = queue([&](auto& q) { return q.mark_ack_received(id, ack); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid state transition: queue_id " + id + " not in 'awaiting_ack'");
}

TEST_P(OutboundStoreTest, SweepsAndListing) {
  const std::string a = enqueue(1, false);
  const std::string b = enqueue(2, true);
  // A batch of 1 claims just one of the two messages, and the negative lifetime makes that claim
  // expire five seconds in the past, so the sweep finds it without any waiting.
  ASSERT_TRUE(queue([&](auto& q) { return q.claim_pending_outbound({1, -5, "gone"}); }));
  auto swept = queue([&](auto& q) { return q.sweep_expired_claims(); });
  ASSERT_TRUE(swept) << swept.error().display();
  EXPECT_EQ(*swept, 1);
  // Neither sweep has work: both messages are far younger than their 3600-second ttl, and none is
  // awaiting an acknowledgement.
  auto ttl = queue([](auto& q) { return q.sweep_ttl_expired(); });
  auto ack = queue([](auto& q) { return q.sweep_ack_timeouts(); });
  for (const auto& n : {ttl, ack}) {
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 0);
  }
  ListFilter f;
  f.status = OutboundStatus::Pending;
  auto rows = queue([&](auto& q) { return q.list_outbound(f); });
  ASSERT_TRUE(rows) << rows.error().display();
  // Both messages are Pending again, which shows that the sweep returned the claimed one to the
  // queue. They are listed in the order they were queued.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].queue_id, a);
  EXPECT_EQ((*rows)[1].queue_id, b);
  ASSERT_TRUE(queue([&](auto& q) { return q.cancel_outbound(a); }));
  // Cancelling leaves the message in a state that can be replayed, and the replay takes it out of
  // that state, so the second replay must fail.
  ASSERT_TRUE(queue([&](auto& q) { return q.replay_abandoned(a); }));
  auto refused = queue([&](auto& q) { return q.replay_abandoned(a); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "outbound_invalid_transition");
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboundStoreTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace quarn::outbound
