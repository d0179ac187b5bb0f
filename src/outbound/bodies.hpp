// The members of Store<Dialect> (store.hpp), written once over the dialect's OutboundSql<Dialect>
// (`D` below): each checks its arguments before any storage work, reads the clock once, then runs
// its statements and decides on their answer. Included by the dialect files alone, each of which
// defines its OutboundSql and then instantiates the Store. An OutboundSql has:
//   Session, open(backend, op)      the operation's session of OutboundError
//   names_row(queue_id)             false for an id that can name no row (PostgreSQL's ids are
//                                   UUIDs): the operation answers "no row" without a statement
//   time(t), envelope(bytes)        binders of a queue time and of an acknowledgement envelope
//   kSql..., kOp...                 the statements and the step names that prefix their failures
//   decode_row, decode_retry_inputs the full row, and the columns a failure report decides on
//   list_query(filter)              the listing's statement and values, filters in their fixed order
//   enqueue(s, r, now), claim(s, r, now, until), sweep_ack_timeouts(s, now), sweep_ttl_expired(s, now)
//                                   the four operations each backend runs its own way: SQLite makes
//                                   the row's id and decides the sweeps row by row in one
//                                   transaction, PostgreSQL's statements do both on the server
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "outbound/store.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace quarn::outbound {

// A dialect's statements, step names, binders and row decoders; specialised in its dialect file.
template <class Dialect>
struct OutboundSql;

namespace bodies {

inline constexpr std::int32_t kMaxBodySize = 8 * 1024 * 1024;

// The instants a queue time may hold: the years 1 to 9999, so that the SQLite text of every
// stored time has four year digits and text order is time order.
inline const UtcTime kEarliest = utc_time(1, 1, 1);
inline const UtcTime kLatest = utc_time(9999, 12, 31, 23, 59, 59, 999'999);

inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The first text argument holding U+0000, refused before any storage work (PostgreSQL text would
// cut it there, so a call on "k\0x" would act on "k").
inline std::optional<OutboundError> refuse_nul(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [name, value] : texts) {
    if (has_nul(value)) return OutboundError::invalid_argument(fmt::fill("{} contains U+0000", name));
  }
  return std::nullopt;
}
inline std::optional<OutboundError> refuse_nul(std::string_view name, const std::optional<std::string_view>& value) {
  if (value && has_nul(*value)) return OutboundError::invalid_argument(fmt::fill("{} contains U+0000", name));
  return std::nullopt;
}

// now + span, or nullopt when the result leaves the representable years.
inline std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t span) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond;
  if (span > kLimit || span < -kLimit) return std::nullopt;
  const std::int64_t base = t.time_since_epoch().count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base, span * kMicrosPerSecond, &sum)) return std::nullopt;
  const UtcTime out{std::chrono::microseconds(sum)};
  if (out < kEarliest || out > kLatest) return std::nullopt;
  return out;
}

inline std::optional<OutboundError> check_enqueue(const EnqueueRequest& r) {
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
inline UtcTime now() { return utc_now(); }

// A guarded change of one row: none changed means the row is unknown or not in `status`.
inline Result<void, OutboundError> changed_one(Result<std::int64_t, OutboundError> changed, std::string_view queue_id,
                                               std::string_view status) {
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(not_in(queue_id, status));
  return {};
}

// One statement on its own session, in autocommit; the rows it changed.
template <class D, class B, class... A>
Result<std::int64_t, OutboundError> exec_one(B& b, std::string_view op, std::string_view sql,
                                             const A&... args) {
  auto s = D::open(b, op);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(op), sql, args...);
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::int64_t>(*n);
}

}  // namespace bodies

// ---- the operations -------------------------------------------------------------------------------

template <class Dialect>
Result<std::string, OutboundError> Store<Dialect>::enqueue_outbound(const EnqueueRequest& r) {
  using D = OutboundSql<Dialect>;
  if (auto bad = bodies::check_enqueue(r)) return fail(std::move(*bad));
  const UtcTime at = bodies::now();
  auto s = D::open(b, "enqueue_outbound");
  if (!s) return fail(std::move(s.error()));
  return D::enqueue(*s, r, at);
}

