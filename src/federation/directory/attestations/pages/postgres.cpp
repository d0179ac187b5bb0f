// PostgreSQL body of the scoped attestation page; the same conditions, in the same order, as
// sqlite.cpp. One pooled client, one statement (kept prepared per connection).
//
// Ids order by their lower-case text compared bytewise (COLLATE "C"), which is the uuid's own
// order; the ORDER BY and the cursor name that same expression, so the listing-order indexes
// (asserted_at, attestation_id::text COLLATE "C") serve both and a page reads one page of rows.
#include "federation/directory/attestations/pages/pages.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::federation::attestation_pages {

namespace {

namespace pg = store::pg;
using errors::ReadError;

constexpr std::string_view kSelect =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at "
    "FROM quarnvorn.federation_attestations WHERE ";

class Where {
 public:
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
  std::string bind(pg::PgParam v) {
    params.push_back(std::move(v));
    return "$" + std::to_string(params.size());
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
  void add(std::string condition) {
    if (!sql.empty()) sql += " AND ";
    sql += condition;
  }

  std::string sql;
  std::vector<pg::PgParam> params;
};

pg::Timestamp pg_time(const json::Timestamp& t) {
  return pg::Timestamp(std::chrono::microseconds(t.micros()));
}

// The page's rows: the pool checkout (one attempt, "pool: ..." when it fails) before the cursor's
// version is looked at, then the statement.
Result<pg::PgRows, ReadError> page_rows(store::pg::PostgresBackend& backend, std::string_view operation,
                                        const AttestationFilter& f, const std::optional<AttestationCursor>& cursor,
                                        std::int64_t limit, const std::optional<CallerScope>& scope) {
  auto session = store::pg::PgSession<ReadError>::checkout(backend);
  if (!session) return fail(std::move(session.error()));

  Where w;
  if (f.attesting_key_id) w.add("attesting_key_id = " + w.bind(pg::text(*f.attesting_key_id)));
  if (f.attested_key_id) w.add("attested_key_id = " + w.bind(pg::text(*f.attested_key_id)));
  if (f.attestation_type) w.add("attestation_type = " + w.bind(pg::text(*f.attestation_type)));
  if (f.pqc_completed) w.add(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (!f.dimension_prefixes.empty()) {
    // Backslash is LIKE's default escape character; each pattern escapes it, "%" and "_". The
    // patterns are one array parameter, so the statement is the same for any number of them.
    std::vector<std::string> patterns;
    patterns.reserve(f.dimension_prefixes.size());
    for (const std::string& prefix : f.dimension_prefixes) patterns.push_back(prefix_like_pattern(prefix));
    w.add("(json_typeof(attestation_envelope->'dimension') = 'string' AND attestation_envelope->>'dimension' LIKE "
          "ANY (" + w.bind(pg::text_array(patterns)) + "::text[]))");
  }
  if (f.valid_at) {
    const std::string p = w.bind(pg::timestamptz(pg_time(*f.valid_at)));
    w.add("(asserted_at <= " + p + " AND (expires_at IS NULL OR expires_at > " + p + "))");
  }
  if (f.confidence_floor) {
    w.add("(weight IS NOT NULL AND weight::float8 >= " + w.bind(pg::float8(*f.confidence_floor)) + ")");
  }
  if (f.subject_key_id) w.add("(subject_key_ids ? " + w.bind(pg::text(*f.subject_key_id)) + ")");
  ScopeCondition sc = bind_read_scope_pg(scope, "attested_key_id", w.params.size());
  w.add(std::move(sc.sql));
  for (auto& p : sc.params) {
    if (auto* one = std::get_if<std::string>(&p)) w.params.push_back(pg::text(*one));
    else w.params.push_back(pg::text_array(std::get<std::vector<std::string>>(p)));
  }
  if (cursor) {
    if (cursor->version != kAttestationCursorVersion) return fail(unsupported_version(cursor->version, true));
    const std::string a = w.bind(pg::timestamptz(pg_time(cursor->last_asserted_at)));
    const std::string b = w.bind(pg::text(cursor_id_text(cursor->last_attestation_id)));
    w.add("(asserted_at, attestation_id::text COLLATE \"C\") < (" + a + ", " + b + ")");
  }
  std::string sql(kSelect);
  sql += w.sql;
  sql += " ORDER BY asserted_at DESC, attestation_id::text COLLATE \"C\" DESC LIMIT ";
  sql += w.bind(pg::int8(limit));

  return session->rows(operation, sql, w.params);
}

ReadError decode_failure(const errors::FederationError& e) { return ReadError::backend("decode Attestation: " + e.display()); }

}  // namespace

Result<std::vector<Attestation>, ReadError> page(store::pg::PostgresBackend& backend, std::string_view operation,
                                                 const AttestationFilter& f,
                                                 const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                                                 const std::optional<CallerScope>& scope) {
  auto rows = page_rows(backend, operation, f, cursor, limit, scope);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<Attestation> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto a = rows::pg_row_to_attestation(row);
    if (!a) return fail(decode_failure(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

Result<void, ReadError> page_json(store::pg::PostgresBackend& backend, std::string_view operation,
                                  const AttestationFilter& f, const std::optional<AttestationCursor>& cursor,
                                  std::int64_t limit, const std::optional<CallerScope>& scope,
                                  AttestationJsonRows& page) {
  auto rows = page_rows(backend, operation, f, cursor, limit, scope);
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (page.count > 0) page.items.push_back(',');
    if (auto ok = rows::pg_append_attestation_json(row, page.items); !ok) {
      return fail(decode_failure(ok.error()));
    }
    if (++page.count == 1) page.reserve_for(rows->size());
  }
  if (page.count > 0) {
    // The last row was read whole above: its key columns read as the decoder reads them.
    const pg::PgRow last = (*rows)[rows->size() - 1];
    auto at = store::fed::pg_fed_col_datetime(last, "asserted_at");
    if (!at) return fail(decode_failure(at.error()));
    auto id = store::fed::pg_fed_col_string(last, "attestation_id");
    if (!id) return fail(decode_failure(id.error()));
    page.last_asserted_at = *at;
    page.last_attestation_id = std::move(*id);
  }
  return {};
}

}  // namespace quarn::federation::attestation_pages
