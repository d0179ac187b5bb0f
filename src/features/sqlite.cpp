// The features column on SQLite: a TEXT column holding the record's compact text.
#include <sqlite3.h>

#include <string>

#include "features/dialect.hpp"
#include "store/sqlite/backend.hpp"
#include "store/sqlite/connection.hpp"

namespace quarn::features {
namespace {

constexpr std::string_view kSqlRead =
    "SELECT extracted_features FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 "
    "AND extracted_features IS NOT NULL LIMIT 1";
constexpr std::string_view kSqlWrite =
    "UPDATE trace_events SET extracted_features = ?1 WHERE trace_id = ?2 AND thought_id = ?3";

constexpr std::string_view kSqlReadClassifications =
    "SELECT classifications FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 "
    "AND classifications IS NOT NULL ORDER BY event_id LIMIT 1";
constexpr std::string_view kSqlWriteClassifications =
    "UPDATE trace_events SET classifications = ?1 WHERE trace_id = ?2 AND thought_id = ?3";

std::string failure(std::string_view step, const store::SqliteError& e) {
  return std::string(step) + ": " + e.display();
}

}  // namespace

using Sqlite = FeatureSql<engine::SqliteDialect>;

template <>
Result<std::optional<std::string>, std::string> Sqlite::read(Backend& b, std::string_view trace_id,
                                                             std::string_view thought_id) {
  auto lease = b.lock();
  if (!lease) return fail(failure("read_features", lease.error()));
  auto st = lease->prepare(kSqlRead);
  if (!st) return fail(failure("read_features", st.error()));
  if (auto bound = st->bind_all(trace_id, thought_id); !bound) return fail(failure("read_features", bound.error()));
  auto more = st->step();
  if (!more) return fail(failure("read_features", more.error()));
  if (!*more) return std::optional<std::string>{};
  // A value of another storage class is no stored record: reading it as text would hide that.
  if (st->column_type(0) != SQLITE_TEXT) return fail(std::string("read_features: extracted_features is not text"));
  auto text = st->text(0);
  if (!text) return fail(failure("read_features", text.error()));
  return std::optional<std::string>(std::move(*text));
}

template <>
Result<pipeline::Features, std::string> Sqlite::decode(std::string_view text) {
  auto record = pipeline::features_from_json(text);
  if (!record) return fail("extracted_features TEXT decode: " + record.error().message());
  return std::move(*record);
}

template <>
Result<void, std::string> Sqlite::write(Backend& b, std::string_view trace_id, std::string_view thought_id,
                                        const pipeline::Features& features) {
  const std::string text = pipeline::features_to_json(features);
  auto lease = b.lock();
  if (!lease) return fail(failure("write_features", lease.error()));
  auto st = lease->prepare(kSqlWrite);
  if (!st) return fail(failure("write_features", st.error()));
  if (auto bound = st->bind_all(std::string_view(text), trace_id, thought_id); !bound) {
    return fail(failure("write_features", bound.error()));
  }
  if (auto ran = st->run(); !ran) return fail(failure("write_features", ran.error()));
  return {};
}

template <>
Result<std::optional<std::string>, std::string> Sqlite::read_classifications(Backend& b, std::string_view trace_id,
                                                                             std::string_view thought_id) {
  constexpr std::string_view kOp = "read_classifications";
  auto lease = b.lock();
  if (!lease) return fail(failure(kOp, lease.error()));
  auto st = lease->prepare(kSqlReadClassifications);
  if (!st) return fail(failure(kOp, st.error()));
  if (auto bound = st->bind_all(trace_id, thought_id); !bound) return fail(failure(kOp, bound.error()));
  auto more = st->step();
  if (!more) return fail(failure(kOp, more.error()));
  if (!*more) return std::optional<std::string>{};
  if (st->column_type(0) != SQLITE_TEXT) return fail(std::string("read_classifications: classifications is not text"));
  auto text = st->text(0);
  if (!text) return fail(failure(kOp, text.error()));
  return std::optional<std::string>(std::move(*text));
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
  constexpr std::string_view kOp = "write_classifications";
  auto lease = b.lock();
  if (!lease) return fail(failure(kOp, lease.error()));
  auto st = lease->prepare(kSqlWriteClassifications);
  if (!st) return fail(failure(kOp, st.error()));
  if (auto bound = st->bind_all(text, trace_id, thought_id); !bound) return fail(failure(kOp, bound.error()));
  if (auto ran = st->run(); !ran) return fail(failure(kOp, ran.error()));
  return {};
}

}  // namespace quarn::features
