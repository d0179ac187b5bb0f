// Engine methods of the durable outbound queue. Each entry converts its arguments, refuses the
// digests and times it cannot read with ValueError (before any storage work), and runs one
// queue operation (outbound::Store) with the interpreter lock released; an OutboundError is raised through
// the outbound mapping (WARN "outbound error", the bare kind token as the message).
#include <algorithm>
#include <string>
#include <string_view>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "ffi/record_rows.hpp"
#include "outbound/store.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

using outbound::OutboundRow;

// Used by entries that can fail on their own account, with a ValueError, as well as in the store:
// both failures must fit one error type, so store errors are mapped before returning. Entries with
// nothing to convert return the store's OutboundError as it is.
template <class T>
using PyResult = Result<T, PyErrRecord>;

// f(store) with the queue over the engine's backend.
template <class F>
decltype(auto) queue(engine::Engine& e, F&& f) {
  // The callable takes its store as `auto&`, because Store is a template over the dialect and the
  // backend decides which one is used. The same lambda must therefore compile for each dialect and
  // give the same result type.
  return engine::with_store<outbound::Store>(e.backend(), std::forward<F>(f));
}

// The text becomes the exception's message in full, unlike a mapped outbound error, which shows
// the caller just its kind token.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }

// Exactly 32 bytes, or ValueError "<name> must be 32 bytes, got <n>".
PyResult<outbound::Digest> digest(const char* name, BytesView bytes) {
  // The length is checked before the copy because std::copy writes as many bytes as the input
  // holds: 33 would run past the fixed array, and 31 would leave a zero at its end that looks like
  // part of the digest. With 31 bytes the caller reads "body_sha256 must be 32 bytes, got 31".
  if (bytes.size() != 32) return fail(value_error(fmt::fill("{} must be 32 bytes, got {}", name, bytes.size())));
  outbound::Digest d{};
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

// An RFC 3339 date-time with its offset, as the same instant in UTC cut to microseconds; or
// ValueError "<name> parse: <reason>".
PyResult<UtcTime> instant(const char* name, std::string_view text) {
  // The parser's error is itself a text and goes into the message after the Python parameter's
  // name, so a method taking several texts still shows which one was wrong.
  auto t = parse_rfc3339(text);
  if (!t) return fail(value_error(fmt::fill("{} parse: {}", name, t.error())));
  return *t;
}

// The operation's failure raised through the outbound mapping, or its rows for the frame, which
// builds their dicts straight from them.
PyResult<ffi::OptionalRecord<OutboundRow>> optional_row(Result<std::optional<OutboundRow>, errors::OutboundError> r) {
  // A missing row is not a failure: the empty optional passes through as a success and reaches
  // Python as None.
  if (!r) return fail(outbound_error_to_pyerr(std::move(r.error())));
  return ffi::OptionalRecord<OutboundRow>{std::move(*r)};
}

PyResult<ffi::RecordList<OutboundRow>> row_list(Result<std::vector<OutboundRow>, errors::OutboundError> r) {
  // An empty vector is likewise a success and gives an empty list, for instance when a claim finds
  // no due row.
  if (!r) return fail(outbound_error_to_pyerr(std::move(r.error())));
  return ffi::RecordList<OutboundRow>{std::move(*r)};
}

}  // namespace

