// The members of Store<Dialect> (dialect.hpp), written once over the dialect's FeedbackSql<Dialect>
// (`D` below). Included by the dialect files alone. A FeedbackSql has:
//   Session, open(backend, op)       the store session of TableStoreError, mapped by the dialect's mapper
//   kSql..., kOp...                  the statements and the step names that prefix their failures
//   decode(row)                      one stored row as a FeedbackMapping
//   time(t)                          the binder of a time
//   kSqlClaim, kSqlGet               the claim's insert and read-back (store::claim_row)
//   Params, value(x), placeholder(n) the pieces of the listing's run-time query
#pragma once

#include <string>
#include <string_view>

#include "feedback_mappings/dialect.hpp"
#include "store/common/claim_row.hpp"
#include "store/common/keyset_query.hpp"

namespace quarn::feedback_mappings {

template <class Dialect>
Result<FeedbackClaim, TableStoreError> Store<Dialect>::record(Backend& b, const FeedbackMapping& m) {
  using D = FeedbackSql<Dialect>;
  constexpr store::ClaimSteps kSteps{D::kOpRecordBegin, "record_feedback commit",
                                     "record_feedback insert", "record_feedback readback"};
  auto claimed = store::claim_row<D, FeedbackMapping>(b, kSteps, m.feedback_id,
      std::string_view(m.feedback_id), m.source_message_id, m.target_thought_id, m.feedback_type,
      D::time(m.created_at));
  if (!claimed) return fail(std::move(claimed.error()));
  return FeedbackClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<std::vector<FeedbackMapping>, TableStoreError> Store<Dialect>::list(Backend& b, const FeedbackFilter& f,
                                                                           std::int64_t limit) {
  using D = FeedbackSql<Dialect>;
  // Each present member adds one condition, in declaration order, numbered by its parameter.
  store::KeysetQuery<D> q;
  if (f.source_message_id) q.add("source_message_id = ", std::string_view(*f.source_message_id));
  if (f.feedback_type) q.add("feedback_type = ", std::string_view(*f.feedback_type));
  if (f.created_after) q.add("created_at >= ", json::Timestamp(*f.created_after));
  if (f.created_before) q.add("created_at <= ", json::Timestamp(*f.created_before));
  const std::string sql = q.sql(D::kListHead, "created_at DESC, feedback_id DESC", limit);
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, sql, D::decode, q.params);
}

template <class Dialect>
Result<std::vector<FeedbackMapping>, TableStoreError> Store<Dialect>::list_for_thought(Backend& b,
                                                                                       std::string_view thought_id,
                                                                                       std::int64_t limit) {
  using D = FeedbackSql<Dialect>;
  auto s = D::open(b, D::kOpListForThought);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpListForThought, D::kSqlListForThought, D::decode, thought_id, limit);
}

}  // namespace quarn::feedback_mappings