template <class Dialect>
Result<std::vector<OutboundRow>, OutboundError> Store<Dialect>::claim_pending_outbound(const ClaimRequest& r) {
  using D = OutboundSql<Dialect>;
  if (auto bad = bodies::refuse_nul({{"claimed_by", r.claimed_by}})) return fail(std::move(*bad));
  // A negative LIMIT would claim every due row on SQLite and fail on PostgreSQL: refused on both.
  if (r.batch_size < 0) {
    return fail(OutboundError::invalid_argument(fmt::fill("batch_size must be >= 0, got {}", r.batch_size)));
  }
  const UtcTime at = bodies::now();
  const auto until = bodies::add_seconds(at, r.claim_duration_seconds);
  if (!until) {
    // A lease that ends outside the years a queue time can hold is the caller's number, refused
    // before any storage work.
    return fail(OutboundError::invalid_argument(fmt::fill(
        "claim_duration_seconds out of range: {} (claimed_until would leave the years 1..9999)",
        r.claim_duration_seconds)));
  }
  auto s = D::open(b, "claim_pending_outbound");
  if (!s) return fail(std::move(s.error()));
  return D::claim(*s, r, at, *until);
}

template <class Dialect>
Result<void, OutboundError> Store<Dialect>::mark_transport_delivered(std::string_view queue_id,
                                                                    std::string_view transport) {
  using D = OutboundSql<Dialect>;
  if (auto bad = bodies::refuse_nul({{"queue_id", queue_id}, {"transport", transport}})) return fail(std::move(*bad));
  if (!D::names_row(queue_id)) return fail(not_in(queue_id, "sending"));
  auto changed = bodies::exec_one<D>(b, "mark_transport_delivered", D::kSqlDelivered, D::time(bodies::now()),
                                     transport, queue_id);
  return bodies::changed_one(std::move(changed), queue_id, "sending");
}

template <class Dialect>
Result<TransportFailureOutcome, OutboundError> Store<Dialect>::mark_transport_failed(const TransportFailure& f) {
  using D = OutboundSql<Dialect>;
  using Session = typename D::Session;
  using Out = std::optional<TransportFailureOutcome>;
  if (auto bad = bodies::refuse_nul({{"queue_id", f.queue_id},
                                     {"error_class", f.error_class},
                                     {"error_detail", f.error_detail},
                                     {"transport", f.transport}})) {
    return fail(std::move(*bad));
  }
  if (!D::names_row(f.queue_id)) return fail(not_in(f.queue_id, "sending"));
  const UtcTime now = bodies::now();
  const auto at = D::time(now);
  const auto next = D::time(f.next_attempt_after);
  auto s = D::open(b, "mark_transport_failed");
  if (!s) return fail(std::move(s.error()));
  // The row is read and changed in one transaction: the decision is made on the row as it stands.
  auto outcome = s->transaction(D::kOpFailedBegin, D::kOpFailedCommit, [&](Session& tx) -> Result<Out, OutboundError> {
    auto row = tx.one(store::same_steps(D::kOpFailedLookup), D::kSqlFailureLookup, D::decode_retry_inputs, f.queue_id);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return Out{};
    if (auto reason = abandon_reason(**row, now)) {
      auto n = tx.exec(store::same_steps(D::kOpFailedAbandon), D::kSqlAbandon, at, to_token(*reason), f.error_class,
                       f.error_detail, f.transport, f.queue_id);
      if (!n) return fail(std::move(n.error()));
      return Out(TransportFailureOutcome{true, 0});
    }
    auto n = tx.exec(store::same_steps(D::kOpFailedRetry), D::kSqlRetry, next, f.error_class, f.error_detail,
                     f.transport, f.queue_id);
    if (!n) return fail(std::move(n.error()));
    return Out(TransportFailureOutcome{false, (*row)->attempt_count});
  });
  if (!outcome) return fail(std::move(outcome.error()));
  if (!*outcome) return fail(not_in(f.queue_id, "sending"));
  return **outcome;
}

