// The features column on PostgreSQL: the jsonb extracted_features, which the server re-renders
// (1E2 comes back as 100), and beside it extracted_features_text, the text exactly as written.
// Both are written from one parameter; a read takes the text, or the jsonb's rendering for rows
// written before the text column existed.
#include <string>

#include "features/bodies.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::features {
namespace {

namespace pg = store::pg;

constexpr std::string_view kSqlRead =
    "SELECT COALESCE(extracted_features_text, extracted_features::text) FROM quarnvorn.trace_events "
    "WHERE trace_id = $1 AND thought_id = $2 AND extracted_features IS NOT NULL ORDER BY event_id LIMIT 1";

// A write takes the row locks of the pair in event_id order before it changes any row. The UPDATE
// alone locks rows in the order its scan meets them, and that order moves as updates put new row
// versions elsewhere in the heap: two writers of one pair would then each hold a row the other waits
// for ("deadlock detected"). In one order, the second writer waits for the first row and holds none.
// The join is on the primary key, so each locked row is updated through it.
#define QUARN_LOCK_PAIR_IN_ORDER                                                                   \
  "WITH locked AS (SELECT event_id, ts FROM quarnvorn.trace_events WHERE trace_id = $2 AND thought_id = $3 " \
  "ORDER BY event_id FOR UPDATE) "
#define QUARN_LOCKED_ROWS " FROM locked WHERE te.event_id = locked.event_id AND te.ts = locked.ts"

// The cast through text types the parameter as text, so the text column gets the bytes sent.
constexpr std::string_view kSqlWrite = QUARN_LOCK_PAIR_IN_ORDER
    "UPDATE quarnvorn.trace_events AS te SET extracted_features = $1::text::jsonb, extracted_features_text = $1"
    QUARN_LOCKED_ROWS;

constexpr std::string_view kSqlReadClassifications =
    "SELECT classifications FROM quarnvorn.trace_events WHERE trace_id = $1 AND thought_id = $2 "
    "AND classifications IS NOT NULL ORDER BY event_id LIMIT 1";
constexpr std::string_view kSqlWriteClassifications = QUARN_LOCK_PAIR_IN_ORDER
    "UPDATE quarnvorn.trace_events AS te SET classifications = $1::text::jsonb" QUARN_LOCKED_ROWS;

#undef QUARN_LOCK_PAIR_IN_ORDER
#undef QUARN_LOCKED_ROWS

using Session = pg::PgSession<std::string>;

// Sets the column of every row of the pair to `text`.
Result<void, std::string> set_text(pg::PostgresBackend& b, std::string_view op, std::string_view sql,
                                   std::string_view text, std::string_view trace_id, std::string_view thought_id) {
  auto session = Session::checkout_with_retry(b);
  if (!session) return fail(std::move(session.error()));
  auto changed = session->exec(op, sql, text, trace_id, thought_id);
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

}  // namespace

using Postgres = FeatureSql<engine::PostgresDialect>;

template <>
Result<std::optional<std::string>, std::string> Postgres::read(Backend& b, std::string_view trace_id,
                                                               std::string_view thought_id) {
  auto session = Session::checkout_with_retry(b);
  if (!session) return fail(std::move(session.error()));
  return session->one(
      "read_features", kSqlRead,
      [](const pg::PgRow& row) -> Result<std::string, std::string> {
        auto text = row.text(0);
        if (!text) return fail("decode column extracted_features: " + text.error().display);
        return std::move(*text);
      },
      trace_id, thought_id);
}

template <>
Result<pipeline::Features, std::string> Postgres::decode(std::string_view text) {
  // Read as the stored JSON value it is, so that a damaged text copy fails as the jsonb would.
  auto value = json::parse(text);
  if (!value) return fail("extracted_features JSONB decode: " + value.error().reason);
  auto record = pipeline::features_from_value(*value);
  if (!record) return fail("extracted_features JSONB decode: " + record.error().message());
  return std::move(*record);
}

template <>
Result<void, std::string> Postgres::write(Backend& b, std::string_view trace_id, std::string_view thought_id,
                                          const pipeline::Features& features) {
  // The same text ingest stores for a record: the value form, members in bytewise order.
  auto value = pipeline::features_to_value(features);
  if (!value) return fail("write_features encode: " + value.error());
  std::string text;
  json::write_value(text, *value);
  return set_text(b, "write_features", kSqlWrite, text, trace_id, thought_id);
}

template <>
Result<std::optional<std::string>, std::string> Postgres::read_classifications(Backend& b, std::string_view trace_id,
                                                                               std::string_view thought_id) {
  auto session = Session::checkout_with_retry(b);
  if (!session) return fail(std::move(session.error()));
  return session->one(
      "read_classifications", kSqlReadClassifications,
      [](const pg::PgRow& row) -> Result<std::string, std::string> {
        auto value = row.json(0);
        if (!value) return fail(value.error().display);
        return std::move(value->text);
      },
      trace_id, thought_id);
}

template <>
Result<Classifications, std::string> Postgres::decode_classifications(std::string_view text) {
  // The server's rendering of the stored document, read as the value it is.
  auto value = json::parse(text);
  if (!value) return fail("classifications JSONB decode: " + value.error().reason);
  auto doc = classifications_from_value(*value);
  if (!doc) return fail("classifications JSONB decode: " + doc.error().message());
  return std::move(*doc);
}

template <>
Result<void, std::string> Postgres::write_classifications(Backend& b, std::string_view trace_id,
                                                          std::string_view thought_id, std::string_view text) {
  return set_text(b, "write_classifications", kSqlWriteClassifications, text, trace_id, thought_id);
}

template class Store<engine::PostgresDialect>;

}  // namespace quarn::features
