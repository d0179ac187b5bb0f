// The deferral-report store: one row per deferral in quarnvorn_deferral_reports (SQLite) or
// quarnvorn.deferral_reports (PostgreSQL), keyed by message_id, its task_id and thought_id foreign
// keys to the task and thought tables (checked at the insert on SQLite, at the commit on
// PostgreSQL). `Store<Dialect>` holds every operation: each member validates before it touches
// storage, then runs its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp
// and postgres.cpp), and answers the same result, error kind and text on both. Callers run a member
// on the engine's backend through engine::with_store<deferral_reports::Store>.
//
// Errors are TableStoreError of the domain "deferral_reports": invalid argument for refused input,
// conflict for a missing task or thought, backend for database failures and rows that do not
// decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deferral_reports/report.hpp"
#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::deferral_reports {

using errors::TableStoreError;

inline constexpr std::int64_t kMaxListLimit = 10000;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Write-once recording keyed on message_id (DeferralClaim, report.hpp).
  Result<DeferralClaim, TableStoreError> record(const DeferralReport& report);

  Result<std::optional<DeferralReport>, TableStoreError> get(std::string_view message_id);

  // Sets resolved_at and resolution_notes (none clears the notes), overwriting an earlier
  // resolution; false when no row has the id.
  Result<bool, TableStoreError> resolve(std::string_view message_id, json::Timestamp resolved_at,
                                        const std::optional<std::string>& resolution_notes);

  // The unresolved reports meeting the filter, newest created_at first, then message_id descending
  // (bytewise); limit 1..10000, no cursor.
  Result<std::vector<DeferralReport>, TableStoreError> list_active(const DeferralFilter& filter, std::int64_t limit);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::deferral_reports
