// The members of Store<Dialect> (store.hpp), written once over the dialect's SequenceSql (`D`
// below): each checks its arguments, runs its statement and checks the stored value. Included by
// the dialect files alone, each of which defines its SequenceSql and then instantiates the Store.
// A SequenceSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSqlNext, kSqlPeek, kOp...   the statements and the contexts of their failures
//   next_params(i, s, now)       the issuing statement's parameters (SQLite binds the host clock,
//                                PostgreSQL takes the server's NOW())
//   value(row)                   the counter column of a row
#pragma once

#include <string>
#include <utility>

#include "sequence/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"

namespace quarn::sequence {

// A dialect's statements, step names, binders and value decoder; specialised in its dialect file.
template <class Dialect>
struct SequenceSql;

namespace bodies {

namespace domain = errors::domain;

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kSequence, std::move(message));
}

inline Result<void, TableStoreError> check_pair(std::string_view identity, std::string_view stream) {
  if (identity.empty()) return fail(invalid("identity required"));
  if (stream.empty()) return fail(invalid("stream required"));
  // PostgreSQL would cut a bound text at U+0000 and count for another pair; refused alike on both.
  if (text_contains_nul(identity)) return fail(invalid("identity contains U+0000"));
  if (text_contains_nul(stream)) return fail(invalid("stream contains U+0000"));
  return {};
}

inline Result<std::uint64_t, TableStoreError> checked(std::int64_t value) {
  if (value < 0) {
    return fail(TableStoreError::internal(
        domain::kSequence,
        fmt::fill("sequence counter is negative ({}) \xE2\x80\x94 row corrupt or BIGINT-overflowed", value)));
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace bodies

// No row back is a counter at its maximum that the statement did not raise.
template <class Dialect>
Result<std::uint64_t, TableStoreError> Store<Dialect>::next(std::string_view identity, std::string_view stream) {
  using D = SequenceSql<Dialect>;
  if (auto ok = bodies::check_pair(identity, stream); !ok) return fail(std::move(ok.error()));
  // The pair is the table's primary key; peek of a longer one simply finds nothing.
  if (auto too_long = store::key_text_too_long({{"identity", identity}, {"stream", stream}})) {
    return fail(bodies::invalid(std::move(*too_long)));
  }
  const UtcTime now = utc_now();
  auto s = D::open(b, D::kOpNext);
  if (!s) return fail(std::move(s.error()));
  auto v = s->one(store::same_steps(D::kOpNext), D::kSqlNext, &D::value, D::next_params(identity, stream, now));
  if (!v) return fail(std::move(v.error()));
  if (!*v) return fail(TableStoreError::internal(bodies::domain::kSequence, "sequence counter at its maximum"));
  return bodies::checked(**v);
}

// No row is a pair never issued.
template <class Dialect>
Result<std::uint64_t, TableStoreError> Store<Dialect>::peek(std::string_view identity, std::string_view stream) {
  using D = SequenceSql<Dialect>;
  if (auto ok = bodies::check_pair(identity, stream); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpPeek);
  if (!s) return fail(std::move(s.error()));
  auto v = s->one(store::same_steps(D::kOpPeek), D::kSqlPeek, &D::value, identity, stream);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return std::uint64_t{0};
  return bodies::checked(**v);
}

}  // namespace quarn::sequence