template <class Dialect>
Result<void, OutboundError> Store<Dialect>::mark_replay_resolved(std::string_view queue_id) {
  using D = OutboundSql<Dialect>;
  if (auto bad = bodies::refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  if (!D::names_row(queue_id)) return {};
  auto n = bodies::exec_one<D>(b, "mark_replay_resolved", D::kSqlReplayResolved, D::time(bodies::now()), queue_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
Result<std::optional<OutboundRow>, OutboundError> Store<Dialect>::match_ack_to_outbound(const AckMatch& m) {
  using D = OutboundSql<Dialect>;
  constexpr std::string_view kOp = "match_ack_to_outbound";
  if (auto bad = bodies::refuse_nul("destination_key_id", m.destination_key_id)) return fail(std::move(*bad));
  auto s = D::open(b, kOp);
  if (!s) return fail(std::move(s.error()));
  const ByteView digest(m.in_reply_to_sha256);
  if (m.destination_key_id) {
    return s->one(store::same_steps(kOp), D::kSqlMatchForDestination, D::decode_row, digest, *m.destination_key_id);
  }
  return s->one(store::same_steps(kOp), D::kSqlMatch, D::decode_row, digest);
}

template <class Dialect>
Result<void, OutboundError> Store<Dialect>::mark_ack_received(std::string_view queue_id, ByteView ack) {
  using D = OutboundSql<Dialect>;
  if (auto bad = bodies::refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  if (!D::names_row(queue_id)) return fail(not_in(queue_id, "awaiting_ack"));
  auto changed = bodies::exec_one<D>(b, "mark_ack_received", D::kSqlAckReceived, D::envelope(ack),
                                     D::time(bodies::now()), queue_id);
  return bodies::changed_one(std::move(changed), queue_id, "awaiting_ack");
}

template <class Dialect>
Result<std::int64_t, OutboundError> Store<Dialect>::sweep_ack_timeouts() {
  using D = OutboundSql<Dialect>;
  const UtcTime at = bodies::now();
  auto s = D::open(b, "sweep_ack_timeouts");
  if (!s) return fail(std::move(s.error()));
  return D::sweep_ack_timeouts(*s, at);
}

template <class Dialect>
Result<std::int64_t, OutboundError> Store<Dialect>::sweep_ttl_expired() {
  using D = OutboundSql<Dialect>;
  const UtcTime at = bodies::now();
  auto s = D::open(b, "sweep_ttl_expired");
  if (!s) return fail(std::move(s.error()));
  return D::sweep_ttl_expired(*s, at);
}

template <class Dialect>
Result<std::int64_t, OutboundError> Store<Dialect>::sweep_expired_claims() {
  using D = OutboundSql<Dialect>;
  return bodies::exec_one<D>(b, "sweep_expired_claims", D::kSqlExpiredClaims, D::time(bodies::now()));
}

template <class Dialect>
Result<std::optional<OutboundRow>, OutboundError> Store<Dialect>::outbound_status(std::string_view queue_id) {
  using D = OutboundSql<Dialect>;
  constexpr std::string_view kOp = "outbound_status";
  if (auto bad = bodies::refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  if (!D::names_row(queue_id)) return std::optional<OutboundRow>{};
  auto s = D::open(b, kOp);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(kOp), D::kSqlSelectById, D::decode_row, queue_id);
}

template <class Dialect>
Result<std::vector<OutboundRow>, OutboundError> Store<Dialect>::list_outbound(const ListFilter& f) {
  using D = OutboundSql<Dialect>;
  constexpr std::string_view kOp = "list_outbound";
  for (auto [name, value] : {std::pair{"destination_key_id", f.destination_key_id},
                             std::pair{"sender_key_id", f.sender_key_id}, std::pair{"message_type", f.message_type}}) {
    if (auto bad = bodies::refuse_nul(name, value)) return fail(std::move(*bad));
  }
  if (f.limit < 0) return fail(OutboundError::invalid_argument(fmt::fill("limit must be >= 0, got {}", f.limit)));
  const auto q = D::list_query(f);
  auto s = D::open(b, kOp);
  if (!s) return fail(std::move(s.error()));
  return s->all(store::same_steps(kOp), q.sql, D::decode_row, q.params);
}

template <class Dialect>
Result<void, OutboundError> Store<Dialect>::cancel_outbound(std::string_view queue_id) {
  using D = OutboundSql<Dialect>;
  if (auto bad = bodies::refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  if (!D::names_row(queue_id)) return {};
  auto n = bodies::exec_one<D>(b, "cancel_outbound", D::kSqlCancel, D::time(bodies::now()), queue_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
Result<void, OutboundError> Store<Dialect>::replay_abandoned(std::string_view queue_id) {
  using D = OutboundSql<Dialect>;
  if (auto bad = bodies::refuse_nul({{"queue_id", queue_id}})) return fail(std::move(*bad));
  if (!D::names_row(queue_id)) return fail(not_in(queue_id, "abandoned"));
  auto changed = bodies::exec_one<D>(b, "replay_abandoned", D::kSqlReplay, D::time(bodies::now()), queue_id);
  return bodies::changed_one(std::move(changed), queue_id, "abandoned");
}

}  // namespace quarn::outbound
