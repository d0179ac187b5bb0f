// The outbound queue on PostgreSQL. Ids are UUIDs read back as text; times are timestamptz bound
// as instants. Spans are compared as seconds (EXTRACT(EPOCH FROM ...) > n, exact numeric), never
// turned into intervals, so a span too large for an interval simply never elapses.
#include <string>

#include "outbound/bodies.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::outbound {
namespace {

// Spelled out by ranges, so the answer doesn't depend on the process locale as std::isxdigit's
// may.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID in its 36-character text form, in either letter case: the ids PostgreSQL hands out. Any
// other text names no row here (the uuid column would refuse it as a statement error), as it
// names none on SQLite.
bool is_uuid_text(std::string_view s) {
  // The length test comes first, so the loop runs over exactly 36 characters and an empty id is
  // refused at once. PostgreSQL itself would also read a UUID in braces or without dashes; those
  // spellings are refused here, since queue_id::text never produces them.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes close the groups of the 8-4-4-4-12 layout: 8, then 8+1+4 = 13, then 18, then 23.
    // The other 32 positions must be hex digits, so a dash in the wrong place fails as well.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

using store::pg::PgError;
using store::pg::PgParam;
using store::pg::PgRow;
using Session = store::pg::PgSession<OutboundError>;

// Keeps only the display text of the driver's error, so a column that can't be read surfaces as a
// backend failure like the vocabulary errors in decode_row.
OutboundError decode_failure(const PgError& e) { return OutboundError::backend(e.display); }

// Evaluates expr once and either moves its value into target or returns from the enclosing
// function. It therefore works only inside functions whose Result carries an OutboundError. The
// do/while wrapper makes it a single statement that takes a semicolon.
#define TRY_INTO(target, expr)                         \
  do {                                                 \
    auto _v = (expr);                                  \
    if (!_v) return fail(decode_failure(_v.error()));  \
    target = std::move(*_v);                           \
  } while (0)

// outbound_row_from_pg_row: the 28 columns by position. Its failures reach the caller as they are.
Result<OutboundRow, OutboundError> decode_row(const PgRow& row) {
  // Filled field by field; an early return drops the half-filled row, so a caller gets a complete
  // row or an error.
  OutboundRow r;
  std::string status_text;
  // Status, reason and digest are checked ahead of the plain columns, so a row with several
  // defects reports these first. Access is by RowColumn position (kStatus is 8, kAbandonedReason
  // is 15), which holds only while the enum and QUARN_OUTBOUND_COLUMNS_AFTER_ID keep the same
  // order.
  TRY_INTO(status_text, row.text(kStatus));
  auto status = parse_outbound_status(status_text);
  if (!status) return fail(OutboundError::backend(fmt::fill("unknown status in edge_outbound_queue: {}", status_text)));
  r.status = *status;
  std::optional<std::string> reason_text;
  TRY_INTO(reason_text, row.opt_text(kAbandonedReason));
  // NULL is normal for a row that was not abandoned and leaves the field empty. A text outside the
  // vocabulary is an error, so it can't pass for "no reason".
  if (reason_text) {
    r.abandoned_reason = parse_abandoned_reason(*reason_text);
    if (!r.abandoned_reason) {
      return fail(OutboundError::backend(fmt::fill("unknown abandoned_reason: {}", *reason_text)));
    }
  }
  TRY_INTO(r.body_sha256, row.bytes(kBodySha256));
  // A SHA-256 digest has 32 bytes. Checking it here lets users of OutboundRow rely on that length.
  if (r.body_sha256.size() != 32) {
    return fail(OutboundError::backend(
        fmt::fill("body_sha256 wrong length: {} (expected 32)", r.body_sha256.size())));
  }
  TRY_INTO(r.queue_id, row.text(kQueueId));
  TRY_INTO(r.sender_key_id, row.text(kSenderKeyId));
  TRY_INTO(r.destination_key_id, row.text(kDestinationKeyId));
  TRY_INTO(r.message_type, row.text(kMessageType));
  TRY_INTO(r.edge_schema_version, row.text(kEdgeSchemaVersion));
  TRY_INTO(r.envelope_bytes, row.bytes(kEnvelopeBytes));
  TRY_INTO(r.body_size_bytes, row.i32(kBodySizeBytes));
  TRY_INTO(r.enqueued_at, row.timestamp(kEnqueuedAt));
  TRY_INTO(r.next_attempt_after, row.timestamp(kNextAttemptAfter));
  TRY_INTO(r.last_attempt_at, row.opt_timestamp(kLastAttemptAt));
  TRY_INTO(r.transport_delivered_at, row.opt_timestamp(kTransportDeliveredAt));
  TRY_INTO(r.delivered_at, row.opt_timestamp(kDeliveredAt));
  TRY_INTO(r.abandoned_at, row.opt_timestamp(kAbandonedAt));
  TRY_INTO(r.attempt_count, row.i32(kAttemptCount));
  TRY_INTO(r.max_attempts, row.i32(kMaxAttempts));
  TRY_INTO(r.ttl_seconds, row.i64(kTtlSeconds));
  TRY_INTO(r.last_error_class, row.opt_text(kLastErrorClass));
  TRY_INTO(r.last_error_detail, row.opt_text(kLastErrorDetail));
  TRY_INTO(r.last_transport, row.opt_text(kLastTransport));
  TRY_INTO(r.requires_ack, row.boolean(kRequiresAck));
  TRY_INTO(r.ack_timeout_seconds, row.opt_i64(kAckTimeoutSeconds));
  // The NULL test comes before the read so that two cases stay apart: NULL leaves the field empty,
  // while a zero-length value gives a present but empty vector.
  if (!row.is_null(kAckEnvelopeBytes)) {
    std::vector<std::uint8_t> ack;
    TRY_INTO(ack, row.bytes(kAckEnvelopeBytes));
    r.ack_envelope_bytes = std::move(ack);
  }
  TRY_INTO(r.ack_received_at, row.opt_timestamp(kAckReceivedAt));
  TRY_INTO(r.claimed_until, row.opt_timestamp(kClaimedUntil));
  TRY_INTO(r.claimed_by, row.opt_text(kClaimedBy));
  return r;
}

// Positions 0 to 3 are those of kSqlFailureLookup's own select list, not RowColumn. Reordering
// that list means reordering these reads.
Result<RetryInputs, OutboundError> decode_retry_inputs(const PgRow& row) {
  RetryInputs in;
  TRY_INTO(in.attempt_count, row.i32(0));
  TRY_INTO(in.max_attempts, row.i32(1));
  TRY_INTO(in.enqueued_at, row.timestamp(2));
  TRY_INTO(in.ttl_seconds, row.i64(3));
  return in;
}

#undef TRY_INTO

Result<std::string, PgError> decode_id(const PgRow& row) { return row.text(0); }
// Reads the one bigint that kSqlAckSweep selects, the sum of its two counts.
Result<std::int64_t, PgError> decode_count(const PgRow& row) { return row.i64(0); }

}  // namespace

// The PostgreSQL side of the queue: its statements, its value conversions, and the operations
// whose steps differ between the databases. The SQLite specialization uses the same member names
// for the same roles, so a change to the rules in one usually needs its counterpart in the other.
// Where SQLite reads rows and decides in C++, the sweeps here decide inside a single statement.
template <>
struct OutboundSql<engine::PostgresDialect> {
  using Session = outbound::Session;

// Macros rather than constants, because the statements are built by joining adjacent string
// literals. The cast to text lets decode_row read the id as a string.
#define ROW_COLUMNS "queue_id::text AS queue_id, " QUARN_OUTBOUND_COLUMNS_AFTER_ID
// For the claim, where both the updated table q and the CTE picked have a queue_id: without the
// prefix the name would be ambiguous. The other columns exist only in q and need none.
#define RETURNING_COLUMNS "q.queue_id::text AS queue_id, " QUARN_OUTBOUND_COLUMNS_AFTER_ID

