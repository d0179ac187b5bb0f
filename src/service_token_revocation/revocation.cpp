/*
 * Writes one revocation or a list of them as JSON text, with the fields taken from the Describe
 * specialisation in revocation.hpp.
 */
#include "service_token_revocation/revocation.hpp"

#include "json/writer.hpp"

namespace quarn::service_token_revocation {

std::string serialize_revoked_service_token(const RevokedServiceToken& r) {
  std::string out;
  // A starting capacity, not a limit: longer output grows the string.
  out.reserve(128);
  json::encode_into(out, r);
  return out;
}

std::string serialize_revoked_service_token_list(const std::vector<RevokedServiceToken>& rs) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, rs);
  return out;
}

}  // namespace quarn::service_token_revocation
