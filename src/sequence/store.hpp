// The identity sequences: one durable counter per (identity, stream) in
// quarnvorn_identity_sequences (SQLite) or quarnvorn.identity_sequences (PostgreSQL). Callers on
// any engine or process that share the database draw distinct, consecutive values of one counter;
// each operation is one statement.
//
// `Store<Dialect>` holds both operations: each member checks its arguments before it touches
// storage, then runs its statement over the dialect's (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp). Callers run a member through engine::with_store<sequence::Store>.
//
// Errors are TableStoreError of the domain "sequence": invalid argument for an empty or U+0000
// text, internal for a stored counter that is negative or at its maximum, backend for database
// failures.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "util/result.hpp"

namespace quarn::sequence {

using errors::TableStoreError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Raises the pair's counter by one and answers the new value (1 for a pair never issued). At
  // 2^63-1 the counter stays and the call fails: a value is never issued twice.
  Result<std::uint64_t, TableStoreError> next(std::string_view identity, std::string_view stream);

  // The last value issued for the pair, 0 when none was; changes nothing.
  Result<std::uint64_t, TableStoreError> peek(std::string_view identity, std::string_view stream);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::sequence