  // The literal 'pending' stands between $7 and $8, so from there on the placeholder number is one
  // behind the column position. enqueue passes its arguments in placeholder order, and enqueued_at
  // is left out for the server to fill.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnvorn.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
      "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, max_attempts, "
      "ttl_seconds, requires_ack, ack_timeout_seconds) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', $8, $9, $10, $11, $12) RETURNING queue_id::text";
  // The CTE locks up to $2 due rows, longest due first, and skips rows locked by another worker,
  // so two workers claiming at once get different rows instead of waiting. The attempt is counted
  // at the claim, not at its outcome: a row with attempt_count 2 comes back with 3, and a worker
  // that dies has still used one. RETURNING yields the values after the update.
  static constexpr std::string_view kSqlClaim =
      "WITH picked AS (SELECT queue_id FROM quarnvorn.edge_outbound_queue WHERE status = 'pending' "
      "AND next_attempt_after <= $1 ORDER BY next_attempt_after ASC, queue_id ASC LIMIT $2 FOR UPDATE SKIP LOCKED) "
      "UPDATE quarnvorn.edge_outbound_queue q SET status = 'sending', last_attempt_at = $1, "
      "attempt_count = attempt_count + 1, claimed_until = $3, claimed_by = $4 FROM picked "
      "WHERE q.queue_id = picked.queue_id RETURNING " RETURNING_COLUMNS;
  // Without an ack the row is finished and both times are $1. With one, it waits in awaiting_ack
  // with delivered_at NULL. The cast gives the CASE its timestamptz type, since its other arm is a
  // bare NULL. The status test makes a late report harmless to the row: if the claim lapsed and
  // the row is pending again, nothing is updated.
  static constexpr std::string_view kSqlDelivered =
      "UPDATE quarnvorn.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' "
      "END, transport_delivered_at = $1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE $1::timestamptz END, "
      "last_transport = $2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = $3::text::uuid AND "
      "status = 'sending'";
  // FOR UPDATE holds the row until the transaction ends, so the decision made from these four
  // values can't be overtaken by a sweep or a cancel. No row comes back when the id is unknown or
  // the row has left 'sending'. The id is bound as text and cast on the server, which is why
  // names_row must first accept it.
  static constexpr std::string_view kSqlFailureLookup =
      "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM quarnvorn.edge_outbound_queue "
      "WHERE queue_id = $1::text::uuid AND status = 'sending' FOR UPDATE";
  // Tests no status: it depends on kSqlFailureLookup having found and locked the row in the same
  // transaction. attempt_count is left alone because the claim has already counted this attempt.
  static constexpr std::string_view kSqlRetry =
      "UPDATE quarnvorn.edge_outbound_queue SET status = 'pending', next_attempt_after = $1, last_error_class = $2, "
      "last_error_detail = $3, last_transport = $4, claimed_until = NULL, claimed_by = NULL "
      "WHERE queue_id = $5::text::uuid";
  // Like kSqlRetry, it names the row by id alone and relies on the lookup's lock. $2 is a reason
  // token that parse_abandoned_reason must be able to read back, or the row can no longer be
  // decoded.
  static constexpr std::string_view kSqlAbandon =
      "UPDATE quarnvorn.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = $2, "
      "last_error_class = $3, last_error_detail = $4, last_transport = $5, claimed_until = NULL, claimed_by = NULL "
      "WHERE queue_id = $6::text::uuid";
  // Settles a row from whichever unfinished state it is in. A row already delivered keeps its
  // first delivered_at, and an abandoned one stays abandoned; both give zero updated rows.
  static constexpr std::string_view kSqlReplayResolved =
      "UPDATE quarnvorn.edge_outbound_queue SET status = 'delivered', delivered_at = $1, claimed_until = NULL, "
      "claimed_by = NULL WHERE queue_id = $2::text::uuid AND status NOT IN ('delivered', 'abandoned')";
  // Several waiting rows can share a digest, so the one handed over longest ago is taken, with the
  // id breaking ties. With rows delivered at 10:00 and 10:05, the first receipt finds the 10:00
  // row; once kSqlAckReceived has moved that on, the next finds the 10:05 row.
  static constexpr std::string_view kSqlMatch =
      "SELECT " ROW_COLUMNS " FROM quarnvorn.edge_outbound_queue WHERE body_sha256 = $1 AND status = 'awaiting_ack' "
      "ORDER BY transport_delivered_at ASC, queue_id ASC LIMIT 1";
  // The same body sent to two destinations gives two rows with one digest. The extra condition
  // keeps a receipt from one destination from settling the other's row.
  static constexpr std::string_view kSqlMatchForDestination =
      "SELECT " ROW_COLUMNS " FROM quarnvorn.edge_outbound_queue WHERE body_sha256 = $1 AND status = 'awaiting_ack' "
      "AND destination_key_id = $2 ORDER BY transport_delivered_at ASC, queue_id ASC LIMIT 1";
  // The status test lets one receipt win: a second one for the same row updates nothing and can't
  // replace the stored envelope. Claim columns need no clearing, as kSqlDelivered emptied them on
  // the way into awaiting_ack.
  static constexpr std::string_view kSqlAckReceived =
      "UPDATE quarnvorn.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, ack_received_at = $2, "
      "delivered_at = $2 WHERE queue_id = $3::text::uuid AND status = 'awaiting_ack'";
  // $1 now, $2 now plus the retry delay. The candidates are locked, and re-read if a receipt got
  // there first: a row that left awaiting_ack drops out.
  static constexpr std::string_view kSqlAckSweep =
      "WITH timed_out AS (SELECT queue_id, attempt_count, max_attempts, "
      "EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > ttl_seconds AS aged FROM quarnvorn.edge_outbound_queue "
      "WHERE status = 'awaiting_ack' AND ack_timeout_seconds IS NOT NULL "
      "AND EXTRACT(EPOCH FROM ($1::timestamptz - transport_delivered_at)) > ack_timeout_seconds FOR UPDATE), "
      "abandoned AS (UPDATE quarnvorn.edge_outbound_queue q SET status = 'abandoned', abandoned_at = $1, "
      "abandoned_reason = CASE WHEN t.aged THEN 'ttl_expired' ELSE 'max_attempts' END, "
      "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
      "FROM timed_out t WHERE q.queue_id = t.queue_id AND (t.aged OR t.attempt_count >= t.max_attempts) "
      "RETURNING q.queue_id), "
      "retried AS (UPDATE quarnvorn.edge_outbound_queue q SET status = 'pending', next_attempt_after = $2, "
      "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
      "FROM timed_out t WHERE q.queue_id = t.queue_id AND NOT t.aged AND t.attempt_count < t.max_attempts "
      "RETURNING q.queue_id) "
      "SELECT (SELECT COUNT(*) FROM abandoned) + (SELECT COUNT(*) FROM retried)";
  // Covers pending, sending and awaiting_ack alike, so a row can be abandoned while a worker holds
  // it; that worker's report then no longer finds it in 'sending'. The comparison is strict: with
  // ttl_seconds 60, an age of exactly 60 s stays and 60.001 s is abandoned.
  static constexpr std::string_view kSqlTtlSweep =
      "UPDATE quarnvorn.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
      "abandoned_reason = 'ttl_expired', claimed_until = NULL, claimed_by = NULL "
      "WHERE status NOT IN ('delivered', 'abandoned') AND EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > "
      "ttl_seconds";
  // Returns rows whose worker never reported. A claim ending exactly at $1 still holds.
  // next_attempt_after is unchanged and was already due when the row was claimed, so the row can
  // be picked up again at once; the spent attempt stays counted.
  static constexpr std::string_view kSqlExpiredClaims =
      "UPDATE quarnvorn.edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
      "WHERE status = 'sending' AND claimed_until < $1";
  static constexpr std::string_view kSqlSelectById =
      "SELECT " ROW_COLUMNS " FROM quarnvorn.edge_outbound_queue WHERE queue_id = $1::text::uuid";
  // The always-true condition lets list_query append each filter as " AND ..." without tracking
  // which comes first.
  static constexpr std::string_view kSqlListHead =
      "SELECT " ROW_COLUMNS " FROM quarnvorn.edge_outbound_queue WHERE 1=1";
  // Also stops a row that is being sent: clearing the claim and leaving 'sending' means the
  // worker's later report matches no row. A finished row is not touched, so its reason and times
  // stay as they were.
  static constexpr std::string_view kSqlCancel =
      "UPDATE quarnvorn.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
      "abandoned_reason = 'operator_cancel', claimed_until = NULL, claimed_by = NULL "
      "WHERE queue_id = $2::text::uuid AND status NOT IN ('delivered', 'abandoned')";
  // Only an abandoned row can be replayed. With attempt_count back at 0 the whole max_attempts
  // budget is available again, and the reason and error columns are emptied so that a pending row
  // doesn't show an old outcome.
  static constexpr std::string_view kSqlReplay =
      "UPDATE quarnvorn.edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = $1, "
      "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
      "WHERE queue_id = $2::text::uuid AND status = 'abandoned'";

#undef ROW_COLUMNS
#undef RETURNING_COLUMNS

