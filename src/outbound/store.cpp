/*
 * Checks the arguments of outbound queue calls, hands the work to the matching function in bodies
 * through run, and turns what comes back into the caller's result. Input that fails a check here
 * is refused before run is reached, so it changes no stored row. The calls depend on each other
 * through the status kept in the rows: a row is claimed before its delivery or failure can be
 * reported, and must be waiting for an acknowledgement before one can be stored. Where a change
 * needs one particular status, a miss comes back as an invalid-transition error naming it.
 */
#include "outbound/store.hpp"

#include <chrono>
#include <limits>

#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace quarn::outbound {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// 8,388,608 bytes; the limit itself is accepted and one byte more is refused.
constexpr std::int32_t kMaxBodySize = 8 * 1024 * 1024;

// The instants a queue time may hold: the years 1 to 9999, so that the SQLite text of every
// stored time has four year digits and text order is time order.
const UtcTime kEarliest = utc_time(1, 1, 1);
const UtcTime kLatest = utc_time(9999, 12, 31, 23, 59, 59, 999'999);

// Searches the view's full length, so a NUL in the middle or at the end is found; an empty text
// passes.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The first text argument holding U+0000, refused before any storage work (PostgreSQL text would
// cut it there, so a call on "k\0x" would act on "k").
std::optional<OutboundError> refuse_nul(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  // Texts are checked in the order listed, so with two bad ones the message names the first. Only
  // the argument's name goes into the message, not its value.
  for (const auto& [name, value] : texts) {
    if (has_nul(value)) return OutboundError::invalid_argument(fmt::fill("{} contains U+0000", name));
  }
  return std::nullopt;
}
// The form for optional filters: an absent value passes, because there is no text to check.
std::optional<OutboundError> refuse_nul(std::string_view name, const std::optional<std::string_view>& value) {
  if (value && has_nul(*value)) return OutboundError::invalid_argument(fmt::fill("{} contains U+0000", name));
  return std::nullopt;
}

// now + span, or nullopt when the result leaves the representable years.
std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t span) {
  // The largest span whose product with 1,000,000 still fits in 64 bits, about 9.2 trillion
  // seconds. Testing it first keeps the multiplication below from overflowing, which would be
  // undefined behaviour for signed integers.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond;
  if (span > kLimit || span < -kLimit) return std::nullopt;
  const std::int64_t base = t.time_since_epoch().count();
  std::int64_t sum = 0;
  // Two values that each fit can still have a sum that does not, so the addition is checked on its
  // own before the year range is.
  if (__builtin_add_overflow(base, span * kMicrosPerSecond, &sum)) return std::nullopt;
  const UtcTime out{microseconds(sum)};
  if (out < kEarliest || out > kLatest) return std::nullopt;
  return out;
}

// Returns the first broken rule, or nullopt when the request may be stored. The envelope and the
// digest are bytes, not text, so they are not searched for U+0000.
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
  // Each number must be positive by itself: max_attempts 5 with ttl_seconds 0 is refused, although
  // the sum is above zero.
  if (r.max_attempts <= 0 || r.ttl_seconds <= 0) {
    return OutboundError::invalid_argument("max_attempts + ttl_seconds must be > 0");
  }
  if (r.body_size_bytes < 1 || r.body_size_bytes > kMaxBodySize) {
    return OutboundError::invalid_argument(fmt::fill("body_size_bytes out of range: {}", r.body_size_bytes));
  }
  // The time-out is looked at only when an acknowledgement is required; the presence test must
  // come first, since the value is read right after it.
  if (r.requires_ack && (!r.ack_timeout_seconds || *r.ack_timeout_seconds <= 0)) {
    return OutboundError::invalid_argument("ack_timeout_seconds required when requires_ack=true");
  }
  return std::nullopt;
}

// The clock, read once per call.
UtcTime now() { return utc_now(); }

}  // namespace

// Works on the difference of the two instants and never adds the span to a time, so a huge span
// cannot overflow. With a span of 60, an elapsed 60,000,000 microseconds is not beyond it and
// 60,000,001 is.
bool elapsed_beyond(UtcTime now, UtcTime since, std::int64_t span_seconds) {
  // Both instants lie within the years 1..9999, so their difference cannot overflow.
  const std::int64_t elapsed = (now - since).count();
  if (elapsed <= 0) return false;
  if (span_seconds < 0) return true;
  // The division drops the fraction, so a span that gets past this line is at most the whole
  // seconds elapsed, and the product below is no larger than elapsed.
  if (span_seconds > elapsed / kMicrosPerSecond) return false;  // also every span too large to add
  return elapsed > span_seconds * kMicrosPerSecond;
}

// The age is tested first, so a row that is both too old and out of attempts reports TtlExpired.
// The claim has already counted the current attempt: with max_attempts 3, a failure at
// attempt_count 3 abandons the row, while one at 2 lets it retry.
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
  // A storage failure must be passed on first: a failed result holds no count to read.
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(not_in(queue_id, status));
  return {};
}

}  // namespace

// ---- the operations -------------------------------------------------------------------------------

Result<std::string, OutboundError> OutboundQueue::enqueue_outbound(const EnqueueRequest& r) const {
  if (auto bad = check_enqueue(r)) return fail(std::move(*bad));
  return run([&](auto& b) { return bodies::enqueue_outbound(b, r, now()); });
}

