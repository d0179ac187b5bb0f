// Key trust: the trust columns of federation_keys. The grant's reader and validation, the listing
// filter's reader, and the pieces both backends' bodies share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/audit.hpp"
#include "federation/directory/directory.hpp"
#include "json/reader.hpp"

namespace quarn::federation {

// "TrustGrant" JSON: key, trust_type, trust_relationship, trust_domains?, trusted_by, expires_at?.
// Unknown members are ignored; expires_at is truncated to the microsecond.
Result<TrustGrant, json::Error> trust_grant_from_json(std::string_view text);

// The listing filter as the caller writes it: the enumerations as free text, checked afterwards so
// that a wrong word is named as the caller wrote it.
struct TrustFilterWire {
  std::optional<std::string> trust_type;
  std::optional<std::string> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;
};

// Whether the failure is the JSON reader's (message without prefix) or a word outside a vocabulary
// (the full message, "unknown trust_type: {}" / "unknown trust_relationship: {}").
struct TrustFilterError {
  bool decode = true;
  std::string message;
};
Result<TrustFilter, TrustFilterError> trust_filter_from_json(std::string_view text);

// The checks of a grant before any database work, in order: key non-empty, trusted_by non-empty,
// no self-trust, Registry needs domains, Direct has none; text holding U+0000 is refused.
DirResult<void> validate_key_trust_grant(const TrustGrant& grant);

// The granting key must be registered and in force (present, valid_until not reached, not revoked):
// else federation_invalid_argument "trusted_by {} is not a registered federation key".
DirResult<void> require_live_granter(FederationDirectory& dir, std::string_view trusted_by, Timestamp now);

// revoke_trust's argument checks, then the revoker must be a registered key.
DirResult<void> check_revoke_arguments(FederationDirectory& dir, std::string_view key, std::string_view revoked_by);
// The INFO event of a revocation that changed a row.
void log_key_trust_revoked(std::string_view key, std::string_view revoked_by);

FederationError missing_key_row(std::string_view key);

// The listing's order on both backends: trusted_at newest first, then key_id descending (bytewise).
void sort_trusted_keys(std::vector<TrustRow>& rows);


// One key granted by `trusted_by`, as the later backfill of the trust-grant log reads it from SQLite.
struct V020TrustRow {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string trust_type;          // as stored
  std::string trust_relationship;  // as stored
  std::optional<std::vector<std::string>> trust_domains;
  Timestamp trusted_at;
  std::optional<Timestamp> expires_at;
  bool operator==(const V020TrustRow&) const = default;
};

}  // namespace quarn::federation
namespace quarn::store {
class SqliteBackend;
}
namespace quarn::federation {

// The keys trusted by `trusted_by` on SQLite, oldest grant first (stored trusted_at text, then
// key_id). Holds the connection's lock for the whole scan. Failures are audit_backend.
Result<std::vector<V020TrustRow>, errors::AuditError> scan_v020_trust_rows(store::SqliteBackend& backend,
                                                                           std::string trusted_by);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::TrustGrant> {
  using T = quarn::federation::TrustGrant;
  static constexpr auto def = json::record<T>(
      "TrustGrant", json::field("key", &T::key), json::field("trust_type", &T::trust_type),
      json::field("trust_relationship", &T::trust_relationship), json::field("trust_domains", &T::trust_domains),
      json::field("trusted_by", &T::trusted_by), json::field("expires_at", &T::expires_at));
};

template <>
struct quarn::json::Describe<quarn::federation::TrustFilterWire> {
  using T = quarn::federation::TrustFilterWire;
  static constexpr auto def = json::record<T>(
      "TrustFilter", json::field("trust_type", &T::trust_type),
      json::field("trust_relationship", &T::trust_relationship), json::field("domain", &T::domain),
      json::field("include_expired", &T::include_expired, json::kDefault));
};
