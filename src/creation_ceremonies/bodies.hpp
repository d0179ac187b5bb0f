// The members of Store<Dialect> (dialect.hpp), written once over the dialect's CeremonySql<Dialect>
// (`D` below). Included by the dialect files alone. A CeremonySql has:
//   Session, open(backend, op)       the store session of TableStoreError, mapped by the dialect's mapper
//   kSql..., kOp...                  the statements and the step names that prefix their failures
//   decode(row)                      one stored row as a CreationCeremony
//   time(t)                          the binder of a time
//   kSqlClaim, kSqlGet               the claim's insert and read-back (store::claim_row)
//   Params, value(x), placeholder(n) the pieces of the listing's run-time query
#pragma once

#include <string>
#include <string_view>

#include "creation_ceremonies/dialect.hpp"
#include "store/common/claim_row.hpp"
#include "store/common/keyset_query.hpp"

namespace quarn::creation_ceremonies {

template <class Dialect>
Result<CeremonyClaim, TableStoreError> Store<Dialect>::record(Backend& b, const CreationCeremony& c) {
  using D = CeremonySql<Dialect>;
  constexpr store::ClaimSteps kSteps{D::kOpRecordBegin, D::kOpRecordCommit,
                                     "record_ceremony insert", "record_ceremony readback"};
  auto claimed = store::claim_row<D, CreationCeremony>(b, kSteps, c.ceremony_id,
      std::string_view(c.ceremony_id), D::time(c.timestamp), std::string_view(c.creator_agent_id),
      std::string_view(c.creator_human_id), std::string_view(c.wise_authority_id), std::string_view(c.new_agent_id),
      std::string_view(c.new_agent_name), std::string_view(c.new_agent_purpose), c.new_agent_description,
      std::string_view(c.creation_justification), c.expected_capabilities, std::string_view(c.ethical_considerations),
      c.template_profile_hash, as_sql_str(c.ceremony_status));
  if (!claimed) return fail(std::move(claimed.error()));
  return CeremonyClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<std::optional<CreationCeremony>, TableStoreError> Store<Dialect>::get(Backend& b,
                                                                             std::string_view ceremony_id) {
  using D = CeremonySql<Dialect>;
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGet, D::kSqlGet, D::decode, ceremony_id);
}

template <class Dialect>
Result<std::vector<CreationCeremony>, TableStoreError> Store<Dialect>::list(Backend& b, const CeremonyFilter& f,
                                                                            std::int64_t limit) {
  using D = CeremonySql<Dialect>;
  // Each present member adds one condition, in declaration order, numbered by its parameter.
  store::KeysetQuery<D> q;
  if (f.creator_agent_id) q.add("creator_agent_id = ", std::string_view(*f.creator_agent_id));
  if (f.creator_human_id) q.add("creator_human_id = ", std::string_view(*f.creator_human_id));
  if (f.wise_authority_id) q.add("wise_authority_id = ", std::string_view(*f.wise_authority_id));
  if (f.new_agent_id) q.add("new_agent_id = ", std::string_view(*f.new_agent_id));
  if (f.ceremony_status) q.add("ceremony_status = ", as_sql_str(*f.ceremony_status));
  if (f.timestamp_after) q.add("timestamp >= ", json::Timestamp(*f.timestamp_after));
  if (f.timestamp_before) q.add("timestamp <= ", json::Timestamp(*f.timestamp_before));
  const std::string sql = q.sql(D::kListHead, "timestamp DESC, ceremony_id DESC", limit);
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, sql, D::decode, q.params);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(Backend& b, std::string_view ceremony_id,
                                                            CeremonyStatus status) {
  using D = CeremonySql<Dialect>;
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpUpdateStatus, D::kSqlUpdateStatus, as_sql_str(status), ceremony_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace quarn::creation_ceremonies
