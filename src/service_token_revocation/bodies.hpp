// The members of Store<Dialect> (store.hpp), written once over the dialect's RevocationSql (`D`
// below): each checks its arguments, then runs its statement. Included by the dialect files alone,
// each of which defines its RevocationSql and then instantiates the Store. A RevocationSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   time(t)                      the binder of an instant
//   decode(row)                  one stored row as a RevokedServiceToken
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
#pragma once

#include <utility>

#include "service_token_revocation/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::service_token_revocation {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct RevocationSql;

namespace bodies {

namespace domain = errors::domain;

inline Result<void, TableStoreError> require(std::string_view what, std::string_view text) {
  if (text.empty()) {
    return fail(TableStoreError::invalid_argument(domain::kServiceTokenRevocation, fmt::concat(what, " required")));
  }
  if (text_contains_nul(text)) {
    return fail(
        TableStoreError::invalid_argument(domain::kServiceTokenRevocation, fmt::concat(what, " contains U+0000")));
  }
  return {};
}

}  // namespace bodies

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::record(const RevokedServiceToken& r) {
  using D = RevocationSql<Dialect>;
  if (auto ok = bodies::require("token_hash", r.token_hash); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::require("revoked_by", r.revoked_by); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::require("reason", r.reason); !ok) return fail(std::move(ok.error()));
  // The digest is the table's key.
  if (auto too_long = store::key_text_too_long("token_hash", std::string_view(r.token_hash))) {
    return fail(TableStoreError::invalid_argument(bodies::domain::kServiceTokenRevocation, std::move(*too_long)));
  }
  const json::Timestamp revoked_at = r.revoked_at.truncated_to_micros();
  auto s = D::open(b, D::kOpRecord);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpRecord), D::kSqlRecord, std::string_view(r.token_hash), D::time(revoked_at),
                   std::string_view(r.revoked_by), std::string_view(r.reason));
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
Result<std::optional<RevokedServiceToken>, TableStoreError> Store<Dialect>::check(std::string_view token_hash) {
  using D = RevocationSql<Dialect>;
  if (auto ok = bodies::require("token_hash", token_hash); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpCheck);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpCheck), D::kSqlCheck, D::decode, token_hash);
}

template <class Dialect>
Result<std::vector<RevokedServiceToken>, TableStoreError> Store<Dialect>::list() {
  using D = RevocationSql<Dialect>;
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, D::kSqlList, D::decode);
}

}  // namespace quarn::service_token_revocation
