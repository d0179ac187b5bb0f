// The durable outbound queue (table edge_outbound_queue): the hand-off between the host, which
// produces envelopes for federation peers, and its sending workers.
//
// A row is enqueued "pending", claimed in batches ("sending", one attempt counted, a lease set),
// reported delivered ("delivered", or "awaiting_ack" until the receiver's acknowledgement) or
// failed (back to "pending" at the caller's time, or "abandoned"), and swept when its lifetime,
// its acknowledgement time-out or its claim lease has run out. Rows are never deleted.
//
// OutboundQueue is the interface: fourteen operations over the engine's backend, each running
// exactly one dialect body. Every check and decision is made here, once; a dialect body holds only
// its SQL, binding and row decoding. Rules both backends keep alike:
//   * every time is cut to whole microseconds, and "now" is the host's clock read once per call
//     (PostgreSQL's enqueued_at alone is the server's, from the column default);
//   * texts holding U+0000, a negative batch size or limit, and the enqueue rules
//     (max_attempts, ttl_seconds, body size, acknowledgement time-out) are refused as
//     outbound_invalid_argument before any storage work;
//   * on PostgreSQL a queue id that is not UUID text names no row, as it does on SQLite;
//   * a claim deadline outside the years 1..9999 is unrepresentable: the claim is refused as
//     outbound_invalid_argument before any storage work;
//   * a span (ttl_seconds, ack_timeout_seconds) too large to add to a time never elapses;
//   * a stored time that does not read fails that row with outbound_backend, never reads as now.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/outbound.hpp"
#include "outbound/row.hpp"
#include "store/common/time.hpp"
#include "util/result.hpp"

namespace quarn::outbound {

using errors::OutboundError;
using Digest = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

// ---- inputs ---------------------------------------------------------------------------------------

struct EnqueueRequest {
  std::string_view sender_key_id;
  std::string_view destination_key_id;
  std::string_view message_type;
  std::string_view edge_schema_version;
  ByteView envelope_bytes;
  Digest body_sha256{};
  std::int32_t body_size_bytes = 0;
  bool requires_ack = false;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  UtcTime next_attempt_after{};
  std::optional<std::int64_t> ack_timeout_seconds;
};

struct ClaimRequest {
  std::int64_t batch_size = 0;
  std::int64_t claim_duration_seconds = 0;
  std::string_view claimed_by;
};

struct TransportFailure {
  std::string_view queue_id;
  std::string_view error_class;
  std::string_view error_detail;
  std::string_view transport;
  UtcTime next_attempt_after{};
};

// Retrying (with the attempt number as counted by the claim) or abandoned.
struct TransportFailureOutcome {
  bool abandoned = false;
  std::int32_t attempt = 0;
};

struct AckMatch {
  Digest in_reply_to_sha256{};
  // When given, only that destination's rows match: one body sent to several peers is finished
  // only by the acknowledgement of the peer it was sent to.
  std::optional<std::string_view> destination_key_id;
};

struct ListFilter {
  std::int64_t limit = 100;
  std::optional<OutboundStatus> status;
  std::optional<std::string_view> destination_key_id;
  std::optional<std::string_view> sender_key_id;
  std::optional<std::string_view> message_type;
  std::optional<UtcTime> enqueued_after;
};

// ---- the interface ---------------------------------------------------------------------------------

class OutboundQueue {
 public:
  explicit OutboundQueue(const engine::BackendDispatch& backend) : backend_(backend) {}

