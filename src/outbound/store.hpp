// The durable outbound queue (table edge_outbound_queue): the hand-off between the host, which
// produces envelopes for federation peers, and its sending workers.
//
// A row is enqueued "pending", claimed in batches ("sending", one attempt counted, a lease set),
// reported delivered ("delivered", or "awaiting_ack" until the receiver's acknowledgement) or
// failed (back to "pending" at the caller's time, or "abandoned"), and swept when its lifetime,
// its acknowledgement time-out or its claim lease has run out. Rows are never deleted.
//
// `Store<Dialect>` is the interface: fourteen operations, written once over the dialect's statements
// (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp); callers run one on the engine's
// backend through engine::with_store<outbound::Store>. Every check and decision is made once, in
// bodies.hpp and below; a dialect file holds its SQL, binding and row decoding, and the claim, the
// enqueue and the two deciding sweeps, which each backend runs its own way (see bodies.hpp). Rules
// both backends keep alike:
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
#include "util/fmt.hpp"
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

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // A new "pending" row; its queue_id (a UUID on PostgreSQL, "<hex nanos>-<hex pid>" on SQLite).
  Result<std::string, OutboundError> enqueue_outbound(const EnqueueRequest& r);
  // Up to batch_size due "pending" rows, earliest next_attempt_after first, moved to "sending";
  // concurrent claims take disjoint rows. The rows as they are after the claim.
  Result<std::vector<OutboundRow>, OutboundError> claim_pending_outbound(const ClaimRequest& r);
  // "sending" -> "delivered", or "awaiting_ack" when the row requires an acknowledgement.
  Result<void, OutboundError> mark_transport_delivered(std::string_view queue_id, std::string_view transport);
  // "sending" -> "pending" at the caller's time, or "abandoned" ("ttl_expired" wins over "max_attempts").
  Result<TransportFailureOutcome, OutboundError> mark_transport_failed(const TransportFailure& f);
  // Any unfinished row -> "delivered"; an unknown or finished row is left alone.
  Result<void, OutboundError> mark_replay_resolved(std::string_view queue_id);
  // The "awaiting_ack" row carrying the digest, earliest transport delivery first (then queue_id).
  Result<std::optional<OutboundRow>, OutboundError> match_ack_to_outbound(const AckMatch& m);
  // "awaiting_ack" -> "delivered" with the acknowledgement stored.
  Result<void, OutboundError> mark_ack_received(std::string_view queue_id, ByteView ack_envelope_bytes);
  // Timed-out "awaiting_ack" rows -> "pending" 60 seconds later, or "abandoned"; the count moved.
  Result<std::int64_t, OutboundError> sweep_ack_timeouts();
  // Unfinished rows older than their ttl_seconds -> "abandoned" ("ttl_expired"); the count.
  Result<std::int64_t, OutboundError> sweep_ttl_expired();
  // "sending" rows whose lease has ended -> "pending"; the count.
  Result<std::int64_t, OutboundError> sweep_expired_claims();
  Result<std::optional<OutboundRow>, OutboundError> outbound_status(std::string_view queue_id);
  // Oldest enqueue first (ties by queue_id), filters combined with AND.
  Result<std::vector<OutboundRow>, OutboundError> list_outbound(const ListFilter& f);
  // Any unfinished row -> "abandoned" ("operator_cancel"); idempotent.
  Result<void, OutboundError> cancel_outbound(std::string_view queue_id);
  // "abandoned" -> "pending" with a fresh attempt budget, due now.
  Result<void, OutboundError> replay_abandoned(std::string_view queue_id);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

// ---- decisions shared by both bodies ------------------------------------------------------------------

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// True when more than `seconds` whole seconds lie between `since` and `now` (strictly; a `since`
// in the future never passes; a span too large to add to a time never elapses).
inline bool elapsed_beyond(UtcTime now, UtcTime since, std::int64_t span_seconds) {
  // Both instants lie within the years 1..9999, so their difference cannot overflow.
  const std::int64_t elapsed = (now - since).count();
  if (elapsed <= 0) return false;
  if (span_seconds < 0) return true;
  if (span_seconds > elapsed / kMicrosPerSecond) return false;  // also every span too large to add
  return elapsed > span_seconds * kMicrosPerSecond;
}

// What a transport failure or an acknowledgement time-out does with a row.
struct RetryInputs {
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  UtcTime enqueued_at{};
  std::int64_t ttl_seconds = 0;
};
// nullopt: retry. Otherwise the reason to abandon: ttl_expired when the age has passed (it wins),
// else max_attempts when the attempts are used up.
inline std::optional<AbandonedReason> abandon_reason(const RetryInputs& row, UtcTime now) {
  if (elapsed_beyond(now, row.enqueued_at, row.ttl_seconds)) return AbandonedReason::TtlExpired;
  if (row.attempt_count >= row.max_attempts) return AbandonedReason::MaxAttempts;
  return std::nullopt;
}

// The delay of a row put back by the acknowledgement sweep.
inline constexpr std::int64_t kAckRetryDelaySeconds = 60;
inline constexpr std::string_view kAckTimeoutClass = "ack_timeout";
inline constexpr std::string_view kAckTimeoutDetail = "no ACK before ack_timeout_seconds expired";

// "queue_id {} not in '{}'".
inline OutboundError not_in(std::string_view queue_id, std::string_view status) {
  return OutboundError::invalid_transition(fmt::fill("queue_id {} not in '{}'", queue_id, status));
}

}  // namespace quarn::outbound
