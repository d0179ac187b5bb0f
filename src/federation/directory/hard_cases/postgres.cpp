// The hard-case log's steps on PostgreSQL. The insert's affected-row count is not examined: an
// existing event_id leaves its first row as it was.
#include "federation/directory/hard_cases/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {

DirResult<void> hard_case_rows::insert(store::pg::PostgresBackend& backend, const rules::HardCaseRow& row) {
  const HardCaseEvent& e = row.event;
  namespace pg = store::pg;
  auto session = pg::PgSession<FederationError>::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  const pg::PgParam params[] = {
      pg::text(e.event_id),
      pg::text(e.kind),
      e.target_key_id ? pg::text(*e.target_key_id) : pg::null(),
      e.subject_key_id ? pg::text(*e.subject_key_id) : pg::null(),
      pg::jsonb(row.detail_text),
      pg::timestamptz(e.emitted_at.to_sys_micros()),
  };
  auto done = session->exec("record_hard_case", rules::kRecordHardCasePostgres, std::span<const pg::PgParam>(params));
  if (!done) return fail(std::move(done.error()));
  return {};
}

namespace {
// Text ordered bytewise, as on SQLite.
constexpr std::string_view kHardCasesHead =
    "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM quarnvorn.hard_case_events";
constexpr std::string_view kHardCasesOrder = " ORDER BY emitted_at DESC, event_id COLLATE \"C\" DESC";
}  // namespace

DirResult<std::vector<HardCaseEvent>> hard_case_rows::list(store::pg::PostgresBackend& backend,
                                                          const HardCaseFilter& filter) {
  namespace pg = store::pg;
  constexpr const char* op = "list_hard_case_events";
  // The statement is assembled from the constants above only; the values travel as parameters.
  std::string sql(kHardCasesHead);
  std::vector<pg::PgParam> params;
  if (filter.kind) {
    params.push_back(pg::text(*filter.kind));
    sql += " WHERE kind = $1";
  }
  if (filter.since) {
    params.push_back(pg::PgDialect::time(filter.since->truncated_to_micros()));
    sql += params.size() == 1 ? " WHERE emitted_at >= $1" : " AND emitted_at >= $2";
  }
  sql += kHardCasesOrder;
  auto session = pg::PgSession<FederationError>::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  return session->all(op, sql, rows::pg_row_to_hard_case_event, std::span<const pg::PgParam>(params));
}

}  // namespace quarn::federation
