// PostgresFederationDirectory::record_hard_case: the row form comes from the hard-case rules.
// The affected-row count is not examined: an existing event_id leaves its first row as it was.
#include "federation/directory/backends.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {

template <>
DirResult<void> PostgresFederationDirectory::record_hard_case(HardCaseEvent event) {
  auto row = rules::hard_case_row(std::move(event));
  if (!row) return fail(std::move(row.error()));
  const HardCaseEvent& e = row->event;
  auto client = backend_->checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  namespace pg = store::pg;
  const pg::PgParam params[] = {
      pg::text(e.event_id),
      pg::text(e.kind),
      e.target_key_id ? pg::text(*e.target_key_id) : pg::null(),
      e.subject_key_id ? pg::text(*e.subject_key_id) : pg::null(),
      pg::jsonb(row->detail_text),
      pg::timestamptz(e.emitted_at.to_sys_micros()),
  };
  auto done = (*client)->execute(rules::kRecordHardCasePostgres, params);
  if (!done) return fail(FederationError::backend("record_hard_case: " + done.error().display));
  return {};
}

}  // namespace quarn::federation
