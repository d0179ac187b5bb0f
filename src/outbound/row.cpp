#include "outbound/row.hpp"

#include <array>

namespace quarn::outbound {
namespace {

constexpr std::array<std::string_view, 5> kStatusTokens = {"pending", "sending", "awaiting_ack", "delivered",
                                                           "abandoned"};
constexpr std::array<std::string_view, 3> kReasonTokens = {"max_attempts", "ttl_expired", "operator_cancel"};

using ffi::PyValue;

PyValue text(const std::string& s) { return PyValue::str(s); }
PyValue opt_text(const std::optional<std::string>& s) { return s ? PyValue::str(*s) : PyValue::none(); }
PyValue bytes(const std::vector<std::uint8_t>& b) { return PyValue::bytes(std::string(b.begin(), b.end())); }
PyValue time(UtcTime t) { return PyValue::str(format_queue_time(t)); }
PyValue opt_time(const std::optional<UtcTime>& t) { return t ? time(*t) : PyValue::none(); }

}  // namespace

std::string_view to_token(OutboundStatus s) { return kStatusTokens[static_cast<std::size_t>(s)]; }
std::string_view to_token(AbandonedReason r) { return kReasonTokens[static_cast<std::size_t>(r)]; }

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

PyValue row_to_dict(const OutboundRow& r) {
  PyValue d = PyValue::dict();
  d.set("queue_id", text(r.queue_id));
  d.set("sender_key_id", text(r.sender_key_id));
  d.set("destination_key_id", text(r.destination_key_id));
  d.set("message_type", text(r.message_type));
  d.set("edge_schema_version", text(r.edge_schema_version));
  d.set("envelope_bytes", bytes(r.envelope_bytes));
  d.set("body_sha256", bytes(r.body_sha256));
  d.set("body_size_bytes", PyValue::integer(r.body_size_bytes));
  d.set("status", PyValue::str(std::string(to_token(r.status))));
  d.set("enqueued_at", time(r.enqueued_at));
  d.set("next_attempt_after", time(r.next_attempt_after));
  d.set("last_attempt_at", opt_time(r.last_attempt_at));
  d.set("transport_delivered_at", opt_time(r.transport_delivered_at));
  d.set("delivered_at", opt_time(r.delivered_at));
  d.set("abandoned_at", opt_time(r.abandoned_at));
  d.set("abandoned_reason",
        r.abandoned_reason ? PyValue::str(std::string(to_token(*r.abandoned_reason))) : PyValue::none());
  d.set("attempt_count", PyValue::integer(r.attempt_count));
  d.set("max_attempts", PyValue::integer(r.max_attempts));
  d.set("ttl_seconds", PyValue::integer(r.ttl_seconds));
  d.set("last_error_class", opt_text(r.last_error_class));
  d.set("last_error_detail", opt_text(r.last_error_detail));
  d.set("last_transport", opt_text(r.last_transport));
  d.set("requires_ack", PyValue::boolean(r.requires_ack));
  d.set("ack_timeout_seconds", r.ack_timeout_seconds ? PyValue::integer(*r.ack_timeout_seconds) : PyValue::none());
  d.set("ack_envelope_bytes", r.ack_envelope_bytes ? bytes(*r.ack_envelope_bytes) : PyValue::none());
  d.set("ack_received_at", opt_time(r.ack_received_at));
  d.set("claimed_until", opt_time(r.claimed_until));
  d.set("claimed_by", opt_text(r.claimed_by));
  return d;
}

PyValue rows_to_list(const std::vector<OutboundRow>& rows) {
  PyValue list = PyValue::list();
  for (const OutboundRow& r : rows) list.push(row_to_dict(r));
  return list;
}

}  // namespace quarn::outbound