// The table is a function-local static, built on the first call, so the returned span still points
// at live entries after the function returns.
std::span<const MethodDef> outbound_methods() {
  // In each entry three lists must agree in order and number: the signature at the head of the doc
  // text, the `params(...)` converters, and the lambda's parameters after the engine. Python's
  // introspection reads the signature up to the "--" line, so a default changed in one place, such
  // as limit=100, has to change in the other too.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "enqueue_outbound",
          "enqueue_outbound($self, sender_key_id, destination_key_id, message_type, edge_schema_version, "
          "envelope_bytes, body_sha256, body_size_bytes, requires_ack, max_attempts, ttl_seconds, "
          "initial_next_attempt_after_rfc3339, ack_timeout_seconds=None)\n--\n\n"
          "v0.4.0 (durable outbound queue) \xE2\x80\x94 Enqueue an outbound row in\n"
          "`pending` state. Returns the server-generated `queue_id` the\n"
          "caller stores in its `DurableHandle`.\n\n"
          "`body_sha256` MUST be exactly 32 bytes (sha256 digest).\n"
          "`body_size_bytes` is bounded 1..=8 MiB by the schema CHECK.\n"
          "`requires_ack=True` requires `ack_timeout_seconds > 0`.",
          params(key_id_arg("sender_key_id"), key_id_arg("destination_key_id"), str_arg("message_type"),
                 str_arg("edge_schema_version"), bytes_arg("envelope_bytes"), bytes_arg("body_sha256"),
                 int_arg<std::int32_t>("body_size_bytes"), bool_arg("requires_ack"),
                 int_arg<std::int32_t>("max_attempts"), int_arg<std::int64_t>("ttl_seconds"),
                 str_arg("initial_next_attempt_after_rfc3339"), opt_int_arg<std::int64_t>("ack_timeout_seconds")),
          [](engine::Engine& e, std::string_view sender, std::string_view destination, std::string_view message_type,
             std::string_view schema_version, BytesView envelope, BytesView body_sha256, std::int32_t body_size,
             bool requires_ack, std::int32_t max_attempts, std::int64_t ttl_seconds, std::string_view first_attempt,
             std::optional<std::int64_t> ack_timeout) -> PyResult<std::string> {
            // The digest is checked before the time, so when both are bad the caller sees the
            // digest's error.
            auto sha = digest("body_sha256", body_sha256);
            if (!sha) return fail(std::move(sha.error()));
            auto next = instant("initial_next_attempt_after_rfc3339", first_attempt);
            if (!next) return fail(std::move(next.error()));
            auto id = queue(e, [&](auto& q) {
              // The request is filled by position, so this order must follow EnqueueRequest's
              // members: swapping two neighbouring texts, such as sender and destination, would
              // still compile. Ranges are left to check_enqueue, so a body_size of 8388609, one
              // above 8 MiB, or a max_attempts of 0 comes back as an outbound error and not as a
              // ValueError.
              return q.enqueue_outbound({sender, destination, message_type, schema_version, envelope, *sha, body_size,
                                         requires_ack, max_attempts, ttl_seconds, *next, ack_timeout});
            });
            if (!id) return fail(outbound_error_to_pyerr(std::move(id.error())));
            return std::move(*id);
          }),
      engine_method<kStorageCall>(
          "claim_pending_outbound",
          "claim_pending_outbound($self, batch_size, claim_duration_seconds, claimed_by)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Atomic claim of up to `batch_size` pending rows.\n"
          "Returns a list of dicts (one per claimed row).",
          params(int_arg<std::int64_t>("batch_size"), int_arg<std::int64_t>("claim_duration_seconds"),
                 str_arg("claimed_by")),
          [](engine::Engine& e, std::int64_t batch_size, std::int64_t duration,
             std::string_view claimed_by) -> PyResult<ffi::RecordList<OutboundRow>> {
            // The store refuses a negative batch_size but lets 0 through. It adds the duration to
            // its single clock reading to get the lease's end, and refuses an end after the year
            // 9999: 300000000000 seconds, about 9,500 years, fails this way before a session is
            // opened.
            return row_list(
                queue(e, [&](auto& q) { return q.claim_pending_outbound({batch_size, duration, claimed_by}); }));
          }),
      engine_method<kStorageCall>(
          "mark_transport_delivered",
          "mark_transport_delivered($self, queue_id, transport)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Transport reports a successful delivery. The row goes to\n"
          "`delivered` when no ACK is required, else to `awaiting_ack`.",
          params(str_arg("queue_id"), str_arg("transport")),
          [](engine::Engine& e, std::string_view queue_id, std::string_view transport) -> Result<void, errors::OutboundError> {
            // A report that changes no row is an error here, whether the id is unknown or the row
            // is not in `sending`.
            return queue(e, [&](auto& q) { return q.mark_transport_delivered(queue_id, transport); });
          }),
      engine_method<kStorageCall>(
          "mark_transport_failed",
          "mark_transport_failed($self, queue_id, error_class, error_detail, transport, "
          "next_attempt_after_rfc3339)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Transport reports a failed attempt. Returns\n"
          "{\"outcome\": \"retrying\", \"attempt\": n} or {\"outcome\": \"abandoned\", \"attempt\": None}.",
          params(str_arg("queue_id"), str_arg("error_class"), str_arg("error_detail"), str_arg("transport"),
                 str_arg("next_attempt_after_rfc3339")),
          [](engine::Engine& e, std::string_view queue_id, std::string_view error_class, std::string_view detail,
             std::string_view transport, std::string_view next_text) -> PyResult<PyValue> {
            // The next attempt's time must parse even when the row ends up abandoned, since that
            // is decided later, inside the store's transaction; the abandon statement does not use
            // it.
            auto next = instant("next_attempt_after_rfc3339", next_text);
            if (!next) return fail(std::move(next.error()));
            auto r = queue(
                e, [&](auto& q) { return q.mark_transport_failed({queue_id, error_class, detail, transport, *next}); });
            if (!r) return fail(outbound_error_to_pyerr(std::move(r.error())));
            PyValue d = PyValue::dict();
            d.set("outcome", PyValue::str(r->abandoned ? "abandoned" : "retrying"));
            // The store fills attempt with 0 for an abandoned row, which is no real count, so None
            // is given in its place. For a retry it is the attempt_count read by the lookup before
            // the update: a row read with 2 answers {"outcome": "retrying", "attempt": 2}.
            d.set("attempt", r->abandoned ? PyValue::none() : PyValue::integer(r->attempt));
            return d;
          }),
      engine_method<kStorageCall>(
          "mark_replay_resolved",
          "mark_replay_resolved($self, queue_id)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Treat a previously-sent row as delivered (the\n"
          "receiver replied `replay_detected`; the original send already\n"
          "landed before the ACK could arrive).",
          params(str_arg("queue_id")), [](engine::Engine& e, std::string_view queue_id) -> Result<void, errors::OutboundError> {
            // The store drops the count of changed rows, so an unknown id succeeds silently,
            // unlike in `mark_transport_delivered`.
            return queue(e, [&](auto& q) { return q.mark_replay_resolved(queue_id); });
          }),
      engine_method<kStorageCall>(
          "match_ack_to_outbound",
          "match_ack_to_outbound($self, in_reply_to_sha256, destination_key_id=None)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Look up an `awaiting_ack` row by the receiver's\n"
          "`in_reply_to` hash. Returns the row dict or `None`.\n\n"
          "Pass `destination_key_id` (the ACK's signer) to match only rows sent to that peer: one body\n"
          "sent to several peers is then finished only by its own peer's ACK. The host verifies the\n"
          "ACK's signature, and that its signer is the row's destination, before `mark_ack_received`.",
          params(bytes_arg("in_reply_to_sha256"), opt_key_id_arg("destination_key_id")),
          [](engine::Engine& e, BytesView sha,
             std::optional<std::string_view> destination) -> PyResult<ffi::OptionalRecord<OutboundRow>> {
            auto d = digest("in_reply_to_sha256", sha);
            if (!d) return fail(std::move(d.error()));
            // Without a destination the store runs a different statement that is given the digest
            // alone.
            return optional_row(queue(e, [&](auto& q) { return q.match_ack_to_outbound({*d, destination}); }));
          }),
      engine_method<kStorageCall>(
          "mark_ack_received",
          "mark_ack_received($self, queue_id, ack_envelope_bytes)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Record the receiver's ACK envelope on an `awaiting_ack` row,\n"
          "which becomes `delivered`.",
          params(str_arg("queue_id"), bytes_arg("ack_envelope_bytes")),
          [](engine::Engine& e, std::string_view queue_id, BytesView ack) -> Result<void, errors::OutboundError> {
            // No check of the envelope is made here or in the store's shared body, so the caller
            // must have verified it already. A row not in `awaiting_ack` gives an error, which is
            // also what a second ACK for a delivered row meets.
            return queue(e, [&](auto& q) { return q.mark_ack_received(queue_id, ack); });
          }),
      engine_method<kStorageCall>(
          "sweep_ack_timeouts",
          "sweep_ack_timeouts($self)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Sweep ACK timeouts. Returns the count of rows\n"
          "touched (retried or abandoned).",
          params(), [](engine::Engine& e) -> Result<std::int64_t, errors::OutboundError> {
            // The store reads the clock once and hands that instant to the dialect's sweep.
            return queue(e, [&](auto& q) { return q.sweep_ack_timeouts(); });
          }),
      engine_method<kStorageCall>(
          "sweep_ttl_expired", "sweep_ttl_expired($self)\n--\n\nv0.4.0 \xE2\x80\x94 Sweep TTL-expired rows.", params(),
          [](engine::Engine& e) -> Result<std::int64_t, errors::OutboundError> {
            // The answer is the count the dialect's sweep reports.
            return queue(e, [&](auto& q) { return q.sweep_ttl_expired(); });
          }),
      engine_method<kStorageCall>(
          "sweep_expired_claims",
          "sweep_expired_claims($self)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Sweep expired claims (revert sending \xE2\x86\x92 pending for\n"
          "rows whose claimed_until elapsed).",
          params(), [](engine::Engine& e) -> Result<std::int64_t, errors::OutboundError> {
            // Unlike the other two sweeps this is one statement in autocommit, the same path for
            // both dialects, and the answer is the number of rows it changed.
            return queue(e, [&](auto& q) { return q.sweep_expired_claims(); });
          }),
      engine_method<kStorageCall>(
          "outbound_status",
          "outbound_status($self, queue_id)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Look up a row by `queue_id`. Returns the row dict or `None`.",
          params(str_arg("queue_id")),
          [](engine::Engine& e, std::string_view queue_id) -> PyResult<ffi::OptionalRecord<OutboundRow>> {
            // An id that can name no row, such as "abc" on PostgreSQL, answers None without a
            // statement being run.
            return optional_row(queue(e, [&](auto& q) { return q.outbound_status(queue_id); }));
          }),
      engine_method<kStorageCall>(
          "list_outbound",
          "list_outbound($self, limit=100, status=None, destination_key_id=None, sender_key_id=None, "
          "message_type=None, enqueued_after_rfc3339=None)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 List outbound rows with optional filters, oldest first.\n"
          "Returns a list of dicts. All filter parameters are optional and combine with AND.",
          params(int_arg<std::int64_t>("limit", 100), opt_str_arg("status"), opt_key_id_arg("destination_key_id"),
                 opt_key_id_arg("sender_key_id"), opt_str_arg("message_type"), opt_str_arg("enqueued_after_rfc3339")),
          [](engine::Engine& e, std::int64_t limit, std::optional<std::string_view> status,
             std::optional<std::string_view> destination, std::optional<std::string_view> sender,
             std::optional<std::string_view> message_type,
             std::optional<std::string_view> after_text) -> PyResult<ffi::RecordList<OutboundRow>> {
            // Filled by position; the two nullopt members are the status and the enqueue time,
            // which must be parsed first and are set below if given. A member left empty means no
            // filter on that column.
            outbound::ListFilter f{limit, std::nullopt, destination, sender, message_type, std::nullopt};
            if (status) {
              // The parser answers nullopt for an unknown word. Without the check below, a
              // misspelt status would look like no filter at all and list rows of every status.
              f.status = outbound::parse_outbound_status(*status);
              if (!f.status) return fail(value_error(fmt::fill("unknown status: {}", *status)));
            }
            if (after_text) {
              auto after = instant("enqueued_after_rfc3339", *after_text);
              if (!after) return fail(std::move(after.error()));
              f.enqueued_after = *after;
            }
            // A negative limit is refused by the store, so it is raised as an outbound error,
            // while a bad status or time above is a ValueError.
            return row_list(queue(e, [&](auto& q) { return q.list_outbound(f); }));
          }),
      engine_method<kStorageCall>(
          "cancel_outbound",
          "cancel_outbound($self, queue_id)\n--\n\nv0.4.0 \xE2\x80\x94 Operator-driven cancellation. Idempotent.",
          params(str_arg("queue_id")), [](engine::Engine& e, std::string_view queue_id) -> Result<void, errors::OutboundError> {
            // The changed-row count is ignored, so cancelling an unknown id, or the same row
            // twice, is no error.
            return queue(e, [&](auto& q) { return q.cancel_outbound(queue_id); });
          }),
      engine_method<kStorageCall>(
          "replay_abandoned",
          "replay_abandoned($self, queue_id)\n--\n\n"
          "v0.4.0 \xE2\x80\x94 Operator-driven replay. Resets attempt_count=0 and\n"
          "requeues an abandoned row.",
          params(str_arg("queue_id")), [](engine::Engine& e, std::string_view queue_id) -> Result<void, errors::OutboundError> {
            // Here a call that changes nothing is an error: the row must exist and be in
            // `abandoned`.
            return queue(e, [&](auto& q) { return q.replay_abandoned(queue_id); });
          }),
  };
  return k;
}

