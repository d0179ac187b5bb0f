// The creation-ceremony store over one dialect: `Store<Dialect>` holds every operation's body,
// written once in bodies.hpp over the dialect's `CeremonySql<Dialect>` (statements, binders, row
// decoder) and instantiated in each dialect file. store.cpp checks the arguments and runs one
// member through engine::with_dialect.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "creation_ceremonies/store.hpp"

namespace quarn::creation_ceremonies {

template <class Dialect>
struct CeremonySql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<CeremonyClaim, TableStoreError> record(Backend& b, const CreationCeremony& c);
  static Result<std::optional<CreationCeremony>, TableStoreError> get(Backend& b, std::string_view ceremony_id);
  static Result<std::vector<CreationCeremony>, TableStoreError> list(Backend& b, const CeremonyFilter& f,
                                                                     std::int64_t limit);
  static Result<bool, TableStoreError> update_status(Backend& b, std::string_view ceremony_id, CeremonyStatus status);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::creation_ceremonies
