// The ledger operations: two point reads and two upserts, on the engine's backend. Each makes its
// checks before any storage work and runs one statement, in autocommit, on either backend, with the
// same results and error kinds on both.
//
// Errors are NodeStoreError. Statement failures go through the graph store's mappers: a
// contribution that is not stored (the rows' reference) is a conflict on both backends.
#pragma once

#include <optional>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/node.hpp"
#include "quarnnode/ledgers/ledger.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode {

// The credits row of (contributor, domain, language, subject), or none. Keys are compared exactly;
// text holding U+0000 is refused as invalid_argument.
Result<std::optional<CreditsLedgerEntry>, errors::NodeStoreError> get_credits_ledger(
    const engine::BackendDispatch& b, std::string_view contributor_id, std::string_view domain,
    std::string_view language, std::string_view subject);

// The expertise row of (contributor, domain, language), or none.
Result<std::optional<ExpertiseLedgerEntry>, errors::NodeStoreError> get_expertise_ledger(
    const engine::BackendDispatch& b, std::string_view contributor_id, std::string_view domain,
    std::string_view language);

// Writes the row's balance and contribution, stamped now (a new row's created_at too). In order:
// `source_contribution` must be a UUID ("id parse: {} (id={}) — expected UUID"), no text may hold
// U+0000; a contribution that is not stored is a conflict. A negative zero is stored as zero.
Result<void, errors::NodeStoreError> update_credits_ledger(const engine::BackendDispatch& b, CreditsUpdate update);

// The same for the expertise row, after the range rule: 0 <= new_expertise <= 1, else
// invalid_argument "new_expertise must be in [0, 1] (got {})" in plain decimal.
Result<void, errors::NodeStoreError> update_expertise_ledger(const engine::BackendDispatch& b,
                                                             ExpertiseUpdate update);

// ---- the dialect steps (sqlite.cpp, postgres.cpp) --------------------------------------------------

struct CreditsKey {
  std::string_view contributor_id;
  std::string_view domain;
  std::string_view language;
  std::string_view subject;
};

#define QUARN_LEDGER_DIALECT_STEPS(BackendT)                                                                     \
  Result<std::optional<CreditsLedgerEntry>, errors::NodeStoreError> select_credits(BackendT& b,                   \
                                                                                   const CreditsKey& key);         \
  Result<std::optional<ExpertiseLedgerEntry>, errors::NodeStoreError> select_expertise(                           \
      BackendT& b, std::string_view contributor_id, std::string_view domain, std::string_view language);           \
  Result<void, errors::NodeStoreError> upsert_credits(BackendT& b, const CreditsUpdate& u,                        \
                                                      const util::Uuid16& source);                                 \
  Result<void, errors::NodeStoreError> upsert_expertise(BackendT& b, const ExpertiseUpdate& u,                    \
                                                        const util::Uuid16& source);

// In a row reader: `target` takes the column read by `expr`, or the reader fails with its error.
#define QUARN_LEDGER_TRY(target, expr)           \
  do {                                           \
    auto v_ = (expr);                            \
    if (!v_) return fail(std::move(v_.error())); \
    target = std::move(*v_);                     \
  } while (0)

QUARN_LEDGER_DIALECT_STEPS(store::SqliteBackend)
QUARN_LEDGER_DIALECT_STEPS(store::pg::PostgresBackend)

#undef QUARN_LEDGER_DIALECT_STEPS

}  // namespace quarn::quarnnode
