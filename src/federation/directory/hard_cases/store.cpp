// The hard-case log of the directory, one body for both dialects: the row form comes from the
// hard-case rules (texts the log indexes held to the key-text limit), a kind filter holding U+0000
// is refused, then the dialect's step runs.
#include "federation/directory/hard_cases/store.hpp"

#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "store/common/key_text.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::record_hard_case(HardCaseEvent event) {
  // The event's id, kind and target are indexed as they are: each holds at most the one limit of
  // key texts.
  for (const auto& too_long : {store::key_text_too_long({{"event_id", event.event_id}, {"kind", event.kind}}),
                               store::key_text_too_long("target_key_id", event.target_key_id)}) {
    if (too_long) return fail(FederationError::invalid_argument(*too_long));
  }
  auto row = rules::hard_case_row(std::move(event));
  if (!row) return fail(std::move(row.error()));
  return hard_case_rows::insert(*backend_, *row);
}

template <class Dialect>
DirResult<std::vector<HardCaseEvent>> DialectDirectory<Dialect>::list_hard_case_events(HardCaseFilter filter) {
  if (filter.kind)
    if (auto ok = refuse_nul("kind", *filter.kind); !ok) return fail(std::move(ok.error()));
  return hard_case_rows::list(*backend_, filter);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<void> DialectDirectory<SqliteDialect>::record_hard_case(HardCaseEvent);
template DirResult<void> DialectDirectory<PostgresDialect>::record_hard_case(HardCaseEvent);
template DirResult<std::vector<HardCaseEvent>> DialectDirectory<SqliteDialect>::list_hard_case_events(HardCaseFilter);
template DirResult<std::vector<HardCaseEvent>> DialectDirectory<PostgresDialect>::list_hard_case_events(HardCaseFilter);

}  // namespace quarn::federation
