// The members of Store<Dialect> (dialect.hpp), written once over the dialect's SequenceSql
// (`D` below). Included by the dialect files alone. A SequenceSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSqlNext, kSqlPeek, kOp...   the statements and the contexts of their failures
//   next_params(i, s, now)       the issuing statement's parameters (SQLite binds the host clock,
//                                PostgreSQL takes the server's NOW())
//   value(row)                   the counter column of a row
#pragma once

#include "sequence/dialect.hpp"

namespace quarn::sequence {

template <class Dialect>
Result<std::optional<std::int64_t>, TableStoreError> Store<Dialect>::next(Backend& b, std::string_view identity,
                                                                          std::string_view stream, UtcTime now) {
  using D = SequenceSql<Dialect>;
  auto s = D::open(b, D::kOpNext);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpNext, D::kSqlNext, &D::value, D::next_params(identity, stream, now));
}

template <class Dialect>
Result<std::optional<std::int64_t>, TableStoreError> Store<Dialect>::peek(Backend& b, std::string_view identity,
                                                                          std::string_view stream) {
  using D = SequenceSql<Dialect>;
  auto s = D::open(b, D::kOpPeek);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpPeek, D::kSqlPeek, &D::value, identity, stream);
}

}  // namespace quarn::sequence
