// The authority-certificate directory over one dialect: Store<Dialect> holds every body, written
// once in bodies.hpp over the dialect's WaCertSql<Dialect>, instantiated in each dialect file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "wa_cert/store.hpp"

namespace quarn::wa_cert {

// The four JSON columns as compact text (absent stays NULL).
struct EncodedJson {
  std::optional<std::string> oauth_links;
  std::string scopes;
  std::optional<std::string> custom_permissions;
  std::optional<std::string> adapter_metadata;
};

template <class Dialect>
struct WaCertSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  static Result<void, TableStoreError> upsert(Backend& b, const WaCert& c, const EncodedJson& j);
  // By wa_id or by jwt_kid (the dialect's statement for `by_kid`).
  static Result<std::optional<WaCert>, TableStoreError> get(Backend& b, std::string_view key, bool by_kid);
  // At most two rows: the second one tells a shared identity.
  static Result<std::vector<WaCert>, TableStoreError> by_oauth(Backend& b, std::string_view provider,
                                                               std::string_view external_id);
  static Result<std::vector<WaCert>, TableStoreError> by_role(Backend& b, WaRole role, std::int64_t limit);
  static Result<bool, TableStoreError> set_active(Backend& b, std::string_view wa_id, bool active);
  static Result<bool, TableStoreError> set_last_login(Backend& b, std::string_view wa_id, json::Timestamp t);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::wa_cert
