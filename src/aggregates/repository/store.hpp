// The repository statistics: one row per trace of a window's events under the caller's scope,
// reduced in memory to the totals, distributions and rates of statistics.hpp, the answer kept 30 s
// in the backend's repository cache. `Store<Dialect>` holds the operation: it checks its arguments
// and resolves the caller's admission before any work, then runs its body over the dialect's
// statement (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), and answers alike on both.
// Callers run it on the engine's backend through engine::with_store<aggregates::repository::Store>.
//
// Payload members are read by their JSON type on both backends: only numbers are scores, true or 1
// and false or 0 are the flags, only strings are actions and phases; anything else is absent and
// never fails the statement. Task classes are tested case-sensitively on both. A failed admission
// ends the call with its own text; a store failure is a ReadError of kind read_backend whose text
// names the step.
#pragma once

#include <optional>
#include <string_view>

#include "aggregates/repository/statistics.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}

namespace quarn::aggregates::repository {

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The statistics of the window's traces as far as the caller may see them. A filter text or a
  // key holding U+0000 is refused (read_invalid_argument) before anything else; then the caller's
  // admission is resolved through `directory`. A request kept from the last 30 s gets the kept
  // answer (cache_hit true); any other runs one statement for the window's traces, on one hold of
  // the SQLite connection or one pooled PostgreSQL client (no retry) given back before the rows are
  // reduced, and its answer is kept.
  Result<RepositoryStatistics, errors::ReadFailure> statistics(
      federation::FederationDirectory& directory, const RepositoryFilter& f,
      std::optional<std::string_view> caller_occurrence_key_id);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::aggregates::repository
