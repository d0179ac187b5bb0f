// The outbound queue on SQLite. Times are text in the queue's one form (format_queue_time), so the
// statements compare them as text. Read-then-write operations (the claim, the failure report and
// the two deciding sweeps) run under BEGIN IMMEDIATE, so workers of several processes on one file
// wait for each other's write lock instead of failing on a lock upgrade.
#include <atomic>
#include <charconv>
#include <chrono>
#include <string>

#include "outbound/bodies.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"
#include "util/process.hpp"

namespace quarn::outbound {
namespace {

// Lower-case hexadecimal without leading zeros.
std::string hex(std::uint64_t v) {
  // A 64-bit value has at most 16 hex digits, so to_chars always has room. It writes no
  // terminator, which is why the string is built from the begin and end pointers.
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  return std::string(buf, end);
}

// The SQLite id: the clock as nanoseconds since the epoch and the process id, both in lower-case
// hexadecimal, joined by "-". The nanosecond part never repeats within a process (it is at least
// one more than the last one handed out), so two enqueues in one clock tick get distinct ids.
std::string next_sqlite_queue_id() {
  // One counter for all threads of the process. Relaxed ordering is enough, because only the
  // number itself must be unique and no other data is published through it.
  static std::atomic<std::int64_t> last{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t clock = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::int64_t prev = last.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  // If another thread stored a value first, the exchange fails and loads that value into prev, so
  // the next round computes from it. The weak form may also fail for no reason, which merely costs
  // another round.
  do {
    // With last at 1000, a clock of 1005 gives 1005, while a clock of 1000, or one set back to
    // 990, gives 1001.
    next = clock > prev ? clock : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  // The process id tells apart ids that two processes make at the same nanosecond.
  return fmt::concat(hex(static_cast<std::uint64_t>(next)), '-', hex(process::current_pid()));
}

using store::SqliteError;
using store::SqliteRow;
using Session = store::SqliteSession<OutboundError>;

std::string text_time(UtcTime t) { return format_queue_time(t); }

// Gives a value that can't be interpreted the same error type as a failed column read, so the
// decoders below return a single kind of error.
SqliteError conversion(std::string message) { return SqliteError::make(SQLITE_MISMATCH, std::move(message)); }

// A stored time; one that does not read fails the row (it never reads as "now").
Result<UtcTime, SqliteError> stored_time(const SqliteRow& row, int column) {
  auto raw = row.text_view(column);
  if (!raw) return fail(std::move(raw.error()));
  auto t = parse_stored_time(*raw);
  // Names the column, since a full row holds several times that could be the bad one.
  if (!t) return fail(conversion(fmt::fill("column {}: {}", column, t.error())));
  return *t;
}
Result<std::optional<UtcTime>, SqliteError> opt_stored_time(const SqliteRow& row, int column) {
  // NULL is a success with an empty optional, whereas text that doesn't parse is a failure, so
  // damaged data can't look like a time that was never set.
  if (row.is_null(column)) return std::optional<UtcTime>{};
  auto t = stored_time(row, column);
  if (!t) return fail(std::move(t.error()));
  return std::optional<UtcTime>(*t);
}

// Unlike the PostgreSQL macro, it passes the error on unchanged, so the enclosing function must
// return a Result with SqliteError.
#define TRY_INTO(target, expr)              \
  do {                                      \
    auto _v = (expr);                       \
    if (!_v) return fail(std::move(_v.error())); \
    target = std::move(*_v);                \
  } while (0)

// outbound_row_from_sqlite_row: the 28 columns of ROW_COLUMNS, by position.
Result<OutboundRow, SqliteError> decode_row(SqliteRow& row) {
  OutboundRow r;
  std::string status_text;
  // As on PostgreSQL, status, reason and digest are judged before the other columns and so are
  // reported first.
  TRY_INTO(status_text, row.text(kStatus));
  auto status = parse_outbound_status(status_text);
  // int{} prints the enum as its position: a stored "paused" reads "column 8 (text): unknown
  // status: paused".
  if (!status) return fail(conversion(fmt::fill("column {} (text): unknown status: {}", int{kStatus}, status_text)));
  r.status = *status;
  std::optional<std::string> reason_text;
  TRY_INTO(reason_text, row.opt_text(kAbandonedReason));
  if (reason_text) {
    r.abandoned_reason = parse_abandoned_reason(*reason_text);
    if (!r.abandoned_reason) {
      return fail(conversion(
          fmt::fill("column {} (text): unknown abandoned_reason: {}", int{kAbandonedReason}, *reason_text)));
    }
  }
  TRY_INTO(r.body_sha256, row.blob(kBodySha256));
  // SQLite doesn't enforce a blob's length by its type, so the 32 bytes promised by OutboundRow
  // are checked on each read.
  if (r.body_sha256.size() != 32) {
    return fail(conversion(
        fmt::fill("column {} (blob): body_sha256 wrong length: {}", int{kBodySha256}, r.body_sha256.size())));
  }
  TRY_INTO(r.queue_id, row.text(kQueueId));
  TRY_INTO(r.sender_key_id, row.text(kSenderKeyId));
  TRY_INTO(r.destination_key_id, row.text(kDestinationKeyId));
  TRY_INTO(r.message_type, row.text(kMessageType));
  TRY_INTO(r.edge_schema_version, row.text(kEdgeSchemaVersion));
  TRY_INTO(r.envelope_bytes, row.blob(kEnvelopeBytes));
  TRY_INTO(r.body_size_bytes, row.i32(kBodySizeBytes));
  TRY_INTO(r.enqueued_at, stored_time(row, kEnqueuedAt));
  TRY_INTO(r.next_attempt_after, stored_time(row, kNextAttemptAfter));
  TRY_INTO(r.last_attempt_at, opt_stored_time(row, kLastAttemptAt));
  TRY_INTO(r.transport_delivered_at, opt_stored_time(row, kTransportDeliveredAt));
  TRY_INTO(r.delivered_at, opt_stored_time(row, kDeliveredAt));
  TRY_INTO(r.abandoned_at, opt_stored_time(row, kAbandonedAt));
  TRY_INTO(r.attempt_count, row.i32(kAttemptCount));
  TRY_INTO(r.max_attempts, row.i32(kMaxAttempts));
  TRY_INTO(r.ttl_seconds, row.i64(kTtlSeconds));
  TRY_INTO(r.last_error_class, row.opt_text(kLastErrorClass));
  TRY_INTO(r.last_error_detail, row.opt_text(kLastErrorDetail));
  TRY_INTO(r.last_transport, row.opt_text(kLastTransport));
  TRY_INTO(r.requires_ack, row.boolean(kRequiresAck));
  TRY_INTO(r.ack_timeout_seconds, row.opt_i64(kAckTimeoutSeconds));
  // An absent ack envelope and an empty one stay different, which is why envelope() below stores
  // the empty one as a non-null blob.
  TRY_INTO(r.ack_envelope_bytes, row.opt_blob(kAckEnvelopeBytes));
  TRY_INTO(r.ack_received_at, opt_stored_time(row, kAckReceivedAt));
  TRY_INTO(r.claimed_until, opt_stored_time(row, kClaimedUntil));
  TRY_INTO(r.claimed_by, row.opt_text(kClaimedBy));
  return r;
}

Result<std::string, SqliteError> decode_id(SqliteRow& row) { return row.text(0); }

// The columns the failure report decides on.
Result<RetryInputs, SqliteError> decode_retry_inputs(SqliteRow& row) {
  // Read by position in kSqlFailureLookup's select list, with the stored time going through the
  // same strict parse as a full row's.
  RetryInputs in;
  TRY_INTO(in.attempt_count, row.i32(0));
  TRY_INTO(in.max_attempts, row.i32(1));
  TRY_INTO(in.enqueued_at, stored_time(row, 2));
  TRY_INTO(in.ttl_seconds, row.i64(3));
  return in;
}

// A row the sweeps decide on.
struct SweepCandidate {
  std::string queue_id;
  // decode_ttl_candidate fills only enqueued_at and ttl_seconds, so the attempt counts mean
  // something only in the ack sweep.
  RetryInputs retry;
  std::optional<UtcTime> transport_delivered_at;
  // Empty means the row has no ack deadline, and the ack sweep passes over it.
  std::optional<std::int64_t> ack_timeout_seconds;
};

// Positions follow kSqlAckCandidates, where the two ack columns come before the four retry inputs;
// the order differs from kSqlFailureLookup, so the two decoders can't be swapped.
Result<SweepCandidate, SqliteError> decode_ack_candidate(SqliteRow& row) {
  SweepCandidate c;
  TRY_INTO(c.queue_id, row.text(0));
  TRY_INTO(c.transport_delivered_at, opt_stored_time(row, 1));
  TRY_INTO(c.ack_timeout_seconds, row.opt_i64(2));
  TRY_INTO(c.retry.attempt_count, row.i32(3));
  TRY_INTO(c.retry.max_attempts, row.i32(4));
  TRY_INTO(c.retry.enqueued_at, stored_time(row, 5));
  TRY_INTO(c.retry.ttl_seconds, row.i64(6));
  return c;
}

// Positions follow the three columns of kSqlTtlCandidates.
Result<SweepCandidate, SqliteError> decode_ttl_candidate(SqliteRow& row) {
  SweepCandidate c;
  TRY_INTO(c.queue_id, row.text(0));
  TRY_INTO(c.retry.enqueued_at, stored_time(row, 1));
  TRY_INTO(c.retry.ttl_seconds, row.i64(2));
  return c;
}

#undef TRY_INTO

}  // namespace

// The SQLite side of the queue, with the same member names as the PostgreSQL specialization. Times
// go in and out as text, ids are made in the process, and the claim and both deciding sweeps read
// candidates first and then update them one by one. That is sound because each of these runs in
// one transaction that holds the write lock from its start.
template <>
struct OutboundSql<engine::SqliteDialect> {
  using Session = outbound::Session;

#define ROW_COLUMNS "queue_id, " QUARN_OUTBOUND_COLUMNS_AFTER_ID

  // Unlike the PostgreSQL insert, it supplies the id (?1) and enqueued_at (?9) itself. 'pending'
  // is a literal between ?8 and ?9.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
      "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, "
      "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10, ?11, ?12, ?13, ?14)";
  // Comparing times as text works because '+' sorts before '.' and before the digits:
  // 12:00:05+00:00 comes before 12:00:05.250+00:00, which comes before 12:00:05.250100+00:00. Each
  // time bound to these statements must therefore come from format_queue_time.
  static constexpr std::string_view kSqlDueIds =
      "SELECT queue_id FROM edge_outbound_queue WHERE status = 'pending' AND next_attempt_after <= ?1 "
      "ORDER BY next_attempt_after ASC, queue_id ASC LIMIT ?2";
  // Tests no status, because the ids were selected as pending in the same transaction and no other
  // writer can get in between. RETURNING gives the row as claimed, with the new attempt already
  // counted.
  static constexpr std::string_view kSqlClaimOne =
      "UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?1, attempt_count = attempt_count + 1, "
      "claimed_until = ?2, claimed_by = ?3 WHERE queue_id = ?4 RETURNING " ROW_COLUMNS;
  // The CASE expressions see requires_ack of the row itself: without an ack, both times become ?1
  // and the row is finished; with one, delivered_at stays NULL until the receipt. A row no longer
  // in 'sending' is left alone.
  static constexpr std::string_view kSqlDelivered =
      "UPDATE edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' END, "
      "transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE ?1 END, last_transport = ?2, "
      "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?3 AND status = 'sending'";
  // Has no row lock of its own as on PostgreSQL; the transaction's write lock keeps the row
  // unchanged between this read and the update that follows it.
  static constexpr std::string_view kSqlFailureLookup =
      "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM edge_outbound_queue "
      "WHERE queue_id = ?1 AND status = 'sending'";
  // Relies on the lookup in the same transaction for the status. The attempt was counted at the
  // claim, so only the next time and the error columns change here.
  static constexpr std::string_view kSqlRetry =
      "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, last_error_class = ?2, "
      "last_error_detail = ?3, last_transport = ?4, claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?5";
  static constexpr std::string_view kSqlAbandon =
      "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = ?2, "
      "last_error_class = ?3, last_error_detail = ?4, last_transport = ?5, claimed_until = NULL, claimed_by = NULL "
      "WHERE queue_id = ?6";
  // Accepts each unfinished state and leaves delivered and abandoned rows as they are, so
  // repeating it changes nothing.
  static constexpr std::string_view kSqlReplayResolved =
      "UPDATE edge_outbound_queue SET status = 'delivered', delivered_at = ?1, claimed_until = NULL, claimed_by = NULL "
      "WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')";
  // Takes the longest-waiting row with this digest. Each receipt settles one row, and the next
  // receipt for the same digest moves on to the following one.
  static constexpr std::string_view kSqlMatch =
      "SELECT " ROW_COLUMNS " FROM edge_outbound_queue WHERE body_sha256 = ?1 AND status = 'awaiting_ack' "
      "ORDER BY transport_delivered_at ASC, queue_id ASC LIMIT 1";
  // Needed when one body went to several destinations: the digest alone would return the oldest
  // row, whoever it was sent to.
  static constexpr std::string_view kSqlMatchForDestination =
      "SELECT " ROW_COLUMNS " FROM edge_outbound_queue WHERE body_sha256 = ?1 AND status = 'awaiting_ack' "
      "AND destination_key_id = ?2 ORDER BY transport_delivered_at ASC, queue_id ASC LIMIT 1";
  // Only a waiting row takes the receipt, so a duplicate updates nothing and the first envelope
  // stays.
  static constexpr std::string_view kSqlAckReceived =
      "UPDATE edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = ?1, ack_received_at = ?2, "
      "delivered_at = ?2 WHERE queue_id = ?3 AND status = 'awaiting_ack'";
  // Reads all waiting rows, including those with no deadline; sweep_ack_timeouts does the span
  // arithmetic and filtering in C++.
  static constexpr std::string_view kSqlAckCandidates =
      "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, enqueued_at, "
      "ttl_seconds FROM edge_outbound_queue WHERE status = 'awaiting_ack'";
  // Leaves the claim columns alone, since kSqlDelivered cleared them when the row began to wait.
  static constexpr std::string_view kSqlAckAbandon =
      "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = ?2, "
      "last_error_class = ?3, last_error_detail = ?4 WHERE queue_id = ?5";
  static constexpr std::string_view kSqlAckRetry =
      "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, last_error_class = ?2, "
      "last_error_detail = ?3 WHERE queue_id = ?4";
  // Includes rows in 'sending', so an aged row is given up even while a worker holds it.
  static constexpr std::string_view kSqlTtlCandidates =
      "SELECT queue_id, enqueued_at, ttl_seconds FROM edge_outbound_queue "
      "WHERE status NOT IN ('delivered', 'abandoned')";
  // Clears the claim because the candidate may have been in 'sending'. The last error columns
  // stay, so the latest transport failure can still be seen.
  static constexpr std::string_view kSqlTtlAbandon =
      "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = 'ttl_expired', "
      "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2";
  // A text comparison again, and strict: a claim that ends exactly at ?1 is still held. The row
  // keeps its attempt_count and its old, already due next_attempt_after.
  static constexpr std::string_view kSqlExpiredClaims =
      "UPDATE edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
      "WHERE status = 'sending' AND claimed_until < ?1";
  static constexpr std::string_view kSqlSelectById =
      "SELECT " ROW_COLUMNS " FROM edge_outbound_queue WHERE queue_id = ?1";
  static constexpr std::string_view kSqlListHead = "SELECT " ROW_COLUMNS " FROM edge_outbound_queue WHERE 1=1";
  // Zero updated rows means that the id is unknown or the row was already finished.
  static constexpr std::string_view kSqlCancel =
      "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = 'operator_cancel', "
      "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')";
  // Takes only abandoned rows; the attempt budget starts again from 0 and the old reason and error
  // are removed.
  static constexpr std::string_view kSqlReplay =
      "UPDATE edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = ?1, "
      "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
      "WHERE queue_id = ?2 AND status = 'abandoned'";

#undef ROW_COLUMNS

  // Every step of the failure report is named after the operation.
  static constexpr std::string_view kOpFailedBegin = "mark_transport_failed";
  static constexpr std::string_view kOpFailedCommit = "mark_transport_failed";
  static constexpr std::string_view kOpFailedLookup = "mark_transport_failed";
  static constexpr std::string_view kOpFailedAbandon = "mark_transport_failed";
  static constexpr std::string_view kOpFailedRetry = "mark_transport_failed";

  // The connection's lock, held until the operation ends; its failure is a failure of `op`.
  static Result<Session, OutboundError> open(store::SqliteBackend& b, std::string_view op) {
    return Session::lock(b, op);
  }

  // Every text may name a row.
  static bool names_row(std::string_view) { return true; }

  static std::string time(UtcTime t) { return text_time(t); }
  // An empty envelope is stored as an empty, non-null blob.
  static ByteView envelope(ByteView ack) {
    // SQLite binds a blob with a null pointer as NULL, so an empty view without data is replaced
    // by one of length 0 over a real address. The array is static because the view outlives this
    // call.
    static constexpr std::uint8_t kEmpty[1] = {0};
    return ack.data() ? ack : ByteView(kEmpty, 0);
  }

  // Qualified so that it reaches the namespace function instead of calling itself.
  static Result<OutboundRow, SqliteError> decode_row(SqliteRow& row) { return outbound::decode_row(row); }
  static Result<RetryInputs, SqliteError> decode_retry_inputs(SqliteRow& row) {
    return outbound::decode_retry_inputs(row);
  }

  // Filters in the fixed order status, destination, sender, message type, enqueued after; the
  // placeholders are numbered over the present ones, the limit last.
  struct ListQuery {
    std::string sql;
    std::vector<store::SqlValue> params;
  };
  // A filter with destination and sender gives "... AND destination_key_id = ?1 AND sender_key_id
  // = ?2 ORDER BY enqueued_at ASC, queue_id ASC LIMIT ?3".
  static ListQuery list_query(const ListFilter& f) {
    ListQuery q{std::string(kSqlListHead), {}};
    // Pushing first makes the vector's size the number of the new placeholder, so text and
    // parameters can't drift apart when filters are absent.
    auto add = [&](std::string_view condition, store::SqlValue v) {
      q.params.push_back(std::move(v));
      fmt::fill_into(q.sql, " AND {}{}", condition, q.params.size());
    };
    // The values are copied into owned strings, so the query doesn't depend on the filter's
    // storage.
    if (f.status) add("status = ?", std::string(to_token(*f.status)));
    if (f.destination_key_id) add("destination_key_id = ?", std::string(*f.destination_key_id));
    if (f.sender_key_id) add("sender_key_id = ?", std::string(*f.sender_key_id));
    if (f.message_type) add("message_type = ?", std::string(*f.message_type));
    // Formatted like the stored times, as the comparison is on text; the given instant itself is
    // included.
    if (f.enqueued_after) add("enqueued_at >= ?", text_time(*f.enqueued_after));
    q.params.emplace_back(f.limit);
    fmt::fill_into(q.sql, " ORDER BY enqueued_at ASC, queue_id ASC LIMIT ?{}", q.params.size());
    return q;
  }

  // The row's id is made here (the clock and the process id).
  static Result<std::string, OutboundError> enqueue(Session& s, const EnqueueRequest& r, UtcTime now) {
    // Made before the insert and returned as it is, so nothing has to be read back.
    const std::string queue_id = next_sqlite_queue_id();
    // The order is that of ?1 to ?14. now becomes enqueued_at, the start of the ttl, and here
    // comes from the caller and not from the database.
    auto n = s.exec(store::StepNames::same("enqueue_outbound"), kSqlInsert, queue_id, r.sender_key_id,
                    r.destination_key_id, r.message_type, r.edge_schema_version, r.envelope_bytes,
                    ByteView(r.body_sha256), r.body_size_bytes, text_time(now), text_time(r.next_attempt_after),
                    r.max_attempts, r.ttl_seconds, r.requires_ack, r.ack_timeout_seconds);
    if (!n) return fail(std::move(n.error()));
    return queue_id;
  }

  // The due ids, then each one claimed by id, in one transaction.
  static Result<std::vector<OutboundRow>, OutboundError> claim(Session& s, const ClaimRequest& r, UtcTime now,
                                                               UtcTime claimed_until) {
    constexpr std::string_view kOp = "claim_pending_outbound";
    // Formatted once, so the due test and the last_attempt_at of the whole batch use the same
    // instant.
    const std::string at = text_time(now);
    const std::string until = text_time(claimed_until);
    return s.transaction(kOp, [&](Session& tx) -> Result<std::vector<OutboundRow>, OutboundError> {
      // No due rows gives an empty list; the loop then does nothing and the claim succeeds with no
      // rows.
      auto ids = tx.all(store::StepNames::same(kOp), kSqlDueIds, decode_id, at, r.batch_size);
      if (!ids) return fail(std::move(ids.error()));
      std::vector<OutboundRow> rows;
      rows.reserve(ids->size());
      for (const std::string& id : *ids) {
        // An update or decode that fails ends the batch as failed, so the caller never gets a
        // partial list.
        auto row = tx.one(store::StepNames::same(kOp), kSqlClaimOne, outbound::decode_row, at, until, r.claimed_by, id);
        if (!row) return fail(std::move(row.error()));
        // The id was read a moment ago under the same write lock, so a missing row is reported as
        // an error rather than left out silently.
        if (!*row) return fail(OutboundError::backend(fmt::fill("{}: claimed row {} vanished", kOp, id)));
        rows.push_back(std::move(**row));
      }
      return rows;
    });
  }

  // The awaiting rows are read and each timed-out one is decided here (elapsed_beyond and
  // abandon_reason, the rules PostgreSQL's statement writes in SQL), in one transaction.
  static Result<std::int64_t, OutboundError> sweep_ack_timeouts(Session& s, UtcTime now) {
    constexpr std::string_view kOp = "sweep_ack_timeouts";
    const std::string at = text_time(now);
    // One retry time for the whole sweep, counted from now and not from each row's own deadline.
    const std::string retry_at = text_time(now + std::chrono::seconds(kAckRetryDelaySeconds));
    return s.transaction(kOp, [&](Session& tx) -> Result<std::int64_t, OutboundError> {
      auto candidates = tx.all(store::StepNames::same(kOp), kSqlAckCandidates, decode_ack_candidate);
      if (!candidates) return fail(std::move(candidates.error()));
      std::int64_t count = 0;
      for (const SweepCandidate& c : *candidates) {
        // A row with no timeout or no delivery time can't time out. The PostgreSQL statement drops
        // the same rows through IS NOT NULL and a comparison that yields NULL.
        if (!c.ack_timeout_seconds || !c.transport_delivered_at) continue;
        if (!elapsed_beyond(now, *c.transport_delivered_at, *c.ack_timeout_seconds)) continue;
        Result<std::int64_t, OutboundError> n = 0;
        // A reason means the row's time or attempts are used up and it is abandoned; an empty
        // result sends it back to pending.
        if (auto reason = abandon_reason(c.retry, now)) {
          n = tx.exec(store::StepNames::same(kOp), kSqlAckAbandon, at, to_token(*reason), kAckTimeoutClass,
                      kAckTimeoutDetail, c.queue_id);
        } else {
          n = tx.exec(store::StepNames::same(kOp), kSqlAckRetry, retry_at, kAckTimeoutClass, kAckTimeoutDetail,
                      c.queue_id);
        }
        if (!n) return fail(std::move(n.error()));
        // Counts abandoned and retried rows alike, as PostgreSQL's statement does by adding its
        // two counts.
        ++count;
      }
      return count;
    });
  }

  // The unfinished rows are read and each aged one abandoned, in one transaction.
  static Result<std::int64_t, OutboundError> sweep_ttl_expired(Session& s, UtcTime now) {
    constexpr std::string_view kOp = "sweep_ttl_expired";
    const std::string at = text_time(now);
    return s.transaction(kOp, [&](Session& tx) -> Result<std::int64_t, OutboundError> {
      auto candidates = tx.all(store::StepNames::same(kOp), kSqlTtlCandidates, decode_ttl_candidate);
      if (!candidates) return fail(std::move(candidates.error()));
      std::int64_t count = 0;
      for (const SweepCandidate& c : *candidates) {
        // The age runs from enqueued_at, so retries and waiting for an ack don't extend a row's
        // life.
        if (!elapsed_beyond(now, c.retry.enqueued_at, c.retry.ttl_seconds)) continue;
        auto n = tx.exec(store::StepNames::same(kOp), kSqlTtlAbandon, at, c.queue_id);
        // Returning the error from the callback fails the sweep as a whole, so no count is given
        // for a part of the rows.
        if (!n) return fail(std::move(n.error()));
        ++count;
      }
      return count;
    });
  }
};

// Comes after the specialization on purpose: instantiating Store for SQLite needs OutboundSql's
// members to be known.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::outbound
