// The write-once claim of the table stores (tasks, creation ceremonies, deferral reports, feedback
// mappings, continuity records), written once over a store's dialect struct `D`: in one
// transaction, the insert that skips only a clash of the record's key (its statement ends
// "ON CONFLICT (<key>) DO NOTHING"), then the stored row read back by that key. The insert changed
// a row: the record is stored; it changed none: another writer claimed the key first, and the row
// read back is theirs. Every other failure of the insert (a foreign key, a CHECK, NOT NULL) is the
// insert's failure, and the transaction rolls back.
//
// `D` has open(backend, op), Session, kSqlClaim (the insert), kSqlGet (the row by its key, $1 / ?1)
// and decode(row), as store::rows::SqliteTable / PgTable and the store's own statements give them.
#pragma once

#include <string_view>
#include <utility>

#include "errors/table_store.hpp"
#include "store/common/claim_result.hpp"
#include "util/result.hpp"

namespace quarn::store {

// The step names of a claim's statements, which prefix their failures.
struct ClaimSteps {
  std::string_view begin;
  std::string_view commit;
  std::string_view insert;
  std::string_view readback;
};

// What a claim answers: whether this call stored the row, and the stored row.
template <class Record>
struct ClaimedRow {
  ClaimOutcome outcome;
  Record row;
};

// Claims `key` with the insert's `values` (bound in the order of kSqlClaim's placeholders).
template <class D, class Record, class... A>
Result<ClaimedRow<Record>, errors::TableStoreError> claim_row(typename D::Backend& b, const ClaimSteps& steps,
                                                                std::string_view key, const A&... values) {
  using Answer = Result<ClaimedRow<Record>, errors::TableStoreError>;
  auto session = D::open(b, steps.begin);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(steps.begin, steps.commit, [&](typename D::Session& s) -> Answer {
    auto inserted = s.exec(store::same_steps(steps.insert), D::kSqlClaim, values...);
    if (!inserted) return fail(std::move(inserted.error()));
    auto row = s.required(store::same_steps(steps.readback), D::kSqlGet, D::decode, key);
    if (!row) return fail(std::move(row.error()));
    return ClaimedRow<Record>{*inserted > 0 ? ClaimOutcome::Stored : ClaimOutcome::AlreadyClaimed, std::move(*row)};
  });
}

}  // namespace quarn::store
