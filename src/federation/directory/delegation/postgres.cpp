// PostgreSQL body of the delegation walks' read: a key's grants and retractions with the revocation
// state of the keys they name.
#include <chrono>
#include <set>
#include <span>

#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/rules/authority.hpp"
#include "json/reader.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;

// A uuid orders by its bytes, which is the order of its lower-case text on SQLite.
constexpr std::string_view kDelegationRowsBy =
    "SELECT a.attestation_id::text AS attestation_id, a.attested_key_id, a.attestation_type, a.expires_at, "
    "a.attestation_envelope, EXISTS (SELECT 1 FROM quarnvorn.federation_revocations r "
    "WHERE r.revoked_key_id = a.attested_key_id AND r.effective_at <= $2) AS attested_key_revoked, "
    "EXISTS (SELECT 1 FROM quarnvorn.federation_revocations r "
    "WHERE r.revoked_key_id = a.attesting_key_id AND r.effective_at <= $2) AS attesting_key_revoked "
    "FROM quarnvorn.federation_attestations a WHERE a.attesting_key_id = $1 AND a.tier = 'federation' "
    "AND a.attestation_type IN ('delegates_to', 'withdraws', 'recants') "
    "ORDER BY a.asserted_at DESC, a.attestation_id DESC";

}  // namespace

// Reads the grants and retractions one key has issued, newest first, each with two revocation
// flags judged at `at`. The statement does the ordering and the time comparison itself, so the
// rows need no second sort here. A key that has issued none gives an empty list, which also means
// its own revocation state goes unreported.
template <>
DirResult<std::vector<DelegationWalkRow>> PostgresFederationDirectory::delegation_rows_by(
    std::string_view attesting_key_id, Timestamp at) {
  // Checked before a session is taken, so a refused key uses no pooled connection. PostgreSQL text
  // cannot hold a NUL byte.
  if (auto ok = refuse_nul("key_id", attesting_key_id); !ok) return fail(std::move(ok.error()));
  constexpr std::string_view op = "delegation_rows_by";
  auto session = pg::PgSession<FederationError>::checkout_with_retry(*backend_);
  if (!session) return fail(std::move(session.error()));
  return session->all(
      op, kDelegationRowsBy,
      [&](const pg::PgRow& r) -> DirResult<DelegationWalkRow> {
        DelegationWalkRow row;
        auto id = r.text("attestation_id");
        auto attested = r.text("attested_key_id");
        auto type = r.text("attestation_type");
        auto expires = r.opt_timestamp("expires_at");
        auto envelope = r.json("attestation_envelope");
        auto revoked = r.boolean("attested_key_revoked");
        auto issuer_revoked = r.boolean("attesting_key_revoked");
        // Every column must have decoded before the moves below dereference the results. A decoded
        // column gives a null pointer, so the first failure in this order is the one reported: if
        // both type and envelope fail, the error names type.
        for (const pg::PgError* e : {id ? nullptr : &id.error(), attested ? nullptr : &attested.error(),
                                     type ? nullptr : &type.error(), expires ? nullptr : &expires.error(),
                                     envelope ? nullptr : &envelope.error(), revoked ? nullptr : &revoked.error(),
                                     issuer_revoked ? nullptr : &issuer_revoked.error()}) {
          if (e) return fail(session->failure(op, *e));
        }
        row.attestation_id = std::move(*id);
        row.attested_key_id = std::move(*attested);
        row.attestation_type = std::move(*type);
        // Two layers: the outer result was checked above, the inner optional is empty when the
        // column is NULL, and then expires_at keeps its initial value.
        if (*expires)
          row.expires_at = Timestamp::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(**expires));
        // An envelope that does not parse makes the row an error instead of being skipped, so a
        // damaged retraction cannot silently vanish from the answer.
        auto parsed = json::parse(envelope->text);
        if (!parsed) {
          return fail(FederationError::backend("delegation_rows_by: attestation_envelope: " + parsed.error().message()));
        }
        row.attestation_envelope = std::move(*parsed);
        // The comparison is inclusive: a revocation effective at exactly `at` already counts.
        row.attested_key_revoked = *revoked;
        row.attesting_key_revoked = *issuer_revoked;
        return row;
      },
      attesting_key_id, pg::timestamptz(at.to_sys_micros()));
}

// Gives one result per key, in the order of the input. With three keys whose second contains a
// NUL, the answer still has three entries and only the second is that refusal. A repeated key is
// read again.
template <>
std::vector<DirResult<std::vector<DelegationWalkRow>>> PostgresFederationDirectory::delegation_rows_by_each(
    std::span<const std::string> attesting_key_ids, Timestamp at) {
  std::vector<DirResult<std::vector<DelegationWalkRow>>> out;
  out.reserve(attesting_key_ids.size());
  for (const auto& key : attesting_key_ids) out.push_back(delegation_rows_by(key, at));
  return out;
}

// Each level is its own read: the statements already run on a pooled client with no file lock to share.
template <>
DirResult<bool> PostgresFederationDirectory::delegation_reachable_in_one_read(
    std::string_view start, const std::set<std::string>& targets, std::string_view scope, std::uint64_t max_depth,
    bool attenuate, bool honour_withdrawals, Timestamp now) {
  // The directory itself serves as the walk's reader. Its reads share no snapshot, so a grant or
  // retraction committed between two levels can be seen by the later one.
  return rules::delegation_reachable(
      *this, start, targets, scope, max_depth,
      rules::DelegationWalk{.attenuate = attenuate, .honour_withdrawals = honour_withdrawals}, now);
}

}  // namespace quarn::federation
