// OutboundRow: one decoded row of edge_outbound_queue, its two vocabularies, and the row
// dictionary that Python receives (28 keys in column order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/record_fields.hpp"
#include "store/common/time.hpp"

namespace quarn::outbound {

enum class OutboundStatus : std::uint8_t { Pending, Sending, AwaitingAck, Delivered, Abandoned };
enum class AbandonedReason : std::uint8_t { MaxAttempts, TtlExpired, OperatorCancel };

std::string_view to_token(OutboundStatus s);
std::string_view to_token(AbandonedReason r);
// Exact, case-sensitive match of a token; nullopt for anything else.
std::optional<OutboundStatus> parse_outbound_status(std::string_view token);
std::optional<AbandonedReason> parse_abandoned_reason(std::string_view token);

struct OutboundRow {
  std::string queue_id;
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  std::vector<std::uint8_t> envelope_bytes;
  std::vector<std::uint8_t> body_sha256;  // always 32 bytes
  std::int32_t body_size_bytes = 0;
  OutboundStatus status = OutboundStatus::Pending;
  UtcTime enqueued_at{};
  UtcTime next_attempt_after{};
  std::optional<UtcTime> last_attempt_at;
  std::optional<UtcTime> transport_delivered_at;
  std::optional<UtcTime> delivered_at;
  std::optional<UtcTime> abandoned_at;
  std::optional<AbandonedReason> abandoned_reason;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;
  std::optional<std::string> last_transport;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::optional<std::vector<std::uint8_t>> ack_envelope_bytes;
  std::optional<UtcTime> ack_received_at;
  std::optional<UtcTime> claimed_until;
  std::optional<std::string> claimed_by;
};

// The select list of every full-row read after its first column (the id: "queue_id" on SQLite,
// "queue_id::text" on PostgreSQL), in column order; the decoders read by position (RowColumn).
#define QUARN_OUTBOUND_COLUMNS_AFTER_ID                                                                    \
  "sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, body_sha256, "    \
  "body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, transport_delivered_at, "    \
  "delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, ttl_seconds, last_error_class, " \
  "last_error_detail, last_transport, requires_ack, ack_timeout_seconds, ack_envelope_bytes, ack_received_at, " \
  "claimed_until, claimed_by"
enum RowColumn : int {
  kQueueId, kSenderKeyId, kDestinationKeyId, kMessageType, kEdgeSchemaVersion, kEnvelopeBytes, kBodySha256,
  kBodySizeBytes, kStatus, kEnqueuedAt, kNextAttemptAfter, kLastAttemptAt, kTransportDeliveredAt, kDeliveredAt,
  kAbandonedAt, kAbandonedReason, kAttemptCount, kMaxAttempts, kTtlSeconds, kLastErrorClass, kLastErrorDetail,
  kLastTransport, kRequiresAck, kAckTimeoutSeconds, kAckEnvelopeBytes, kAckReceivedAt, kClaimedUntil, kClaimedBy,
};

// The form of every queue time given to Python and stored on SQLite: RFC 3339 in UTC with
// "+00:00", a fraction of 3 or 6 digits only when the sub-second part is not zero.
std::string format_queue_time(UtcTime t);

// The row dictionary's members, in column order: the 28 columns, times in format_queue_time's
// form, digests and envelopes as bytes, the status and reason as their tokens. The frame builds a
// row's dict from them (ffi::RecordList, ffi::OptionalRecord).
std::span<const ffi::Field<OutboundRow>> record_fields(const OutboundRow*);

}  // namespace quarn::outbound
