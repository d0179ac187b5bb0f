// The members of Store<Dialect> (store.hpp), written once over the dialect's FeedbackSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its FeedbackSql and then instantiates the Store. A FeedbackSql has:
//   Session, open(backend, op)       the store session of TableStoreError, mapped by the dialect's mapper
//   kSql..., kOp...                  the statements and the step names that prefix their failures
//   decode(row)                      one stored row as a FeedbackMapping
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
//   time(t)                          the binder of a time
//   kSqlClaim, kSqlGet               the claim's insert and read-back (store::claim_row)
//   Params, value(x), placeholder(n) the pieces of the listing's run-time query
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "feedback_mappings/store.hpp"
#include "store/common/claim_row.hpp"
#include "store/common/columns.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::feedback_mappings {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct FeedbackSql;

namespace bodies {

namespace domain = errors::domain;

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kFeedbackMappings, std::move(message));
}

inline Result<void, TableStoreError> check_limit(std::int64_t limit) {
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  return {};
}

}  // namespace bodies

template <class Dialect>
Result<FeedbackClaim, TableStoreError> Store<Dialect>::record(const FeedbackMapping& mapping) {
  using D = FeedbackSql<Dialect>;
  if (auto ok = validate_mapping(mapping); !ok) return fail(std::move(ok.error()));
  FeedbackMapping m = mapping;
  m.created_at = mapping.created_at.truncated_to_micros();
  constexpr store::ClaimSteps kSteps{D::kOpRecordBegin, "record_feedback commit",
                                     "record_feedback insert", "record_feedback readback"};
  auto claimed = store::claim_row<D, FeedbackMapping>(b, kSteps, m.feedback_id,
      std::string_view(m.feedback_id), m.source_message_id, m.target_thought_id, m.feedback_type,
      D::time(m.created_at));
  if (!claimed) return fail(std::move(claimed.error()));
  return FeedbackClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<std::vector<FeedbackMapping>, TableStoreError> Store<Dialect>::list(const FeedbackFilter& filter,
                                                                           std::int64_t limit) {
  using D = FeedbackSql<Dialect>;
  if (auto ok = bodies::check_limit(limit); !ok) return fail(std::move(ok.error()));
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(filter.source_message_id) || has_nul(filter.feedback_type)) {
    return fail(bodies::invalid("feedback filter contains U+0000"));
  }
  FeedbackFilter f = filter;
  if (f.created_after) f.created_after = f.created_after->truncated_to_micros();
  if (f.created_before) f.created_before = f.created_before->truncated_to_micros();
  // Each present member adds one condition, in declaration order, numbered by its parameter.
  store::KeysetQuery<D> q;
  if (f.source_message_id) q.add("source_message_id = ", std::string_view(*f.source_message_id));
  if (f.feedback_type) q.add("feedback_type = ", std::string_view(*f.feedback_type));
  if (f.created_after) q.add("created_at >= ", json::Timestamp(*f.created_after));
  if (f.created_before) q.add("created_at <= ", json::Timestamp(*f.created_before));
  const std::string sql = q.sql(D::kListHead, "created_at DESC, feedback_id DESC", limit);
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, sql, D::decode, q.params);
}

template <class Dialect>
Result<std::vector<FeedbackMapping>, TableStoreError> Store<Dialect>::list_for_thought(std::string_view thought_id,
                                                                                       std::int64_t limit) {
  using D = FeedbackSql<Dialect>;
  if (thought_id.empty()) return fail(bodies::invalid("thought_id required"));
  if (auto ok = bodies::check_limit(limit); !ok) return fail(std::move(ok.error()));
  if (text_contains_nul(thought_id)) return fail(bodies::invalid("thought_id contains U+0000"));
  auto s = D::open(b, store::first_step(D::kOpListForThought));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpListForThought, D::kSqlListForThought, D::decode, thought_id, limit);
}

}  // namespace quarn::feedback_mappings
