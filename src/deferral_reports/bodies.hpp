// The members of Store<Dialect> (store.hpp), written once over the dialect's DeferralSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its DeferralSql and then instantiates the Store. A DeferralSql has:
//   Session, open(backend, op)       the store session of TableStoreError, mapped by the dialect's mapper
//   kSql..., kOp...                  the statements and the step names that prefix their failures
//   decode(row)                      one stored row as a DeferralReport
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
//   time(t), json(text)              binders of a time and of an optional JSON text
//   kSqlClaim, kSqlGet               the claim's insert and read-back (store::claim_row)
//   Params, value(x), placeholder(n) the pieces of the listing's run-time query
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "deferral_reports/store.hpp"
#include "store/common/claim_row.hpp"
#include "store/common/columns.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::deferral_reports {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct DeferralSql;

namespace bodies {

namespace domain = errors::domain;

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kDeferralReports, std::move(message));
}

inline Result<void, TableStoreError> require_message_id(std::string_view message_id) {
  return require_text(domain::kDeferralReports, "message_id", message_id);
}

}  // namespace bodies

template <class Dialect>
Result<DeferralClaim, TableStoreError> Store<Dialect>::record(const DeferralReport& report) {
  using D = DeferralSql<Dialect>;
  if (auto ok = validate_report(report); !ok) return fail(std::move(ok.error()));
  const DeferralReport r = truncated_to_micros(report);
  auto package = encode_json_column(bodies::domain::kDeferralReports, r.package);
  if (!package) return fail(std::move(package.error()));
  constexpr store::ClaimSteps kSteps{D::kOpRecordBegin, D::kOpRecordCommit,
                                     "record_deferral insert", "record_deferral readback"};
  auto claimed = store::claim_row<D, DeferralReport>(b, kSteps, r.message_id,
      std::string_view(r.message_id), std::string_view(r.task_id), std::string_view(r.thought_id),
      D::json(*package), D::time(r.created_at), D::time(r.resolved_at), r.resolution_notes);
  if (!claimed) return fail(std::move(claimed.error()));
  return DeferralClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<std::optional<DeferralReport>, TableStoreError> Store<Dialect>::get(std::string_view message_id) {
  using D = DeferralSql<Dialect>;
  if (auto ok = bodies::require_message_id(message_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpGet), D::kSqlGet, D::decode, message_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::resolve(std::string_view message_id, json::Timestamp resolved_at,
                                                      const std::optional<std::string>& resolution_notes) {
  using D = DeferralSql<Dialect>;
  if (auto ok = bodies::require_message_id(message_id); !ok) return fail(std::move(ok.error()));
  if (resolution_notes && text_contains_nul(*resolution_notes)) {
    return fail(bodies::invalid("resolution_notes contains U+0000"));
  }
  const json::Timestamp at = resolved_at.truncated_to_micros();
  auto s = D::open(b, D::kOpResolve);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpResolve), D::kSqlResolve, D::time(at), resolution_notes, message_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::vector<DeferralReport>, TableStoreError> Store<Dialect>::list_active(const DeferralFilter& filter,
                                                                                 std::int64_t limit) {
  using D = DeferralSql<Dialect>;
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(bodies::invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(filter.task_id) || has_nul(filter.thought_id)) {
    return fail(bodies::invalid("deferral filter contains U+0000"));
  }
  DeferralFilter f = filter;
  if (f.created_after) f.created_after = json::RelaxedTimestamp(f.created_after->truncated_to_micros());
  if (f.created_before) f.created_before = json::RelaxedTimestamp(f.created_before->truncated_to_micros());
  // The fixed condition is the predicate of the partial index deferral_reports_active, whose order
  // the listing takes; each present member adds one condition, numbered by its parameter.
  store::KeysetQuery<D> q;
  q.where = "resolved_at IS NULL";
  if (f.task_id) q.add("task_id = ", std::string_view(*f.task_id));
  if (f.thought_id) q.add("thought_id = ", std::string_view(*f.thought_id));
  if (f.created_after) q.add("created_at >= ", json::Timestamp(*f.created_after));
  if (f.created_before) q.add("created_at <= ", json::Timestamp(*f.created_before));
  const std::string sql = q.sql(D::kListHead, "created_at DESC, message_id DESC", limit);
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, sql, D::decode, q.params);
}

}  // namespace quarn::deferral_reports
