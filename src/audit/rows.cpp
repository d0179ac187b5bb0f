// Audit log row decoders. The SQLite one reads the payload first (text, then JSON) and converts
// recorded_at only after the hashes, so a row with several faults reports the one these steps meet
// first.
#include "audit/rows.hpp"

#include "audit/time.hpp"
#include "json/reader.hpp"
#include "util/fmt.hpp"

namespace quarn::audit {
namespace {

// Client errors come in two shapes: display as a data member or as a function. The requires test
// holds for the data member alone, since naming a member function without calling it is not a
// valid expression, so the other branch makes the call.
template <class E>
AuditError decode_error(std::string_view column, const E& e) {
  if constexpr (requires { e.display; }) {
    return AuditError::backend(fmt::fill("decode {}: {}", column, e.display));
  } else {
    return AuditError::backend(fmt::fill("decode {}: {}", column, e.display()));
  }
}

}  // namespace

Result<AuditEntry, AuditError> sqlite_row_to_audit_entry(store::SqliteRow& row) {
  // Columns are found by name, so the select may list them in any order but has to include each
  // one read below.
  auto col = [&](std::string_view name) { return row.column_named(name); };
  AuditEntry e;
  auto payload_col = col("payload");
  if (!payload_col) return fail(decode_error("payload", payload_col.error()));
  auto payload_text = row.text(*payload_col);
  if (!payload_text) return fail(decode_error("payload", payload_text.error()));
  auto payload = json::parse(*payload_text);
  if (!payload) return fail(AuditError::backend("payload JSON decode: " + payload.error().message()));
  e.payload = std::move(*payload);
  auto rec_col = col("recorded_at");
  if (!rec_col) return fail(decode_error("recorded_at", rec_col.error()));
  // The text is fetched here but parsed near the end. A missing or unreadable column is therefore
  // reported before the remaining fields, a malformed date after the hashes.
  auto recorded = row.text(*rec_col);
  if (!recorded) return fail(decode_error("recorded_at", recorded.error()));

// The label is separate from the column name so that the error text can differ from it, and the
// braces let c and v be reused. The return leaves the whole decoder.
#define QUARN_TEXT(field, name, label)                   \
  {                                                      \
    auto c = col(name);                                  \
    if (!c) return fail(decode_error(label, c.error())); \
    auto v = row.text(*c);                               \
    if (!v) return fail(decode_error(label, v.error())); \
    e.field = std::move(*v);                             \
  }
  QUARN_TEXT(entry_id, "entry_id", "entry_id");
  {
    auto c = col("sequence_number");
    // Errors for this column are labelled "seq", not "sequence_number", in both decoders.
    if (!c) return fail(decode_error("seq", c.error()));
    auto v = row.i64(*c);
    if (!v) return fail(decode_error("seq", v.error()));
    e.sequence_number = *v;
  }
  QUARN_TEXT(tenant_id, "tenant_id", "tenant_id");
  QUARN_TEXT(actor_id, "actor_id", "actor_id");
  QUARN_TEXT(action_type, "action_type", "action_type");
  QUARN_TEXT(subject_kind, "subject_kind", "subject_kind");
  QUARN_TEXT(subject_id, "subject_id", "subject_id");
  // Pointers to the two hash fields let one body fill both. prev_hash comes first, so it is the
  // one reported when both are bad.
  for (auto [field, name] : {std::pair{&e.prev_hash, "prev_hash"}, std::pair{&e.entry_hash, "entry_hash"}}) {
    auto c = col(name);
    if (!c) return fail(decode_error(name, c.error()));
    auto v = row.blob(*c);
    if (!v) return fail(decode_error(name, v.error()));
    field->bytes = std::move(*v);
  }
  // The parser's message is passed on as it is, without the "decode recorded_at" prefix that the
  // column errors above have.
  auto at = parse_db_datetime_exact(*recorded);
  if (!at) return fail(AuditError::backend(std::move(at.error())));
  e.recorded_at = *at;
  QUARN_TEXT(signature, "signature", "signature");
#undef QUARN_TEXT
  return e;
}

Result<AuditEntry, AuditError> pg_row_to_audit_entry(const store::pg::PgRow& row) {
  AuditEntry e;
  // The column is a uuid here and text on SQLite; converting it to text gives the entry the same
  // kind of id from both.
  auto id = row.get<store::pg::Uuid>("entry_id");
  if (!id) return fail(decode_error("entry_id", id.error()));
  e.entry_id = id->to_string();
  auto seq = row.i64("sequence_number");
  if (!seq) return fail(decode_error("seq", seq.error()));
  e.sequence_number = *seq;
#define QUARN_TEXT(field, name)                         \
  {                                                     \
    auto v = row.text(name);                            \
    if (!v) return fail(decode_error(name, v.error())); \
    e.field = std::move(*v);                            \
  }
  QUARN_TEXT(tenant_id, "tenant_id");
  QUARN_TEXT(actor_id, "actor_id");
  QUARN_TEXT(action_type, "action_type");
  QUARN_TEXT(subject_kind, "subject_kind");
  QUARN_TEXT(subject_id, "subject_id");
  // The exact text when the row has it; rows stored before that column only have the jsonb form.
  std::string payload_text;
  // A negative index means the query did not select the column. That case and a NULL value both
  // leave payload_text empty and lead to the jsonb column below.
  if (row.column_index("payload_text") >= 0) {
    auto text = row.opt_text("payload_text");
    if (!text) return fail(decode_error("payload_text", text.error()));
    if (*text) payload_text = std::move(**text);
  }
  // Empty can stand for "no exact text" because an empty string is not valid JSON. The jsonb form
  // is second choice since PostgreSQL does not keep whitespace, key order or duplicate keys in it.
  if (payload_text.empty()) {
    auto payload = row.json("payload");
    if (!payload) return fail(decode_error("payload", payload.error()));
    payload_text = std::move(payload->text);
  }
  // Both sources meet in this one parse, so malformed exact text fails the row and does not fall
  // back to jsonb.
  auto value = json::parse(payload_text);
  if (!value) return fail(AuditError::backend("decode payload: " + value.error().message()));
  e.payload = std::move(*value);
  for (auto [field, name] : {std::pair{&e.prev_hash, "prev_hash"}, std::pair{&e.entry_hash, "entry_hash"}}) {
    auto v = row.bytes(name);
    if (!v) return fail(decode_error(name, v.error()));
    field->bytes = std::move(*v);
  }
  // The client delivers a decoded timestamp, so no date text is parsed here, unlike in the SQLite
  // decoder.
  auto at = row.timestamp("recorded_at");
  if (!at) return fail(decode_error("recorded_at", at.error()));
  e.recorded_at = json::Timestamp::from_sys_micros(*at);
  QUARN_TEXT(signature, "signature");
#undef QUARN_TEXT
  return e;
}

}  // namespace quarn::audit