  // A new "pending" row; its queue_id (a UUID on PostgreSQL, "<hex nanos>-<hex pid>" on SQLite).
  Result<std::string, OutboundError> enqueue_outbound(const EnqueueRequest& r) const;
  // Up to batch_size due "pending" rows, earliest next_attempt_after first, moved to "sending";
  // concurrent claims take disjoint rows. The rows as they are after the claim.
  Result<std::vector<OutboundRow>, OutboundError> claim_pending_outbound(const ClaimRequest& r) const;
  // "sending" -> "delivered", or "awaiting_ack" when the row requires an acknowledgement.
  Result<void, OutboundError> mark_transport_delivered(std::string_view queue_id, std::string_view transport) const;
  // "sending" -> "pending" at the caller's time, or "abandoned" ("ttl_expired" wins over "max_attempts").
  Result<TransportFailureOutcome, OutboundError> mark_transport_failed(const TransportFailure& f) const;
  // Any unfinished row -> "delivered"; an unknown or finished row is left alone.
  Result<void, OutboundError> mark_replay_resolved(std::string_view queue_id) const;
  // The "awaiting_ack" row carrying the digest, earliest transport delivery first (then queue_id).
  Result<std::optional<OutboundRow>, OutboundError> match_ack_to_outbound(const AckMatch& m) const;
  // "awaiting_ack" -> "delivered" with the acknowledgement stored.
  Result<void, OutboundError> mark_ack_received(std::string_view queue_id, ByteView ack_envelope_bytes) const;
  // Timed-out "awaiting_ack" rows -> "pending" 60 seconds later, or "abandoned"; the count moved.
  Result<std::int64_t, OutboundError> sweep_ack_timeouts() const;
  // Unfinished rows older than their ttl_seconds -> "abandoned" ("ttl_expired"); the count.
  Result<std::int64_t, OutboundError> sweep_ttl_expired() const;
  // "sending" rows whose lease has ended -> "pending"; the count.
  Result<std::int64_t, OutboundError> sweep_expired_claims() const;
  Result<std::optional<OutboundRow>, OutboundError> outbound_status(std::string_view queue_id) const;
  // Oldest enqueue first (ties by queue_id), filters combined with AND.
  Result<std::vector<OutboundRow>, OutboundError> list_outbound(const ListFilter& f) const;
  // Any unfinished row -> "abandoned" ("operator_cancel"); idempotent.
  Result<void, OutboundError> cancel_outbound(std::string_view queue_id) const;
  // "abandoned" -> "pending" with a fresh attempt budget, due now.
  Result<void, OutboundError> replay_abandoned(std::string_view queue_id) const;

 private:
  // f(backend) with the engine's backend, whose type chooses the dialect's body.
  template <class F>
  decltype(auto) run(F&& f) const {
    return engine::with_dialect(backend_, [&]<class D>(D, auto& b) { return f(b); });
  }

