#include "outbound/store.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>

#include "store/common/key_text.hpp"
#include "util/fmt.hpp"
#include "util/process.hpp"

namespace quarn::outbound {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int32_t kMaxBodySize = 8 * 1024 * 1024;

// The instants a queue time may hold: the years 1 to 9999, so that the SQLite text of every
// stored time has four year digits and text order is time order.
const UtcTime kEarliest = utc_time(1, 1, 1);
const UtcTime kLatest = utc_time(9999, 12, 31, 23, 59, 59, 999'999);

bool is_sqlite(const engine::BackendDispatch& b) { return b.kind == engine::BackendKind::Sqlite; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The first text argument holding U+0000, refused before any storage work (PostgreSQL text would
// cut it there, so a call on "k\0x" would act on "k").
std::optional<OutboundError> refuse_nul(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [name, value] : texts) {
    if (has_nul(value)) return OutboundError::invalid_argument(fmt::fill("{} contains U+0000", name));
  }
  return std::nullopt;
}
std::optional<OutboundError> refuse_nul(std::string_view name, const std::optional<std::string_view>& value) {
  if (value && has_nul(*value)) return OutboundError::invalid_argument(fmt::fill("{} contains U+0000", name));
  return std::nullopt;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID in its 36-character text form, in either letter case: the ids PostgreSQL hands out. Any
// other text names no row there, as it names none on SQLite.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// now + span, or nullopt when the result leaves the representable years.
std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t span) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond;
  if (span > kLimit || span < -kLimit) return std::nullopt;
  const std::int64_t base = t.time_since_epoch().count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base, span * kMicrosPerSecond, &sum)) return std::nullopt;
  const UtcTime out{microseconds(sum)};
  if (out < kEarliest || out > kLatest) return std::nullopt;
  return out;
}

// Lower-case hexadecimal without leading zeros.
std::string hex(std::uint64_t v) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  return std::string(buf, end);
}

// The SQLite id: the clock as nanoseconds since the epoch and the process id, both in lower-case
// hexadecimal, joined by "-". The nanosecond part never repeats within a process (it is at least
// one more than the last one handed out), so two enqueues in one clock tick get distinct ids.
std::string next_sqlite_queue_id() {
  static std::atomic<std::int64_t> last{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t clock = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::int64_t prev = last.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = clock > prev ? clock : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return fmt::concat(hex(static_cast<std::uint64_t>(next)), '-', hex(process::current_pid()));
}

std::optional<OutboundError> check_enqueue(const EnqueueRequest& r) {
  if (auto bad = refuse_nul({{"sender_key_id", r.sender_key_id},
                             {"destination_key_id", r.destination_key_id},
                             {"message_type", r.message_type},
                             {"edge_schema_version", r.edge_schema_version}})) {
    return bad;
  }
  if (auto too_long = store::key_text_too_long(
          {{"sender_key_id", r.sender_key_id}, {"destination_key_id", r.destination_key_id}})) {
    return OutboundError::invalid_argument(std::move(*too_long));
  }
  if (r.max_attempts <= 0 || r.ttl_seconds <= 0) {
    return OutboundError::invalid_argument("max_attempts + ttl_seconds must be > 0");
  }
  if (r.body_size_bytes < 1 || r.body_size_bytes > kMaxBodySize) {
    return OutboundError::invalid_argument(fmt::fill("body_size_bytes out of range: {}", r.body_size_bytes));
  }
  if (r.requires_ack && (!r.ack_timeout_seconds || *r.ack_timeout_seconds <= 0)) {
    return OutboundError::invalid_argument("ack_timeout_seconds required when requires_ack=true");
  }
  return std::nullopt;
}

// The clock, read once per call.
UtcTime now() { return utc_now(); }

}  // namespace

bool elapsed_beyond(UtcTime now, UtcTime since, std::int64_t span_seconds) {
  // Both instants lie within the years 1..9999, so their difference cannot overflow.
  const std::int64_t elapsed = (now - since).count();
  if (elapsed <= 0) return false;
  if (span_seconds < 0) return true;
  if (span_seconds > elapsed / kMicrosPerSecond) return false;  // also every span too large to add
  return elapsed > span_seconds * kMicrosPerSecond;
}

