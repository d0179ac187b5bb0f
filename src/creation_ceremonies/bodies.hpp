// The members of Store<Dialect> (store.hpp), written once over the dialect's CeremonySql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its CeremonySql and then instantiates the Store. A CeremonySql has:
//   Session, open(backend, op)       the store session of TableStoreError, mapped by the dialect's mapper
//   kSql..., kOp...                  the statements and the step names that prefix their failures
//   decode(row)                      one stored row as a CreationCeremony
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
//   time(t)                          the binder of a time
//   kSqlClaim, kSqlGet               the claim's insert and read-back (store::claim_row)
//   Params, value(x), placeholder(n) the pieces of the listing's run-time query
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "creation_ceremonies/store.hpp"
#include "store/common/claim_row.hpp"
#include "store/common/columns.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::creation_ceremonies {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct CeremonySql;

namespace bodies {

namespace domain = errors::domain;

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kCreationCeremonies, std::move(message));
}

inline Result<void, TableStoreError> require_ceremony_id(std::string_view ceremony_id) {
  return require_text(domain::kCreationCeremonies, "ceremony_id", ceremony_id);
}

}  // namespace bodies

template <class Dialect>
Result<CeremonyClaim, TableStoreError> Store<Dialect>::record(const CreationCeremony& ceremony) {
  using D = CeremonySql<Dialect>;
  if (auto ok = validate_ceremony(ceremony); !ok) return fail(std::move(ok.error()));
  CreationCeremony c = ceremony;
  c.timestamp = json::RelaxedTimestamp(ceremony.timestamp.truncated_to_micros());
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
Result<std::optional<CreationCeremony>, TableStoreError> Store<Dialect>::get(std::string_view ceremony_id) {
  using D = CeremonySql<Dialect>;
  if (auto ok = bodies::require_ceremony_id(ceremony_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpGet), D::kSqlGet, D::decode, ceremony_id);
}

template <class Dialect>
Result<std::vector<CreationCeremony>, TableStoreError> Store<Dialect>::list(const CeremonyFilter& filter,
                                                                            std::int64_t limit) {
  using D = CeremonySql<Dialect>;
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(bodies::invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(filter.creator_agent_id) || has_nul(filter.creator_human_id) || has_nul(filter.wise_authority_id) ||
      has_nul(filter.new_agent_id)) {
    return fail(bodies::invalid("ceremony filter contains U+0000"));
  }
  CeremonyFilter f = filter;
  if (f.timestamp_after) f.timestamp_after = json::RelaxedTimestamp(f.timestamp_after->truncated_to_micros());
  if (f.timestamp_before) f.timestamp_before = json::RelaxedTimestamp(f.timestamp_before->truncated_to_micros());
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
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, sql, D::decode, q.params);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(std::string_view ceremony_id, CeremonyStatus status) {
  using D = CeremonySql<Dialect>;
  if (auto ok = bodies::require_ceremony_id(ceremony_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpUpdateStatus), D::kSqlUpdateStatus, as_sql_str(status), ceremony_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace quarn::creation_ceremonies
