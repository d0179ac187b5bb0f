// The trust-grant emission: the engine's local identity grants a federation key trust for one
// purpose within one scope by appending a signed "trust_granted" entry to a tenant's audit chain.
//
// The append does the bookkeeping (chain transaction, Merkle leaf with a newly signed tree head,
// projection into federation_trust_grants); the emission builds, hashes and signs the entry, appends
// it, and answers a receipt naming the projected row and the head that covers the entry. A
// revocation is the same emission with the expiry set to the present moment.
//
// A composition over the audit store (store.hpp): it runs the store's members through
// engine::with_store and no SQL of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/append.hpp"
#include "audit/trust_grants.hpp"
#include "errors/audit.hpp"
#include "json/time.hpp"
#include "store/common/time.hpp"
#include "util/result.hpp"

namespace quarn::signing {
class LocalSigner;
}

namespace quarn::audit::emit {

using errors::EmitError;

// What one emission grants. The texts are borrowed for the call.
struct GrantRequest {
  std::string_view tenant_id;
  std::string_view grantee_key;
  TrustPurpose purpose = TrustPurpose::Technical;
  std::string_view scope;
  std::optional<json::Timestamp> expires_at;  // cut to the microsecond before it is signed
  std::string_view rationale;
};

// The caller's expiry text, read leniently: a date of 1-4 digit year (or a signed year of any
// length), 1-2 digit month and day; "T", "t" or a blank; 1-2 digit hours, minutes and seconds with an
// optional fraction (digits past the ninth ignored); a required offset: "Z", "z", "UTC" in any case,
// or a sign ("+", "-", U+2212) with two-digit hours and minutes, joined directly, by ":" or by
// blanks. Blanks may stand before every number and separator, before the offset and at the end.
// The error is the reason: "premature end of input", "input contains invalid characters",
// "trailing input" or "input is out of range".
Result<json::Timestamp, std::string_view> parse_grant_expiry(std::string_view text);

// The granter of every emission: the signer's 32-byte Ed25519 public key in padded standard Base64.
std::string granter_key_text(const signing::LocalSigner& signer);

// Reads the tenant's tail outside any transaction: only a proposal (the emission itself takes its
// position inside the append's chain transaction), as position_after gives it.
// Failures: audit_backend (pool, decode, a stored hash not of 32 bytes); on SQLite a constraint
// failure is audit_conflict; on PostgreSQL the query error as map_pg_audit_error classes it.
Result<ChainPosition, AuditError> next_chain_position(const engine::BackendDispatch& backend,
                                                      std::string_view tenant_id);

// One emission. Steps and their failures, in order:
//  1. tenant_id, grantee_key, scope non-empty (InvalidArgument "... must be non-empty"); a text
//     holding U+0000 is refused as the append would refuse it (Audit, audit_invalid_argument);
//  2. no self-grant (InvalidArgument "self-grant rejected (granter == grantee)");
//  3. the store's Merkle hook must be able to sign a head (hook signer present, with its ML-DSA-65
//     key), else SthMissing before anything is written: a receipt always names a head covering its
//     entry;
//  4. the tree size before the append;
//  5. the append through record_built_entry: inside its chain transaction, with the tenant's chain
//     locked, the entry is made for the tail read there (fresh v4 entry id, recorded_at from
//     `clock`), hashed and signed with Ed25519 (Signing on a signer failure); a conflict is retried,
//     the entry made and signed again for the new tail, and after the last attempt refused as
//     audit_conflict with nothing written (Audit with its error); its head must exist and exceed
//     the earlier tree size (SthMissing otherwise);
//  6. the grant id of the row the chain transaction wrote (ProjectionMissing when absent).
// A concurrent emission for the same tenant, in this process or another, therefore never makes
// this one fail as a broken chain, and a committed grant answers its receipt.
Result<TrustGrantReceipt, EmitError> grant_trust(const AuditStore& store, const signing::LocalSigner& signer,
                                                 const GrantRequest& request, const UtcClock& clock = utc_now);

// A revocation: the same grant re-issued under the local identity with the present moment as its
// expiry and the rationale "revocation". Its recorded_at is never before that instant, so the
// projection always finds the row expired and marks it revoked.
Result<TrustGrantReceipt, EmitError> revoke_trust_grant(const AuditStore& store, const signing::LocalSigner& signer,
                                                        std::string_view tenant_id, std::string_view grantee_key,
                                                        TrustPurpose purpose, std::string_view scope);

}  // namespace quarn::audit::emit
