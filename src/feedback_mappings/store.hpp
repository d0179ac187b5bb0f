// The feedback-mapping store: one row per feedback in quarnvorn_feedback_mappings (SQLite) or
// quarnvorn.feedback_mappings (PostgreSQL), keyed by feedback_id, a present target_thought_id a
// foreign key to the thought table (checked at the insert on SQLite, at the commit on PostgreSQL).
// `Store<Dialect>` holds every operation: each member validates before it touches storage, then
// runs its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp), and answers the same result, error kind and text on both. Callers run a member on
// the engine's backend through engine::with_store<feedback_mappings::Store>.
//
// Errors are TableStoreError of the domain "feedback_mappings": invalid argument for refused input,
// conflict for a missing thought, backend for database failures and rows that do not decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "feedback_mappings/mapping.hpp"
#include "errors/table_store.hpp"
#include "util/result.hpp"

namespace quarn::feedback_mappings {

using errors::TableStoreError;

inline constexpr std::int64_t kMaxListLimit = 10000;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Write-once recording keyed on feedback_id (FeedbackClaim, mapping.hpp).
  Result<FeedbackClaim, TableStoreError> record(const FeedbackMapping& m);

  // Newest created_at first, then feedback_id descending (bytewise); limit 1..10000, no cursor.
  Result<std::vector<FeedbackMapping>, TableStoreError> list(const FeedbackFilter& filter, std::int64_t limit);
  // The mappings whose target_thought_id is the thought, in the same order.
  Result<std::vector<FeedbackMapping>, TableStoreError> list_for_thought(std::string_view thought_id,
                                                                         std::int64_t limit);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::feedback_mappings
