/*
 * Translates an outbound row's enums to and from their stored tokens, and describes how a decoded
 * row becomes named values for Python. Both database decoders parse status and reason through the
 * token tables here, and the field table writes them out through the same tables, so the two
 * directions agree. Each field entry is a small function that reads one member of the row; time
 * fields also use a scratch string from the caller to hold their formatted text.
 */
#include "outbound/row.hpp"

#include <array>

namespace quarn::outbound {
namespace {

// The position is the enum value: AwaitingAck is 2 and finds "awaiting_ack". A new status must go
// at the same place in both lists, and the SQL statements spell these tokens out as well.
constexpr std::array<std::string_view, 5> kStatusTokens = {"pending", "sending", "awaiting_ack", "delivered",
                                                           "abandoned"};
// In AbandonedReason's order, for the same reason.
constexpr std::array<std::string_view, 3> kReasonTokens = {"max_attempts", "ttl_expired", "operator_cancel"};

using ffi::FieldValue;
using Field = ffi::Field<OutboundRow>;

FieldValue text(const std::string& v) { return FieldValue::str(v); }
FieldValue opt_text(const std::optional<std::string>& v) { return v ? FieldValue::str(*v) : FieldValue::none(); }
// Changes only the pointer type, with the length given explicitly, so zero bytes inside an
// envelope or digest don't cut it short.
FieldValue bytes(const std::vector<std::uint8_t>& b) {
  return FieldValue::bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// The text is placed in the caller's scratch so that it outlives this function. The next time
// formatted with the same scratch overwrites it.
FieldValue time(UtcTime t, std::string& scratch) {
  scratch = format_queue_time(t);
  return FieldValue::str(scratch);
}
FieldValue opt_time(const std::optional<UtcTime>& t, std::string& scratch) {
  return t ? time(*t, scratch) : FieldValue::none();
}

}  // namespace

// Indexes without a range check, so the value must be one of the named enumerators. The parse
// functions return no others.
std::string_view to_token(OutboundStatus s) { return kStatusTokens[static_cast<std::size_t>(s)]; }
std::string_view to_token(AbandonedReason r) { return kReasonTokens[static_cast<std::size_t>(r)]; }

// The index of the matching token becomes the enum value; "Pending" or an empty text matches
// nothing and gives nullopt.
std::optional<OutboundStatus> parse_outbound_status(std::string_view token) {
  for (std::size_t i = 0; i < kStatusTokens.size(); ++i) {
    if (kStatusTokens[i] == token) return static_cast<OutboundStatus>(i);
  }
  return std::nullopt;
}

std::optional<AbandonedReason> parse_abandoned_reason(std::string_view token) {
  for (std::size_t i = 0; i < kReasonTokens.size(); ++i) {
    if (kReasonTokens[i] == token) return static_cast<AbandonedReason>(i);
  }
  return std::nullopt;
}

std::string format_queue_time(UtcTime t) { return format_trace_ts(t); }

namespace {

// The lambda captures nothing, so EXPR can use only r and scratch. Fields that need no formatted
// text leave scratch unused, hence maybe_unused.
#define QUARN_FIELD(NAME, EXPR) \
  Field { NAME, [](const OutboundRow& r, [[maybe_unused]] std::string& scratch) -> FieldValue { return EXPR; } }

// The order here is the key order of the dictionary and follows RowColumn. Optional members become
// none when empty, so each key is present for every row.
const Field kFields[] = {
    QUARN_FIELD("queue_id", text(r.queue_id)),
    QUARN_FIELD("sender_key_id", text(r.sender_key_id)),
    QUARN_FIELD("destination_key_id", text(r.destination_key_id)),
    QUARN_FIELD("message_type", text(r.message_type)),
    QUARN_FIELD("edge_schema_version", text(r.edge_schema_version)),
    QUARN_FIELD("envelope_bytes", bytes(r.envelope_bytes)),
    QUARN_FIELD("body_sha256", bytes(r.body_sha256)),
    QUARN_FIELD("body_size_bytes", FieldValue::integer(r.body_size_bytes)),
    QUARN_FIELD("status", FieldValue::str(to_token(r.status))),
    QUARN_FIELD("enqueued_at", time(r.enqueued_at, scratch)),
    QUARN_FIELD("next_attempt_after", time(r.next_attempt_after, scratch)),
    QUARN_FIELD("last_attempt_at", opt_time(r.last_attempt_at, scratch)),
    QUARN_FIELD("transport_delivered_at", opt_time(r.transport_delivered_at, scratch)),
    QUARN_FIELD("delivered_at", opt_time(r.delivered_at, scratch)),
    QUARN_FIELD("abandoned_at", opt_time(r.abandoned_at, scratch)),
    QUARN_FIELD("abandoned_reason",
                r.abandoned_reason ? FieldValue::str(to_token(*r.abandoned_reason)) : FieldValue::none()),
    QUARN_FIELD("attempt_count", FieldValue::integer(r.attempt_count)),
    QUARN_FIELD("max_attempts", FieldValue::integer(r.max_attempts)),
    QUARN_FIELD("ttl_seconds", FieldValue::integer(r.ttl_seconds)),
    QUARN_FIELD("last_error_class", opt_text(r.last_error_class)),
    QUARN_FIELD("last_error_detail", opt_text(r.last_error_detail)),
    QUARN_FIELD("last_transport", opt_text(r.last_transport)),
    QUARN_FIELD("requires_ack", FieldValue::boolean(r.requires_ack)),
    QUARN_FIELD("ack_timeout_seconds",
                r.ack_timeout_seconds ? FieldValue::integer(*r.ack_timeout_seconds) : FieldValue::none()),
    QUARN_FIELD("ack_envelope_bytes", r.ack_envelope_bytes ? bytes(*r.ack_envelope_bytes) : FieldValue::none()),
    QUARN_FIELD("ack_received_at", opt_time(r.ack_received_at, scratch)),
    QUARN_FIELD("claimed_until", opt_time(r.claimed_until, scratch)),
    QUARN_FIELD("claimed_by", opt_text(r.claimed_by)),
};

#undef QUARN_FIELD

}  // namespace

// The pointer is never read; its type alone selects this overload. The span refers to a static
// table and stays valid for the whole run.
std::span<const ffi::Field<OutboundRow>> record_fields(const OutboundRow*) { return kFields; }

}  // namespace quarn::outbound
