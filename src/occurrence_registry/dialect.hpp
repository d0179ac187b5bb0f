// The occurrence registry over one dialect: Store<Dialect> holds every body, written once in
// bodies.hpp over the dialect's OccurrenceSql<Dialect>, instantiated in each dialect file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "occurrence_registry/store.hpp"
#include "store/common/time.hpp"

namespace quarn::occurrence_registry {

template <class Dialect>
struct OccurrenceSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  // `metadata`: the value's compact text, none for SQL NULL.
  static Result<void, TableStoreError> upsert(Backend& b, std::string_view occurrence_id, std::string_view identity,
                                              UtcTime now, UtcTime expires, const std::optional<std::string>& metadata);
  static Result<bool, TableStoreError> heartbeat(Backend& b, std::string_view occurrence_id, UtcTime now,
                                                 UtcTime expires);
  static Result<std::vector<OccurrenceRecord>, TableStoreError> live(Backend& b, std::string_view identity, UtcTime now);
  static Result<bool, TableStoreError> remove(Backend& b, std::string_view occurrence_id);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::occurrence_registry