  // Each step of the failure report has its own name here, so an error tells whether the begin,
  // the lookup, the update or the commit failed.
  static constexpr std::string_view kOpFailedBegin = "begin tx";
  static constexpr std::string_view kOpFailedCommit = "commit mark_transport_failed";
  static constexpr std::string_view kOpFailedLookup = "mark_transport_failed lookup";
  static constexpr std::string_view kOpFailedAbandon = "mark abandoned";
  static constexpr std::string_view kOpFailedRetry = "mark retrying";

  // One checkout attempt; its failure reads "pool: ..." whatever the operation.
  static Result<Session, OutboundError> open(store::pg::PostgresBackend& b, std::string_view /*op*/) {
    // The checkout takes no operation name, so op is unused; the parameter keeps the signature
    // equal to SQLite's open.
    return Session::checkout(b);
  }

  // Only UUID text can name a row.
  static bool names_row(std::string_view queue_id) { return is_uuid_text(queue_id); }

  // Times are bound as instants; the envelope as it is.
  static UtcTime time(UtcTime t) { return t; }
  static ByteView envelope(ByteView ack) { return ack; }

  // The qualified call is needed: inside the struct, plain decode_row would find this member and
  // call itself.
  static Result<OutboundRow, OutboundError> decode_row(const PgRow& row) { return outbound::decode_row(row); }
  static Result<RetryInputs, OutboundError> decode_retry_inputs(const PgRow& row) {
    return outbound::decode_retry_inputs(row);
  }

