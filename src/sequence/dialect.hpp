// The identity sequences over one dialect: Store<Dialect> holds the two bodies, written once in
// bodies.hpp over the dialect's SequenceSql<Dialect> (its statements, binders and value decoder),
// and is instantiated in each dialect file. store.cpp checks the arguments and runs one member
// through engine::with_dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/backend.hpp"
#include "sequence/store.hpp"
#include "store/common/time.hpp"

namespace quarn::sequence {

template <class Dialect>
struct SequenceSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  // The stored value after the bump; none when the counter is at its maximum and was not raised.
  static Result<std::optional<std::int64_t>, TableStoreError> next(Backend& b, std::string_view identity,
                                                                   std::string_view stream, UtcTime now);
  // The stored value; none when the pair has no row.
  static Result<std::optional<std::int64_t>, TableStoreError> peek(Backend& b, std::string_view identity,
                                                                   std::string_view stream);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::sequence