std::optional<AbandonedReason> abandon_reason(const RetryInputs& row, UtcTime now) {
  if (elapsed_beyond(now, row.enqueued_at, row.ttl_seconds)) return AbandonedReason::TtlExpired;
  if (row.attempt_count >= row.max_attempts) return AbandonedReason::MaxAttempts;
  return std::nullopt;
}

OutboundError not_in(std::string_view queue_id, std::string_view status) {
  return OutboundError::invalid_transition(fmt::fill("queue_id {} not in '{}'", queue_id, status));
}

namespace {

// A guarded change of one row: none changed means the row is unknown or not in `status`.
Result<void, OutboundError> changed_one(Result<std::int64_t, OutboundError> changed, std::string_view queue_id,
                                        std::string_view status) {
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(not_in(queue_id, status));
  return {};
}

}  // namespace

// ---- the operations -------------------------------------------------------------------------------

Result<std::string, OutboundError> OutboundQueue::enqueue_outbound(const EnqueueRequest& r) const {
  if (auto bad = check_enqueue(r)) return fail(std::move(*bad));
  if (is_sqlite(backend_)) return sqlite_body::enqueue_outbound(*backend_.sqlite, r, next_sqlite_queue_id(), now());
  return postgres_body::enqueue_outbound(*backend_.postgres, r);
}

Result<std::vector<OutboundRow>, OutboundError> OutboundQueue::claim_pending_outbound(const ClaimRequest& r) const {
  if (auto bad = refuse_nul({{"claimed_by", r.claimed_by}})) return fail(std::move(*bad));
  // A negative LIMIT would claim every due row on SQLite and fail on PostgreSQL: refused on both.
  if (r.batch_size < 0) {
    return fail(OutboundError::invalid_argument(fmt::fill("batch_size must be >= 0, got {}", r.batch_size)));
  }
  const UtcTime at = now();
  const auto until = add_seconds(at, r.claim_duration_seconds);
  if (!until) {
    // A lease that ends outside the years a queue time can hold is the caller's number, refused
    // before any storage work.
    return fail(OutboundError::invalid_argument(fmt::fill(
        "claim_duration_seconds out of range: {} (claimed_until would leave the years 1..9999)",
        r.claim_duration_seconds)));
  }
  if (is_sqlite(backend_)) return sqlite_body::claim_pending_outbound(*backend_.sqlite, r, at, *until);
  return postgres_body::claim_pending_outbound(*backend_.postgres, r, at, *until);
}

Result<void, OutboundError> OutboundQueue::mark_transport_delivered(std::string_view queue_id,
                                                                   std::string_view transport) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}, {"transport", transport}})) return fail(std::move(*bad));
  Result<std::int64_t, OutboundError> changed = 0;
  if (is_sqlite(backend_)) {
    changed = sqlite_body::mark_transport_delivered(*backend_.sqlite, queue_id, transport, now());
  } else if (is_uuid_text(queue_id)) {
    changed = postgres_body::mark_transport_delivered(*backend_.postgres, queue_id, transport, now());
  }
  return changed_one(std::move(changed), queue_id, "sending");
}

Result<TransportFailureOutcome, OutboundError> OutboundQueue::mark_transport_failed(const TransportFailure& f) const {
  if (auto bad = refuse_nul({{"queue_id", f.queue_id},
                             {"error_class", f.error_class},
                             {"error_detail", f.error_detail},
                             {"transport", f.transport}})) {
    return fail(std::move(*bad));
  }
  Result<std::optional<TransportFailureOutcome>, OutboundError> outcome = std::nullopt;
  if (is_sqlite(backend_)) {
    outcome = sqlite_body::mark_transport_failed(*backend_.sqlite, f, now());
  } else if (is_uuid_text(f.queue_id)) {
    outcome = postgres_body::mark_transport_failed(*backend_.postgres, f, now());
  }
  if (!outcome) return fail(std::move(outcome.error()));
  if (!*outcome) return fail(not_in(f.queue_id, "sending"));
  return **outcome;
}