  // Filters in the fixed order status, destination, sender, message type, enqueued after; the
  // placeholders are numbered over the present ones, the limit last.
  struct ListQuery {
    std::string sql;
    std::vector<PgParam> params;
  };
  // A filter with status and message type gives "... WHERE 1=1 AND status = $1 AND message_type =
  // $2 ORDER BY enqueued_at ASC, queue_id ASC LIMIT $3", with three parameters in that order. With
  // no filter the limit is $1.
  static ListQuery list_query(const ListFilter& f) {
    ListQuery q{std::string(kSqlListHead), {}};
    // The value is pushed before the text is written, so the vector's size is already the 1-based
    // number of its placeholder. Only the fixed condition enters the SQL; the value travels as a
    // parameter.
    auto add = [&](std::string_view condition, PgParam p) {
      q.params.push_back(std::move(p));
      fmt::fill_into(q.sql, " AND {}{}", condition, q.params.size());
    };
    if (f.status) add("status = $", store::pg::param(to_token(*f.status)));
    if (f.destination_key_id) add("destination_key_id = $", store::pg::param(*f.destination_key_id));
    if (f.sender_key_id) add("sender_key_id = $", store::pg::param(*f.sender_key_id));
    if (f.message_type) add("message_type = $", store::pg::param(*f.message_type));
    // Inclusive in spite of its name: a row enqueued exactly at the given instant is listed.
    if (f.enqueued_after) add("enqueued_at >= $", store::pg::param(*f.enqueued_after));
    q.params.push_back(store::pg::param(f.limit));
    fmt::fill_into(q.sql, " ORDER BY enqueued_at ASC, queue_id ASC LIMIT ${}", q.params.size());
    return q;
  }