// Hands over the function and not its table, which is built when the function is first called.
const EngineMethodTables kRegistered{"outbound", "outbound queue", outbound_methods};

// What the reference says beside the queue's methods (ffi/json_shapes.hpp): the keys of a row's
// dict, written from the row's own member table, and the two forms of a queue id.
namespace {
// In the SQLite example the part after the dash, 1ef1, is process id 7921. The text is shared: the
// listing's note ends with it and the enqueue note points there.
constexpr std::string_view kQueueIdForms =
    "A `queue_id` is a UUID on PostgreSQL and, on SQLite, the enqueue's clock in nanoseconds and the process id, "
    "both in lower-case hexadecimal, joined by \"-\" (\"18f5addbe8319d82-1ef1\"): keep it as an opaque text.";

// Taking the names from the row's member table keeps the note in step with the dict when a member
// is added or renamed. The null pointer serves to select OutboundRow's overload; there is no row
// behind it.
std::string row_keys_note() {
  std::string keys;
  for (const auto& field : outbound::record_fields(static_cast<const OutboundRow*>(nullptr)))
    keys += fmt::concat(keys.empty() ? "" : ", ", '`', field.name, '`');
  return fmt::concat("Each row is a dict with the keys ", keys,
                     ", as `claim_pending_outbound`, `match_ack_to_outbound` and `outbound_status` give it too. "
                     "`envelope_bytes`, `body_sha256` and `ack_envelope_bytes` are `bytes`, the times RFC 3339 texts, "
                     "and a member with no value yet is None. ",
                     kQueueIdForms);
}

// check_enqueue looks at the key ids just for U+0000 and length, so an id missing from the
// directory is found out by the database, when the insert runs.
constexpr std::string_view kEnqueueNote =
    "Answers the new row's `queue_id` (its two forms are under `list_outbound`). "
    "`sender_key_id` and `destination_key_id` must be key ids the federation key directory holds (as "
    "`add_peer_record_json` or `put_public_key` store them): another is refused by the queue's foreign key "
    "with `RuntimeError(\"outbound_backend\")`, the token an outage raises too, and the WARNING record "
    "\"outbound error\" names the failed constraint.";

// Notes are tied to methods by name, so renaming an entry in the table above means changing it
// here as well.
void outbound_shapes(MethodShapes& s) {
  s.notes("list_outbound", row_keys_note()).notes("enqueue_outbound", kEnqueueNote);
}
}  // namespace
const EngineShapeTables kShapes{"outbound", outbound_shapes};

}  // namespace quarn::ffi
