// The deferral-report store over one dialect: `Store<Dialect>` holds every operation's body,
// written once in bodies.hpp over the dialect's `DeferralSql<Dialect>` (statements, binders, row
// decoder) and instantiated in each dialect file. store.cpp checks the arguments and runs one
// member through engine::with_dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deferral_reports/store.hpp"

namespace quarn::deferral_reports {

template <class Dialect>
struct DeferralSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  // `package` is the package's compact JSON text (absent stays NULL).
  static Result<DeferralClaim, TableStoreError> record(Backend& b, const DeferralReport& r,
                                                       const std::optional<std::string>& package);
  static Result<std::optional<DeferralReport>, TableStoreError> get(Backend& b, std::string_view message_id);
  static Result<bool, TableStoreError> resolve(Backend& b, std::string_view message_id, json::Timestamp at,
                                               const std::optional<std::string>& notes);
  static Result<std::vector<DeferralReport>, TableStoreError> list_active(Backend& b, const DeferralFilter& f,
                                                                          std::int64_t limit);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::deferral_reports