  // The insert makes a UUID and stamps the row with the server's clock, so `now` is not read.
  static Result<std::string, OutboundError> enqueue(Session& s, const EnqueueRequest& r, UtcTime /*now*/) {
    // The arguments follow $1 to $12 of kSqlInsert, with the id coming back through RETURNING.
    auto id = s.one("enqueue_outbound", kSqlInsert, decode_id, r.sender_key_id, r.destination_key_id, r.message_type,
                    r.edge_schema_version, r.envelope_bytes, ByteView(r.body_sha256), r.body_size_bytes,
                    r.next_attempt_after, r.max_attempts, r.ttl_seconds, r.requires_ack, r.ack_timeout_seconds);
    if (!id) return fail(std::move(id.error()));
    // Two levels are checked: the outer Result for a failed statement, then the optional for a
    // statement that gave no row. Only after both may the id be moved out with **id.
    if (!*id) return fail(OutboundError::backend("enqueue_outbound: the insert returned no row"));
    return std::move(**id);
  }

  // One statement picks and claims the rows (FOR UPDATE SKIP LOCKED). The rows are decoded before
  // the commit: a row that does not decode rolls the claim back, so no row is left "sending" with
  // an attempt spent and nothing returned.
  static Result<std::vector<OutboundRow>, OutboundError> claim(Session& s, const ClaimRequest& r, UtcTime now,
                                                               UtcTime claimed_until) {
    // Arguments follow the placeholders: now is $1, the batch size $2, the end of the claim $3 and
    // the worker $4. Decoding inside the callback is what places it ahead of the commit.
    return s.transaction("begin tx", "commit claim", [&](Session& tx) {
      return tx.all("claim_pending_outbound", kSqlClaim, outbound::decode_row, now, r.batch_size, claimed_until,
                    r.claimed_by);
    });
  }

  // One statement decides and moves every timed-out row.
  static Result<std::int64_t, OutboundError> sweep_ack_timeouts(Session& s, UtcTime now) {
    // The retry time is computed here from the caller's now, so both parameters come from one
    // clock reading and all retried rows share the same next_attempt_after.
    auto n = s.one("sweep_ack_timeouts", kSqlAckSweep, decode_count, now,
                   now + std::chrono::seconds(kAckRetryDelaySeconds));
    if (!n) return fail(std::move(n.error()));
    // The result covers abandoned and retried rows together: 2 abandoned and 3 retried give 5. An
    // absent row counts as 0.
    return n->value_or(0);
  }

  static Result<std::int64_t, OutboundError> sweep_ttl_expired(Session& s, UtcTime now) {
    // The statement returns no rows; its count of updated rows is the number abandoned.
    auto n = s.exec("sweep_ttl_expired", kSqlTtlSweep, now);
    if (!n) return fail(std::move(n.error()));
    return static_cast<std::int64_t>(*n);
  }
};

// Generates the Store members for this dialect here. It must stay below the OutboundSql
// specialization, which has to be declared before anything instantiates it.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::outbound
