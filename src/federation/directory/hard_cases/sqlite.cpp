// The hard-case log's steps on SQLite. The insert runs outside any explicit transaction: an
// existing event_id leaves its first row as it was.
#include "federation/directory/hard_cases/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/row_step.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {
namespace {
using Session = store::SqliteSession<FederationError>;
}  // namespace

DirResult<void> hard_case_rows::insert(store::SqliteBackend& backend, const rules::HardCaseRow& row) {
  const HardCaseEvent& e = row.event;
  constexpr const char* op = "record_hard_case";
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  auto done = s->exec(store::StepNames::same(op), rules::kRecordHardCaseSqlite, e.event_id, e.kind, e.target_key_id,
                      e.subject_key_id, row.detail_text, row.emitted_at_text);
  if (!done) return fail(std::move(done.error()));
  return {};
}

namespace {
// The since filter and the order are applied to the decoded rows: stored texts of several forms
// ("+00:00", "Z", a blank separator) must compare as the instants they name.
constexpr const char* kAllHardCases =
    "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM hard_case_events";
constexpr const char* kHardCasesOfKind =
    "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM hard_case_events WHERE kind = ?1";
}  // namespace

DirResult<std::vector<HardCaseEvent>> hard_case_rows::list(store::SqliteBackend& backend, const HardCaseFilter& filter) {
  constexpr const char* op = "list_hard_case_events";
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  auto rows = filter.kind ? s->all(store::StepNames::same(op), kHardCasesOfKind, rows::sqlite_row_to_hard_case_event,
                                   *filter.kind)
                          : s->all(store::StepNames::same(op), kAllHardCases, rows::sqlite_row_to_hard_case_event);
  if (!rows) return fail(std::move(rows.error()));
  return rules::newest_events_since(std::move(*rows), filter.since);
}

}  // namespace quarn::federation
