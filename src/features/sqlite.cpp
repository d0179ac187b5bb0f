// The features column on SQLite: a TEXT column holding the record's compact text.
#include <sqlite3.h>

#include <string>

#include "features/bodies.hpp"
#include "store/sqlite/backend.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::features {
namespace {

// One pair can span several rows, so the order and the limit make the answer definite: with
// event_id 4 unset and 7 and 9 set, row 7 answers. The IS NOT NULL test must stay in the query, or
// row 4 would be picked and hide the record in row 7.
constexpr std::string_view kSqlRead =
    "SELECT extracted_features FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 "
    "AND extracted_features IS NOT NULL ORDER BY event_id LIMIT 1";
// The text is ?1 and the pair is ?2 and ?3, unlike the read, where the pair comes first. set_text
// binds in this order, so the two must change together.
constexpr std::string_view kSqlWrite =
    "UPDATE trace_events SET extracted_features = ?1 WHERE trace_id = ?2 AND thought_id = ?3";

constexpr std::string_view kSqlReadClassifications =
    "SELECT classifications FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 "
    "AND classifications IS NOT NULL ORDER BY event_id LIMIT 1";
constexpr std::string_view kSqlWriteClassifications =
    "UPDATE trace_events SET classifications = ?1 WHERE trace_id = ?2 AND thought_id = ?3";

using Session = store::SqliteSession<std::string>;

// The column's stored text, for a session's one(). A value of another storage class is no stored
// record: reading it as text would hide that.
Result<std::optional<std::string>, std::string> stored_text(store::SqliteBackend& b, std::string_view op,
                                                            std::string_view sql, std::string_view column,
                                                            std::string_view trace_id, std::string_view thought_id) {
  auto session = Session::lock(b, op);
  if (!session) return fail(std::move(session.error()));
  return session->one(
      store::StepNames::same(op), sql,
      [&](const store::SqliteRow& row) -> Result<std::string, std::string> {
        // SQLite types each value, not the column: a BLOB put into a TEXT column stays a BLOB. The
        // type is asked before the text is read because a read as text may convert the value.
        if (row.column_type(0) != SQLITE_TEXT)
          return fail(std::string(op) + ": " + std::string(column) + " is not text");
        auto text = row.text(0);
        if (!text) return fail(session->failure(op, text.error()));
        return std::move(*text);
      },
      trace_id, thought_id);
}

// Sets the column of every row of the pair to `text`.
Result<void, std::string> set_text(store::SqliteBackend& b, std::string_view op, std::string_view sql,
                                   std::string_view text, std::string_view trace_id, std::string_view thought_id) {
  auto session = Session::lock(b, op);
  if (!session) return fail(std::move(session.error()));
  // The count of changed rows is looked at only for an error, so an update that matches no row
  // still succeeds.
  auto changed = session->exec(store::StepNames::same(op), sql, text, trace_id, thought_id);
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

}  // namespace

using Sqlite = FeatureSql<engine::SqliteDialect>;

template <>
Result<std::optional<std::string>, std::string> Sqlite::read(Backend& b, std::string_view trace_id,
                                                             std::string_view thought_id) {
  return stored_text(b, "read_features", kSqlRead, "extracted_features", trace_id, thought_id);
}

template <>
Result<pipeline::Features, std::string> Sqlite::decode(std::string_view text) {
  // Works on text already copied out of the row, so it needs neither the backend nor its lock. The
  // prefix tells a record that cannot be read from a failed query.
  auto record = pipeline::features_from_json(text);
  if (!record) return fail("extracted_features TEXT decode: " + record.error().message());
  return std::move(*record);
}

template <>
Result<void, std::string> Sqlite::write(Backend& b, std::string_view trace_id, std::string_view thought_id,
                                        const pipeline::Features& features) {
  const std::string text = pipeline::features_to_json(features);
  // The write goes to the whole pair, not just to the row that a read would pick, so a later read
  // finds this text whichever row has the lowest event_id.
  return set_text(b, "write_features", kSqlWrite, text, trace_id, thought_id);
}

template <>
Result<std::optional<std::string>, std::string> Sqlite::read_classifications(Backend& b, std::string_view trace_id,
                                                                             std::string_view thought_id) {
  // The column name is passed only for the wording of the type error; the query itself is fixed,
  // and no SQL is put together from arguments.
  return stored_text(b, "read_classifications", kSqlReadClassifications, "classifications", trace_id, thought_id);
}

template <>
Result<Classifications, std::string> Sqlite::decode_classifications(std::string_view text) {
  auto doc = parse_classifications(text);
  if (!doc) return fail("classifications TEXT decode: " + doc.error().message());
  return std::move(*doc);
}

template <>
Result<void, std::string> Sqlite::write_classifications(Backend& b, std::string_view trace_id,
                                                        std::string_view thought_id, std::string_view text) {
  return set_text(b, "write_classifications", kSqlWriteClassifications, text, trace_id, thought_id);
}

// The header declares this instantiation extern, so other units link against the one made here. It
// has to follow the specializations above: a member specialized after its first implicit
// instantiation is ill-formed.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::features
