// PostgresFederationDirectory::record_hard_case and list_hard_case_events: the row form comes from the
// hard-case rules.
// The affected-row count is not examined: an existing event_id leaves its first row as it was.
#include "federation/directory/backends.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {

template <>
DirResult<void> PostgresFederationDirectory::record_hard_case(HardCaseEvent event) {
  auto row = rules::hard_case_row(std::move(event));
  if (!row) return fail(std::move(row.error()));
  const HardCaseEvent& e = row->event;
  namespace pg = store::pg;
  auto session = pg::PgSession<FederationError>::checkout_with_retry(*backend_);
  if (!session) return fail(std::move(session.error()));
  const pg::PgParam params[] = {
      pg::text(e.event_id),
      pg::text(e.kind),
      e.target_key_id ? pg::text(*e.target_key_id) : pg::null(),
      e.subject_key_id ? pg::text(*e.subject_key_id) : pg::null(),
      pg::jsonb(row->detail_text),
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

template <>
DirResult<std::vector<HardCaseEvent>> PostgresFederationDirectory::list_hard_case_events(HardCaseFilter filter) {
  namespace pg = store::pg;
  constexpr const char* op = "list_hard_case_events";
  if (filter.kind)
    if (auto ok = refuse_nul("kind", *filter.kind); !ok) return fail(std::move(ok.error()));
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
  auto session = pg::PgSession<FederationError>::checkout_with_retry(*backend_);
  if (!session) return fail(std::move(session.error()));
  return session->all(op, sql, rows::pg_row_to_hard_case_event, std::span<const pg::PgParam>(params));
}

}  // namespace quarn::federation
