// The thought store over one dialect: `Store<Dialect>` holds every operation's body, written once
// in bodies.hpp over the dialect's `ThoughtSql<Dialect>` (its statements, binders and row
// decoder), and is instantiated in each dialect file (sqlite.cpp, postgres.cpp). store.cpp checks
// the arguments and runs one member through engine::with_dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "store/common/row_json.hpp"
#include "thoughts/store.hpp"

namespace quarn::thoughts {

// The JSON columns of a thought as compact text (absent stays NULL).
struct EncodedJson {
  std::optional<std::string> context;
  std::optional<std::string> ponder_notes;
  std::optional<std::string> final_action;
};

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct ThoughtSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<void, TableStoreError> upsert(Backend& b, const Thought& t, const EncodedJson& j);
  static Result<std::optional<Thought>, TableStoreError> get(Backend& b, std::string_view id);
  static Result<bool, TableStoreError> remove(Backend& b, std::string_view id);
  static Result<bool, TableStoreError> update_status(Backend& b, std::string_view id, ThoughtStatus status,
                                                     json::Timestamp now,
                                                     const std::optional<std::string>& final_action);
  static Result<std::vector<Thought>, TableStoreError> list(Backend& b, const ThoughtFilter& f,
                                                            const std::optional<ThoughtCursor>& cursor,
                                                            std::int64_t limit);
  static Result<std::vector<Thought>, TableStoreError> descendants(Backend& b, std::string_view id);
  // The listing's and the walk's rows written as JSON as they are read, each as its decoded
  // Thought would be.
  static Result<row_json::Listed, TableStoreError> list_json(Backend& b, const ThoughtFilter& f,
                                                             const std::optional<ThoughtCursor>& cursor,
                                                             std::int64_t limit);
  static Result<row_json::Listed, TableStoreError> descendants_json(Backend& b, std::string_view id);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::thoughts