Result<std::vector<OutboundRow>, OutboundError> OutboundQueue::claim_pending_outbound(const ClaimRequest& r) const {
  if (auto bad = refuse_nul({{"claimed_by", r.claimed_by}})) return fail(std::move(*bad));
  // A negative LIMIT would claim every due row on SQLite and fail on PostgreSQL: refused on both.
  if (r.batch_size < 0) {
    return fail(OutboundError::invalid_argument(fmt::fill("batch_size must be >= 0, got {}", r.batch_size)));
  }
  // Read here and not inside the lambda, because the deadline has to be checked before run. The
  // body gets both values, so the claim and its lease are based on the same instant.
  const UtcTime at = now();
  const auto until = add_seconds(at, r.claim_duration_seconds);
  if (!until) {
    // A lease that ends outside the years a queue time can hold is the caller's number, refused
    // before any storage work.
    return fail(OutboundError::invalid_argument(fmt::fill(
        "claim_duration_seconds out of range: {} (claimed_until would leave the years 1..9999)",
        r.claim_duration_seconds)));
  }
  return run([&](auto& b) { return bodies::claim_pending_outbound(b, r, at, *until); });
}

Result<void, OutboundError> OutboundQueue::mark_transport_delivered(std::string_view queue_id,
                                                                   std::string_view transport) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}, {"transport", transport}})) return fail(std::move(*bad));
  auto changed = run([&](auto& b) { return bodies::mark_transport_delivered(b, queue_id, transport, now()); });
  return changed_one(std::move(changed), queue_id, "sending");
}

Result<TransportFailureOutcome, OutboundError> OutboundQueue::mark_transport_failed(const TransportFailure& f) const {
  if (auto bad = refuse_nul({{"queue_id", f.queue_id},
                             {"error_class", f.error_class},
                             {"error_detail", f.error_detail},
                             {"transport", f.transport}})) {
    return fail(std::move(*bad));
  }
  auto outcome = run([&](auto& b) { return bodies::mark_transport_failed(b, f, now()); });
  if (!outcome) return fail(std::move(outcome.error()));
  // Two layers are unwrapped: the outer result says whether storage worked, the inner optional
  // whether a "sending" row was found. Both must be tested before the double dereference below.
  if (!*outcome) return fail(not_in(f.queue_id, "sending"));
  return **outcome;
}

Result<void, OutboundError> OutboundQueue::mark_replay_resolved(std::string_view queue_id) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  // The body's result is returned as it is, without changed_one, so a row that was already
  // finished is not turned into an invalid transition here.
  return run([&](auto& b) { return bodies::mark_replay_resolved(b, queue_id, now()); });
}

Result<std::optional<OutboundRow>, OutboundError> OutboundQueue::match_ack_to_outbound(const AckMatch& m) const {
  // Without a destination the digest alone selects the row, and there is no text to check.
  if (auto bad = refuse_nul("destination_key_id", m.destination_key_id)) return fail(std::move(*bad));
  return run([&](auto& b) { return bodies::match_ack_to_outbound(b, m); });
}

Result<void, OutboundError> OutboundQueue::mark_ack_received(std::string_view queue_id, ByteView ack) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  // The acknowledgement is passed on as raw bytes and may contain zero bytes; only the queue id is
  // checked as text.
  auto changed = run([&](auto& b) { return bodies::mark_ack_received(b, queue_id, ack, now()); });
  return changed_one(std::move(changed), queue_id, "awaiting_ack");
}

Result<std::int64_t, OutboundError> OutboundQueue::sweep_ack_timeouts() const {
  // A sweep that moves no row succeeds with a count of 0, unlike the single-row changes, where 0
  // is an error.
  return run([&](auto& b) { return bodies::sweep_ack_timeouts(b, now()); });
}

Result<std::int64_t, OutboundError> OutboundQueue::sweep_ttl_expired() const {
  return run([&](auto& b) { return bodies::sweep_ttl_expired(b, now()); });
}

Result<std::int64_t, OutboundError> OutboundQueue::sweep_expired_claims() const {
  return run([&](auto& b) { return bodies::sweep_expired_claims(b, now()); });
}

Result<std::optional<OutboundRow>, OutboundError> OutboundQueue::outbound_status(std::string_view queue_id) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  return run([&](auto& b) { return bodies::outbound_status(b, queue_id); });
}

Result<std::vector<OutboundRow>, OutboundError> OutboundQueue::list_outbound(const ListFilter& f) const {
  // The three pairs must have the same type for the braced list to compile, so a filter added here
  // has to be an optional string_view too.
  for (auto [name, value] : {std::pair{"destination_key_id", f.destination_key_id},
                             std::pair{"sender_key_id", f.sender_key_id}, std::pair{"message_type", f.message_type}}) {
    if (auto bad = refuse_nul(name, value)) return fail(std::move(*bad));
  }
  if (f.limit < 0) return fail(OutboundError::invalid_argument(fmt::fill("limit must be >= 0, got {}", f.limit)));
  return run([&](auto& b) { return bodies::list_outbound(b, f); });
}

Result<void, OutboundError> OutboundQueue::cancel_outbound(std::string_view queue_id) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  return run([&](auto& b) { return bodies::cancel_outbound(b, queue_id, now()); });
}

Result<void, OutboundError> OutboundQueue::replay_abandoned(std::string_view queue_id) const {
  if (auto bad = refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  // Goes through changed_one, so replaying the same row twice in a row fails the second time: the
  // first call has already moved it out of "abandoned".
  auto changed = run([&](auto& b) { return bodies::replay_abandoned(b, queue_id, now()); });
  return changed_one(std::move(changed), queue_id, "abandoned");
}

}  // namespace quarn::outbound
