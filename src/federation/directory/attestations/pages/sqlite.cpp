// SQLite body of the scoped attestation page. Every value is bound; the statement text depends
// only on which filter members are present. It is prepared for each page and finalised after it,
// not kept in the connection's statement cache, so a failure to prepare it is reported as such.
//
// Times are bound in the stored form (RFC 3339, UTC, "+00:00", fraction digits only as needed),
// the only form the attestation writers store: in it, text order is time order, so the stored
// texts compare as the instants they name.
#include "federation/directory/attestations/pages/pages.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/backend.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::federation::attestation_pages {

namespace {

using errors::ReadError;
using store::SqlValue;

constexpr std::string_view kSelect =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at FROM federation_attestations WHERE ";

class Where {
 public:
  // Appends a value and answers its placeholder ("?n").
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "?" + std::to_string(n)
  std::string bind(SqlValue v) {
    params.push_back(std::move(v));
    return "?" + std::to_string(params.size());
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
  void add(std::string condition) {
    if (!sql.empty()) sql += " AND ";
    sql += condition;
  }

  std::string sql;
  std::vector<SqlValue> params;
};

ReadError failure(std::string_view operation, std::string_view step, const store::SqliteError& e) {
  return ReadError::backend(std::string(operation) + " " + std::string(step) + ": " + e.message);
}

// The page's statement text and its values: the text depends only on which filter members are
// present. The cursor's version is checked here, after every other argument is bound.
Result<Where, ReadError> page_statement(const AttestationFilter& f, const std::optional<AttestationCursor>& cursor,
                                        std::int64_t limit, const std::optional<CallerScope>& scope) {
  Where w;
  if (f.attesting_key_id) w.add("attesting_key_id = " + w.bind(*f.attesting_key_id));
  if (f.attested_key_id) w.add("attested_key_id = " + w.bind(*f.attested_key_id));
  if (f.attestation_type) w.add("attestation_type = " + w.bind(*f.attestation_type));
  if (f.pqc_completed) w.add(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (!f.dimension_prefixes.empty()) {
    // A literal, case-sensitive prefix of a string dimension, as on PostgreSQL; SQLite's LIKE
    // would ignore the case of ASCII letters.
    // The prefixes are one JSON array, read through json_each: the same statement for any number
    // of them, never past SQLite's limits on parameters or expression depth.
    std::string prefixes = "[";
    for (const std::string& prefix : f.dimension_prefixes) {
      if (prefixes.size() > 1) prefixes += ',';
      json::write_string(prefixes, prefix);
    }
    prefixes += ']';
    w.add("(json_type(attestation_envelope, '$.dimension') = 'text' AND EXISTS (SELECT 1 FROM json_each(" +
          w.bind(std::move(prefixes)) + ") AS prefix WHERE substr(json_extract(attestation_envelope, '$.dimension'), "
          "1, length(prefix.value)) = prefix.value))");
  }
  if (f.valid_at) {
    const std::string p = w.bind(sqlite_text::sqlite_time(*f.valid_at));
    w.add("(asserted_at <= " + p + " AND (expires_at IS NULL OR expires_at > " + p + "))");
  }
  if (f.confidence_floor) w.add("(weight IS NOT NULL AND weight >= " + w.bind(*f.confidence_floor) + ")");
  if (f.subject_key_id) {
    w.add("EXISTS (SELECT 1 FROM json_each(subject_key_ids) WHERE type = 'text' AND value = " +
          w.bind(*f.subject_key_id) + ")");
  }
  ScopeCondition sc = bind_read_scope_sqlite(scope, "attested_key_id", w.params.size());
  w.add(std::move(sc.sql));
  for (auto& p : sc.params) w.params.emplace_back(std::get<std::string>(std::move(p)));
  if (cursor) {
    if (cursor->version != kAttestationCursorVersion) return fail(unsupported_version(cursor->version, false));
    const std::string a = w.bind(sqlite_text::sqlite_time(cursor->last_asserted_at));
    const std::string b = w.bind(cursor_id_text(cursor->last_attestation_id));
    w.add("(asserted_at, attestation_id) < (" + a + ", " + b + ")");
  }
  std::string sql(kSelect);
  sql += w.sql;
  sql += " ORDER BY asserted_at DESC, attestation_id DESC LIMIT ";
  sql += w.bind(limit);
  w.sql = std::move(sql);
  return w;
}

// Runs the page's statement under the connection lock and hands each row to `each`. A failure
// names the page's step: "<operation> prepare: ..." for the lock and the statement's preparation,
// "<operation> query: ..." for binding its values, "<operation> row: ..." for its rows.
template <class Each>
Result<void, ReadError> run_page(store::SqliteBackend& backend, std::string_view operation, const AttestationFilter& f,
                                 const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                                 const std::optional<CallerScope>& scope, Each&& each) {
  auto statement = page_statement(f, cursor, limit, scope);
  if (!statement) return fail(std::move(statement.error()));
  const std::string prepare = std::string(operation) + " prepare";
  const std::string query = std::string(operation) + " query";
  const std::string row = std::string(operation) + " row";
  auto session = store::SqliteSession<ReadError>::lock(backend, prepare);
  if (!session) return fail(std::move(session.error()));
  return session->each(store::StepNames(prepare, query, row, true), statement->sql, each, statement->params);
}

}  // namespace

Result<std::vector<Attestation>, ReadError> page(store::SqliteBackend& backend, std::string_view operation,
                                                 const AttestationFilter& f,
                                                 const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                                                 const std::optional<CallerScope>& scope) {
  std::vector<Attestation> out;
  auto ran = run_page(backend, operation, f, cursor, limit, scope,
                      [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
                        auto record = rows::sqlite_row_to_attestation(row);
                        if (!record) return fail(std::move(record.error()));
                        out.push_back(std::move(*record));
                        return {};
                      });
  if (!ran) return fail(std::move(ran.error()));
  return out;
}

Result<void, ReadError> page_json(store::SqliteBackend& backend, std::string_view operation, const AttestationFilter& f,
                                  const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                                  const std::optional<CallerScope>& scope, AttestationJsonRows& page) {
  rows::SqlitePageKey last;
  auto ran = run_page(
      backend, operation, f, cursor, limit, scope, [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
        if (page.count > 0) page.items.push_back(',');
        if (auto ok = rows::sqlite_append_attestation_json(row, page.items); !ok) return ok;
        if (auto ok = last.keep(row); !ok) return ok;
        if (++page.count == 1) page.reserve_for(static_cast<std::size_t>(limit));
        return {};
      });
  if (!ran) return fail(std::move(ran.error()));
  if (!last.empty()) {
    auto time = last.asserted_at();
    if (!time) return fail(failure(operation, "row", time.error()));
    page.last_asserted_at = *time;
    page.last_attestation_id = std::move(last.attestation_id());
  }
  return {};
}

}  // namespace quarn::federation::attestation_pages
