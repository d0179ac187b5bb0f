// The members of Store<Dialect> (store.hpp), written once over the dialect's
// ContinuitySql<Dialect> (`D` below): each checks its arguments, then runs its statements.
// Included by the dialect files alone, each of which defines its ContinuitySql and then
// instantiates the Store. A ContinuitySql has:
//   Session, open(backend, op)       the store session of TableStoreError, mapped by the dialect's mapper
//   kSql..., kOp...                  the statements and the step names that prefix their failures
//   decode(row)                      one stored row as a ContinuityAwareness
//   time(t), json(text), flag(b)     binders of a time, an optional JSON text and a boolean
//   kSqlClaim, kSqlGet               the claim's insert and read-back (store::claim_row)
//   reactivate(s, agent_id)          the counted reactivation, refusing the 32-bit limit
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "continuity_awareness/store.hpp"
#include "store/common/claim_row.hpp"
#include "store/common/columns.hpp"

namespace quarn::continuity_awareness {

// A dialect's statements, step names, binders, row decoder and reactivation; specialised in its
// dialect file.
template <class Dialect>
struct ContinuitySql;

namespace bodies {

namespace domain = errors::domain;

inline Result<void, TableStoreError> require_agent_id(std::string_view agent_id) {
  return require_text(domain::kContinuityAwareness, "agent_id", agent_id);
}

}  // namespace bodies

template <class Dialect>
Result<ContinuityClaim, TableStoreError> Store<Dialect>::record(const ContinuityAwareness& shutdown) {
  using D = ContinuitySql<Dialect>;
  if (auto ok = validate_record(shutdown); !ok) return fail(std::move(ok.error()));
  const ContinuityAwareness r = truncated_to_micros(shutdown);
  // The JSON columns as compact text (absent stays NULL).
  auto unfinished = encode_json_column(bodies::domain::kContinuityAwareness, r.unfinished_tasks);
  if (!unfinished) return fail(std::move(unfinished.error()));
  auto goals = encode_json_column(bodies::domain::kContinuityAwareness, r.deferred_goals);
  if (!goals) return fail(std::move(goals.error()));
  constexpr store::ClaimSteps kSteps{D::kOpRecordBegin, "record_shutdown commit",
                                     "record_shutdown insert", "record_shutdown readback"};
  auto claimed = store::claim_row<D, ContinuityAwareness>(b, kSteps, r.id,
      std::string_view(r.id), std::string_view(r.agent_id), D::time(r.shutdown_timestamp), D::flag(r.is_terminal),
      std::string_view(r.shutdown_reason), D::time(r.expected_reactivation), std::string_view(r.initiated_by),
      std::string_view(r.final_thoughts), D::json(*unfinished), r.reactivation_instructions,
      D::json(*goals), std::string_view(r.preservation_node_id), graph::scope_name(r.preservation_scope),
      r.reactivation_count);
  if (!claimed) return fail(std::move(claimed.error()));
  return ContinuityClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<std::optional<ContinuityAwareness>, TableStoreError> Store<Dialect>::latest(std::string_view agent_id) {
  using D = ContinuitySql<Dialect>;
  if (auto ok = bodies::require_agent_id(agent_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpLatest);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpLatest), D::kSqlLatest, D::decode, agent_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::reactivate(std::string_view agent_id) {
  using D = ContinuitySql<Dialect>;
  if (auto ok = bodies::require_agent_id(agent_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpReactivate);
  if (!s) return fail(std::move(s.error()));
  return D::reactivate(*s, agent_id);
}

}  // namespace quarn::continuity_awareness