Result<void, OutboundError> OutboundQueue::mark_replay_resolved(std::string_view queue_id) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  if (is_sqlite(backend_)) return sqlite_body::mark_replay_resolved(*backend_.sqlite, queue_id, now());
  if (!is_uuid_text(queue_id)) return {};
  return postgres_body::mark_replay_resolved(*backend_.postgres, queue_id, now());
}

Result<std::optional<OutboundRow>, OutboundError> OutboundQueue::match_ack_to_outbound(const AckMatch& m) const {
  if (auto bad = refuse_nul("destination_key_id", m.destination_key_id)) return fail(std::move(*bad));
  if (is_sqlite(backend_)) return sqlite_body::match_ack_to_outbound(*backend_.sqlite, m);
  return postgres_body::match_ack_to_outbound(*backend_.postgres, m);
}

Result<void, OutboundError> OutboundQueue::mark_ack_received(std::string_view queue_id, ByteView ack) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  Result<std::int64_t, OutboundError> changed = 0;
  if (is_sqlite(backend_)) {
    changed = sqlite_body::mark_ack_received(*backend_.sqlite, queue_id, ack, now());
  } else if (is_uuid_text(queue_id)) {
    changed = postgres_body::mark_ack_received(*backend_.postgres, queue_id, ack, now());
  }
  return changed_one(std::move(changed), queue_id, "awaiting_ack");
}

Result<std::int64_t, OutboundError> OutboundQueue::sweep_ack_timeouts() const {
  if (is_sqlite(backend_)) return sqlite_body::sweep_ack_timeouts(*backend_.sqlite, now());
  return postgres_body::sweep_ack_timeouts(*backend_.postgres, now());
}

Result<std::int64_t, OutboundError> OutboundQueue::sweep_ttl_expired() const {
  if (is_sqlite(backend_)) return sqlite_body::sweep_ttl_expired(*backend_.sqlite, now());
  return postgres_body::sweep_ttl_expired(*backend_.postgres, now());
}

Result<std::int64_t, OutboundError> OutboundQueue::sweep_expired_claims() const {
  if (is_sqlite(backend_)) return sqlite_body::sweep_expired_claims(*backend_.sqlite, now());
  return postgres_body::sweep_expired_claims(*backend_.postgres, now());
}

Result<std::optional<OutboundRow>, OutboundError> OutboundQueue::outbound_status(std::string_view queue_id) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  if (is_sqlite(backend_)) return sqlite_body::outbound_status(*backend_.sqlite, queue_id);
  if (!is_uuid_text(queue_id)) return std::optional<OutboundRow>{};
  return postgres_body::outbound_status(*backend_.postgres, queue_id);
}

Result<std::vector<OutboundRow>, OutboundError> OutboundQueue::list_outbound(const ListFilter& f) const {
  for (auto [name, value] : {std::pair{"destination_key_id", f.destination_key_id},
                             std::pair{"sender_key_id", f.sender_key_id}, std::pair{"message_type", f.message_type}}) {
    if (auto bad = refuse_nul(name, value)) return fail(std::move(*bad));
  }
  if (f.limit < 0) return fail(OutboundError::invalid_argument(fmt::fill("limit must be >= 0, got {}", f.limit)));
  if (is_sqlite(backend_)) return sqlite_body::list_outbound(*backend_.sqlite, f);
  return postgres_body::list_outbound(*backend_.postgres, f);
}

Result<void, OutboundError> OutboundQueue::cancel_outbound(std::string_view queue_id) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  if (is_sqlite(backend_)) return sqlite_body::cancel_outbound(*backend_.sqlite, queue_id, now());
  if (!is_uuid_text(queue_id)) return {};
  return postgres_body::cancel_outbound(*backend_.postgres, queue_id, now());
}

Result<void, OutboundError> OutboundQueue::replay_abandoned(std::string_view queue_id) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  Result<std::int64_t, OutboundError> changed = 0;
  if (is_sqlite(backend_)) {
    changed = sqlite_body::replay_abandoned(*backend_.sqlite, queue_id, now());
  } else if (is_uuid_text(queue_id)) {
    changed = postgres_body::replay_abandoned(*backend_.postgres, queue_id, now());
  }
  return changed_one(std::move(changed), queue_id, "abandoned");
}

}  // namespace quarn::outbound
