// The backend-independent half of the continuity-awareness store: argument rules, the encoding of
// the JSON columns, one Store<Dialect> member run through engine::with_dialect, and the claim's
// answer.
#include "continuity_awareness/store.hpp"

#include "continuity_awareness/dialect.hpp"
#include "store/common/columns.hpp"

namespace quarn::continuity_awareness {
namespace {

namespace domain = errors::domain;

// Guards both calls that take a bare agent id, running before a backend is chosen. Only the empty
// text counts as missing: a single blank passes.
Result<void, TableStoreError> require_agent_id(std::string_view agent_id) {
  if (agent_id.empty()) return fail(TableStoreError::invalid_argument(domain::kContinuityAwareness, "agent_id required"));
  // PostgreSQL text cannot hold U+0000, so refusing it here gives the same invalid argument on
  // either backend.
  if (text_contains_nul(agent_id)) {
    return fail(TableStoreError::invalid_argument(domain::kContinuityAwareness, "agent_id contains U+0000"));
  }
  return {};
}

}  // namespace

// Validation, time truncation and JSON encoding all finish before the dispatch, so a failure in
// any of them returns with nothing written.
Result<ContinuityClaim, TableStoreError> record_shutdown(const engine::BackendDispatch& b,
                                                         const ContinuityAwareness& record) {
  if (auto ok = validate_record(record); !ok) return fail(std::move(ok.error()));
  // Works on a copy, leaving the caller's record as it was; a time ending in .1234567 s goes on as
  // .123456.
  const ContinuityAwareness r = truncated_to_micros(record);
  auto unfinished = encode_json_column(domain::kContinuityAwareness, r.unfinished_tasks);
  if (!unfinished) return fail(std::move(unfinished.error()));
  auto goals = encode_json_column(domain::kContinuityAwareness, r.deferred_goals);
  if (!goals) return fail(std::move(goals.error()));
  // Filled by position, unfinished tasks before goals; both have one type, so a swap would still
  // compile.
  const EncodedJson j{std::move(*unfinished), std::move(*goals)};
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::record(backend, r, j); });
}

std::string continuity_claim_result_json(const ContinuityClaim& claim) {
  return claim_result_json(claim.outcome, "record", continuity_awareness_to_value(claim.record));
}

Result<std::optional<ContinuityAwareness>, TableStoreError> get_latest_shutdown(const engine::BackendDispatch& b,
                                                                                std::string_view agent_id) {
  if (auto ok = require_agent_id(agent_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::latest(backend, agent_id); });
}

// Can count on an older row than get_latest_shutdown returns: with a terminal shutdown at 12:00
// and a non-terminal one at 11:00, the 11:00 row is incremented.
Result<bool, TableStoreError> record_reactivation(const engine::BackendDispatch& b, std::string_view agent_id) {
  if (auto ok = require_agent_id(agent_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::reactivate(backend, agent_id); });
}

}  // namespace quarn::continuity_awareness
