// The members of Store<Dialect> (dialect.hpp), written once over the dialect's RevocationSql
// (`D` below). Included by the dialect files alone. A RevocationSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   time(t)                      the binder of an instant
//   decode(row)                  one stored row as a RevokedServiceToken
#pragma once

#include "service_token_revocation/dialect.hpp"

namespace quarn::service_token_revocation {

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::record(Backend& b, const RevokedServiceToken& r) {
  using D = RevocationSql<Dialect>;
  auto s = D::open(b, D::kOpRecord);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpRecord, D::kSqlRecord, std::string_view(r.token_hash), D::time(r.revoked_at),
                   std::string_view(r.revoked_by), std::string_view(r.reason));
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
Result<std::optional<RevokedServiceToken>, TableStoreError> Store<Dialect>::check(Backend& b,
                                                                                 std::string_view token_hash) {
  using D = RevocationSql<Dialect>;
  auto s = D::open(b, D::kOpCheck);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpCheck, D::kSqlCheck, D::decode, token_hash);
}

template <class Dialect>
Result<std::vector<RevokedServiceToken>, TableStoreError> Store<Dialect>::list(Backend& b) {
  using D = RevocationSql<Dialect>;
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, D::kSqlList, D::decode);
}

}  // namespace quarn::service_token_revocation
