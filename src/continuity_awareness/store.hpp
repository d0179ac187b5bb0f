// The continuity-awareness store: one row per agent shutdown in quarnvorn_continuity_awareness
// (SQLite) or quarnvorn.continuity_awareness (PostgreSQL), keyed by id, its (preservation_node_id,
// preservation_scope) a foreign key to the graph's nodes (checked at the insert on SQLite, at the
// commit on PostgreSQL). `Store<Dialect>` holds every operation: each member validates before it
// touches storage, then runs its body over the dialect's statements (bodies.hpp, instantiated in
// sqlite.cpp and postgres.cpp), and answers the same result, error kind and text on both. Callers
// run a member on the engine's backend through engine::with_store<continuity_awareness::Store>.
//
// Errors are TableStoreError of the domain "continuity_awareness": invalid argument for refused
// input, conflict for a missing graph node, backend for database failures (a count at the 32-bit
// limit included) and rows that do not decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "continuity_awareness/record.hpp"
#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "util/result.hpp"

namespace quarn::continuity_awareness {

using errors::TableStoreError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Write-once recording keyed on id (ContinuityClaim, record.hpp).
  Result<ContinuityClaim, TableStoreError> record(const ContinuityAwareness& shutdown);

  // The agent's newest shutdown, terminal or not (ties by id, descending bytewise).
  Result<std::optional<ContinuityAwareness>, TableStoreError> latest(std::string_view agent_id);

  // One more reactivation on the agent's newest non-terminal shutdown (same order); false when the
  // agent has none. A row already at 2147483647 is refused as a backend failure and keeps its count.
  Result<bool, TableStoreError> reactivate(std::string_view agent_id);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::continuity_awareness
