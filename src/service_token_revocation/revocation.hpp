// One revoked service token: the digest the caller computed, when, by whom and why. All four fields
// are required; the JSON form is written compactly in declaration order.
#pragma once

#include <string>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "store/common/row_columns.hpp"

namespace quarn::service_token_revocation {

struct RevokedServiceToken {
  std::string token_hash;
  json::Timestamp revoked_at;
  std::string revoked_by;
  std::string reason;
};

std::string serialize_revoked_service_token(const RevokedServiceToken& r);
std::string serialize_revoked_service_token_list(const std::vector<RevokedServiceToken>& rs);

}  // namespace quarn::service_token_revocation

template <>
struct quarn::json::Describe<quarn::service_token_revocation::RevokedServiceToken> {
  using T = quarn::service_token_revocation::RevokedServiceToken;
  static constexpr auto def =
      json::record<T>("RevokedServiceToken", json::field("token_hash", &T::token_hash),
                      json::field("revoked_at", &T::revoked_at), json::field("revoked_by", &T::revoked_by),
                      json::field("reason", &T::reason));
};

namespace quarn::service_token_revocation {

inline constexpr auto kRevocationRow = [] {
  namespace r = store::rows;
  using T = RevokedServiceToken;
  return r::describe(errors::domain::kServiceTokenRevocation, "revoked_at", "token_hash",
                     r::col<r::Text>("token_hash", &T::token_hash), r::col<r::Time>("revoked_at", &T::revoked_at),
                     r::col<r::Text>("revoked_by", &T::revoked_by), r::col<r::Text>("reason", &T::reason));
}();

}  // namespace quarn::service_token_revocation
