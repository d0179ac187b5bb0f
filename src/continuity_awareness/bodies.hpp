// The members of Store<Dialect> (dialect.hpp), written once over the dialect's
// ContinuitySql<Dialect> (`D` below). Included by the dialect files alone. A ContinuitySql has:
//   Session, open(backend, op)       the store session of TableStoreError, mapped by the dialect's mapper
//   kSql..., kOp...                  the statements and the step names that prefix their failures
//   decode(row)                      one stored row as a ContinuityAwareness
//   time(t), json(text), flag(b)     binders of a time, an optional JSON text and a boolean
//   kSqlClaim, kSqlGet               the claim's insert and read-back (store::claim_row)
//   reactivate(s, agent_id)          the counted reactivation, refusing the 32-bit limit
#pragma once

#include <string_view>

#include "continuity_awareness/dialect.hpp"
#include "store/common/claim_row.hpp"

namespace quarn::continuity_awareness {

template <class Dialect>
Result<ContinuityClaim, TableStoreError> Store<Dialect>::record(Backend& b, const ContinuityAwareness& r,
                                                                const EncodedJson& j) {
  using D = ContinuitySql<Dialect>;
  constexpr store::ClaimSteps kSteps{D::kOpRecordBegin, "record_shutdown commit",
                                     "record_shutdown insert", "record_shutdown readback"};
  auto claimed = store::claim_row<D, ContinuityAwareness>(b, kSteps, r.id,
      std::string_view(r.id), std::string_view(r.agent_id), D::time(r.shutdown_timestamp), D::flag(r.is_terminal),
      std::string_view(r.shutdown_reason), D::time(r.expected_reactivation), std::string_view(r.initiated_by),
      std::string_view(r.final_thoughts), D::json(j.unfinished_tasks), r.reactivation_instructions,
      D::json(j.deferred_goals), std::string_view(r.preservation_node_id), graph::scope_name(r.preservation_scope),
      r.reactivation_count);
  if (!claimed) return fail(std::move(claimed.error()));
  return ContinuityClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<std::optional<ContinuityAwareness>, TableStoreError> Store<Dialect>::latest(Backend& b,
                                                                                   std::string_view agent_id) {
  using D = ContinuitySql<Dialect>;
  auto s = D::open(b, D::kOpLatest);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpLatest, D::kSqlLatest, D::decode, agent_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::reactivate(Backend& b, std::string_view agent_id) {
  using D = ContinuitySql<Dialect>;
  auto s = D::open(b, D::kOpReactivate);
  if (!s) return fail(std::move(s.error()));
  return D::reactivate(*s, agent_id);
}

}  // namespace quarn::continuity_awareness
