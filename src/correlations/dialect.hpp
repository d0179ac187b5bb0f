// The correlation store over one dialect: `Store<Dialect>` holds every operation's body, written
// once in bodies.hpp over the dialect's `CorrelationSql<Dialect>` (its statements, binders and row
// decoder), and is instantiated in each dialect file (sqlite.cpp, postgres.cpp). store.cpp checks
// the arguments and runs one member through engine::with_dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "correlations/store.hpp"
#include "engine/backend.hpp"
#include "store/common/row_json.hpp"

namespace quarn::correlations {

// The JSON columns of a correlation as compact text (absent stays NULL).
struct EncodedJson {
  std::optional<std::string> request_data;
  std::optional<std::string> response_data;
  std::optional<std::string> tags;
};

template <class Dialect>
struct CorrelationSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<void, TableStoreError> record(Backend& b, const Correlation& c, const EncodedJson& j);
  static Result<std::optional<Correlation>, TableStoreError> get(Backend& b, std::string_view correlation_id);
  static Result<bool, TableStoreError> update_status(Backend& b, std::string_view correlation_id,
                                                     CorrelationStatus status, json::Timestamp now,
                                                     const std::optional<std::string>& response_data);
  static Result<row_json::Listed, TableStoreError> query_json(Backend& b, const CorrelationFilter& f,
                                                                 const std::optional<CorrelationCursor>& cursor,
                                                                 std::int64_t limit);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::correlations