  const engine::BackendDispatch& backend_;
};

// ---- decisions shared by both bodies ------------------------------------------------------------------

// True when more than `seconds` whole seconds lie between `since` and `now` (strictly; a `since`
// in the future never passes; a span too large to add to a time never elapses).
bool elapsed_beyond(UtcTime now, UtcTime since, std::int64_t seconds);

// What a transport failure or an acknowledgement time-out does with a row.
struct RetryInputs {
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  UtcTime enqueued_at{};
  std::int64_t ttl_seconds = 0;
};
// nullopt: retry. Otherwise the reason to abandon: ttl_expired when the age has passed (it wins),
// else max_attempts when the attempts are used up.
std::optional<AbandonedReason> abandon_reason(const RetryInputs& row, UtcTime now);

// The delay of a row put back by the acknowledgement sweep.
inline constexpr std::int64_t kAckRetryDelaySeconds = 60;
inline constexpr std::string_view kAckTimeoutClass = "ack_timeout";
inline constexpr std::string_view kAckTimeoutDetail = "no ACK before ack_timeout_seconds expired";

// "queue_id {} not in '{}'".
OutboundError not_in(std::string_view queue_id, std::string_view status);

// ---- the dialect bodies ---------------------------------------------------------------------------------
// The same operations, same order, same names, one overload per backend (the queue runs one through
// engine::with_dialect); each receives inputs already checked and "now". A queue id that is no
// UUID names no row on PostgreSQL, whose ids are UUIDs: its bodies answer so without a statement.

struct SweepCandidate {  // a row the SQLite sweeps decide on
  std::string queue_id;
  RetryInputs retry;
  std::optional<UtcTime> transport_delivered_at;
  std::optional<std::int64_t> ack_timeout_seconds;
};

namespace bodies {
// The SQLite body makes the row's id (the clock and the process id); PostgreSQL's insert makes a
// UUID and stamps the row with the server's clock, so it does not read `now`.
Result<std::string, OutboundError> enqueue_outbound(store::SqliteBackend& b, const EnqueueRequest& r, UtcTime now);
Result<std::vector<OutboundRow>, OutboundError> claim_pending_outbound(store::SqliteBackend& b, const ClaimRequest& r,
                                                                       UtcTime now, UtcTime claimed_until);
Result<std::int64_t, OutboundError> mark_transport_delivered(store::SqliteBackend& b, std::string_view queue_id,
                                                             std::string_view transport, UtcTime now);
Result<std::optional<TransportFailureOutcome>, OutboundError> mark_transport_failed(store::SqliteBackend& b,
                                                                                    const TransportFailure& f,
                                                                                    UtcTime now);
Result<void, OutboundError> mark_replay_resolved(store::SqliteBackend& b, std::string_view queue_id, UtcTime now);
Result<std::optional<OutboundRow>, OutboundError> match_ack_to_outbound(store::SqliteBackend& b, const AckMatch& m);
Result<std::int64_t, OutboundError> mark_ack_received(store::SqliteBackend& b, std::string_view queue_id,
                                                      ByteView ack, UtcTime now);
Result<std::int64_t, OutboundError> sweep_ack_timeouts(store::SqliteBackend& b, UtcTime now);
Result<std::int64_t, OutboundError> sweep_ttl_expired(store::SqliteBackend& b, UtcTime now);
Result<std::int64_t, OutboundError> sweep_expired_claims(store::SqliteBackend& b, UtcTime now);
Result<std::optional<OutboundRow>, OutboundError> outbound_status(store::SqliteBackend& b, std::string_view queue_id);
Result<std::vector<OutboundRow>, OutboundError> list_outbound(store::SqliteBackend& b, const ListFilter& f);
Result<void, OutboundError> cancel_outbound(store::SqliteBackend& b, std::string_view queue_id, UtcTime now);
Result<std::int64_t, OutboundError> replay_abandoned(store::SqliteBackend& b, std::string_view queue_id, UtcTime now);

Result<std::string, OutboundError> enqueue_outbound(store::pg::PostgresBackend& b, const EnqueueRequest& r,
                                                    UtcTime now);
Result<std::vector<OutboundRow>, OutboundError> claim_pending_outbound(store::pg::PostgresBackend& b,
                                                                       const ClaimRequest& r, UtcTime now,
                                                                       UtcTime claimed_until);
Result<std::int64_t, OutboundError> mark_transport_delivered(store::pg::PostgresBackend& b, std::string_view queue_id,
                                                             std::string_view transport, UtcTime now);
Result<std::optional<TransportFailureOutcome>, OutboundError> mark_transport_failed(store::pg::PostgresBackend& b,
                                                                                    const TransportFailure& f,
                                                                                    UtcTime now);
Result<void, OutboundError> mark_replay_resolved(store::pg::PostgresBackend& b, std::string_view queue_id,
                                                 UtcTime now);
Result<std::optional<OutboundRow>, OutboundError> match_ack_to_outbound(store::pg::PostgresBackend& b,
                                                                        const AckMatch& m);
Result<std::int64_t, OutboundError> mark_ack_received(store::pg::PostgresBackend& b, std::string_view queue_id,
                                                      ByteView ack, UtcTime now);
Result<std::int64_t, OutboundError> sweep_ack_timeouts(store::pg::PostgresBackend& b, UtcTime now);
Result<std::int64_t, OutboundError> sweep_ttl_expired(store::pg::PostgresBackend& b, UtcTime now);
Result<std::int64_t, OutboundError> sweep_expired_claims(store::pg::PostgresBackend& b, UtcTime now);
Result<std::optional<OutboundRow>, OutboundError> outbound_status(store::pg::PostgresBackend& b,
                                                                  std::string_view queue_id);
Result<std::vector<OutboundRow>, OutboundError> list_outbound(store::pg::PostgresBackend& b, const ListFilter& f);
Result<void, OutboundError> cancel_outbound(store::pg::PostgresBackend& b, std::string_view queue_id, UtcTime now);
Result<std::int64_t, OutboundError> replay_abandoned(store::pg::PostgresBackend& b, std::string_view queue_id,
                                                     UtcTime now);
}  // namespace bodies

}  // namespace quarn::outbound
