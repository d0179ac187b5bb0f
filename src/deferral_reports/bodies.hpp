// The members of Store<Dialect> (dialect.hpp), written once over the dialect's DeferralSql<Dialect>
// (`D` below). Included by the dialect files alone. A DeferralSql has:
//   Session, open(backend, op)       the store session of TableStoreError, mapped by the dialect's mapper
//   kSql..., kOp...                  the statements and the step names that prefix their failures
//   decode(row)                      one stored row as a DeferralReport
//   time(t), json(text)              binders of a time and of an optional JSON text
//   kSqlClaim, kSqlGet               the claim's insert and read-back (store::claim_row)
//   Params, value(x), placeholder(n) the pieces of the listing's run-time query
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "deferral_reports/dialect.hpp"
#include "store/common/claim_row.hpp"
#include "store/common/keyset_query.hpp"

namespace quarn::deferral_reports {

template <class Dialect>
Result<DeferralClaim, TableStoreError> Store<Dialect>::record(Backend& b, const DeferralReport& r,
                                                              const std::optional<std::string>& package) {
  using D = DeferralSql<Dialect>;
  constexpr store::ClaimSteps kSteps{D::kOpRecordBegin, D::kOpRecordCommit,
                                     "record_deferral insert", "record_deferral readback"};
  auto claimed = store::claim_row<D, DeferralReport>(b, kSteps, r.message_id,
      std::string_view(r.message_id), std::string_view(r.task_id), std::string_view(r.thought_id),
      D::json(package), D::time(r.created_at), D::time(r.resolved_at), r.resolution_notes);
  if (!claimed) return fail(std::move(claimed.error()));
  return DeferralClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<std::optional<DeferralReport>, TableStoreError> Store<Dialect>::get(Backend& b, std::string_view message_id) {
  using D = DeferralSql<Dialect>;
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGet, D::kSqlGet, D::decode, message_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::resolve(Backend& b, std::string_view message_id, json::Timestamp at,
                                                      const std::optional<std::string>& notes) {
  using D = DeferralSql<Dialect>;
  auto s = D::open(b, D::kOpResolve);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpResolve, D::kSqlResolve, D::time(at), notes, message_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::vector<DeferralReport>, TableStoreError> Store<Dialect>::list_active(Backend& b, const DeferralFilter& f,
                                                                                 std::int64_t limit) {
  using D = DeferralSql<Dialect>;
  // The fixed condition is the predicate of the partial index deferral_reports_active, whose order
  // the listing takes; each present member adds one condition, numbered by its parameter.
  store::KeysetQuery<D> q;
  q.where = "resolved_at IS NULL";
  if (f.task_id) q.add("task_id = ", std::string_view(*f.task_id));
  if (f.thought_id) q.add("thought_id = ", std::string_view(*f.thought_id));
  if (f.created_after) q.add("created_at >= ", json::Timestamp(*f.created_after));
  if (f.created_before) q.add("created_at <= ", json::Timestamp(*f.created_before));
  const std::string sql = q.sql(D::kListHead, "created_at DESC, message_id DESC", limit);
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, sql, D::decode, q.params);
}

}  // namespace quarn::deferral_reports
