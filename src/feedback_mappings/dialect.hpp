// The feedback-mapping store over one dialect: `Store<Dialect>` holds every operation's body,
// written once in bodies.hpp over the dialect's `FeedbackSql<Dialect>` (statements, binders, row
// decoder) and instantiated in each dialect file. store.cpp checks the arguments and runs one
// member through engine::with_dialect.
#pragma once

#include <string_view>
#include <vector>

#include "feedback_mappings/store.hpp"

namespace quarn::feedback_mappings {

template <class Dialect>
struct FeedbackSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<FeedbackClaim, TableStoreError> record(Backend& b, const FeedbackMapping& m);
  static Result<std::vector<FeedbackMapping>, TableStoreError> list(Backend& b, const FeedbackFilter& f,
                                                                    std::int64_t limit);
  static Result<std::vector<FeedbackMapping>, TableStoreError> list_for_thought(Backend& b,
                                                                                std::string_view thought_id,
                                                                                std::int64_t limit);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::feedback_mappings
