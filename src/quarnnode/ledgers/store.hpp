// The ledger store: the credits rows (quarnnode_credits_ledger / quarnnode.credits_ledger) and the
// expertise rows (quarnnode_expertise_ledger / quarnnode.expertise_ledger). `Store<Dialect>` holds
// two point reads and two upserts: each makes its checks before any storage work, then runs its
// body over the dialect's step (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), one
// statement in autocommit, with the same results and error kinds on both backends. Callers run a
// member on the engine's backend through engine::with_store<ledgers::Store>.
//
// Errors are NodeStoreError. Statement failures go through the graph store's mappers: a
// contribution that is not stored (the rows' reference) is a conflict on both backends.
#pragma once

#include <optional>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/node.hpp"
#include "quarnnode/ledgers/ledger.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode::ledgers {

using errors::NodeStoreError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The credits row of (contributor, domain, language, subject), or none. Keys are compared
  // exactly; text holding U+0000 is refused as invalid_argument.
  Result<std::optional<CreditsLedgerEntry>, NodeStoreError> credits(std::string_view contributor_id,
                                                                   std::string_view domain,
                                                                   std::string_view language,
                                                                   std::string_view subject);

  // The expertise row of (contributor, domain, language), or none.
  Result<std::optional<ExpertiseLedgerEntry>, NodeStoreError> expertise(std::string_view contributor_id,
                                                                       std::string_view domain,
                                                                       std::string_view language);

  // Writes the row's balance and contribution, stamped now (a new row's created_at too). In order:
  // `source_contribution` must be a UUID ("id parse: {} (id={}) — expected UUID"), no text may hold
  // U+0000; a contribution that is not stored is a conflict. A negative zero is stored as zero.
  Result<void, NodeStoreError> update_credits(CreditsUpdate update);

  // The same for the expertise row, after the range rule: 0 <= new_expertise <= 1, else
  // invalid_argument "new_expertise must be in [0, 1] (got {})" in plain decimal.
  Result<void, NodeStoreError> update_expertise(ExpertiseUpdate update);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::quarnnode::ledgers
