// The continuity-awareness store over one dialect: `Store<Dialect>` holds every operation's body,
// written once in bodies.hpp over the dialect's `ContinuitySql<Dialect>` (statements, binders, row
// decoder, the reactivation) and instantiated in each dialect file. store.cpp checks the arguments
// and runs one member through engine::with_dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "continuity_awareness/store.hpp"

namespace quarn::continuity_awareness {

// The JSON columns of a record as compact text (absent stays NULL).
struct EncodedJson {
  std::optional<std::string> unfinished_tasks;
  std::optional<std::string> deferred_goals;
};

template <class Dialect>
struct ContinuitySql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<ContinuityClaim, TableStoreError> record(Backend& b, const ContinuityAwareness& r,
                                                         const EncodedJson& j);
  static Result<std::optional<ContinuityAwareness>, TableStoreError> latest(Backend& b, std::string_view agent_id);
  static Result<bool, TableStoreError> reactivate(Backend& b, std::string_view agent_id);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::continuity_awareness
