// SqliteFederationDirectory::record_hard_case: the row form comes from the hard-case rules.
// Runs outside any explicit transaction: an existing event_id leaves its first row as it was.
#include "federation/directory/backends.hpp"
#include "federation/rules/hard_case_store.hpp"

namespace quarn::federation {

template <>
DirResult<void> SqliteFederationDirectory::record_hard_case(HardCaseEvent event) {
  auto row = rules::hard_case_row(std::move(event));
  if (!row) return fail(std::move(row.error()));
  const HardCaseEvent& e = row->event;
  auto lease = backend_->lock();
  if (!lease) return fail(FederationError::backend("record_hard_case: " + lease.error().message));
  auto done = lease->execute(rules::kRecordHardCaseSqlite, e.event_id, e.kind, e.target_key_id, e.subject_key_id,
                             row->detail_text, row->emitted_at_text);
  if (!done) return fail(FederationError::backend("record_hard_case: " + done.error().message));
  return {};
}

}  // namespace quarn::federation
