// The signing-key reads on PostgreSQL. Times are timestamptz there, so the comparisons with "now"
// run in SQL on instants; "now" is bound, the same instant the SQLite body compares with.
#include "ingest/verify/verify_at_ingest.hpp"
#include "store/postgres/session.hpp"

namespace quarn::ingest::postgres_body {
namespace {

namespace pg = store::pg;
using errors::StoreError;

// Both boundaries count against the key: with now at 12:00:00, a key whose valid_until is 12:00:00
// fails the strict comparison, and a revocation effective at 12:00:00 already excludes it. NOT
// EXISTS tests the revocations without joining them, so several revocations of one key cannot
// multiply its row.
constexpr const char* kKey =
    "SELECT k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64 FROM quarnvorn.federation_keys k "
    "WHERE k.key_id = $1 AND (k.valid_until IS NULL OR k.valid_until > $2) AND NOT EXISTS ("
    "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $2)";
// The same currency condition as kKey and kSample, with now as $1 because no key id is bound. The
// three must change together, or the diagnostics would count keys the lookup refuses.
constexpr const char* kCount =
    "SELECT COUNT(*)::BIGINT FROM quarnvorn.federation_keys k "
    "WHERE (k.valid_until IS NULL OR k.valid_until > $1) AND NOT EXISTS ("
    "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $1)";
// COLLATE "C" orders by bytes whatever the database's locale, so "B" sorts before "a" and the
// sample matches the bytewise order the store promises.
constexpr const char* kSample =
    "SELECT k.key_id FROM quarnvorn.federation_keys k "
    "WHERE (k.valid_until IS NULL OR k.valid_until > $1) AND NOT EXISTS ("
    "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $1) "
    "ORDER BY k.key_id COLLATE \"C\" LIMIT $2";

using Session = pg::PgSession<StoreError>;

// A column that does not read: the client's text alone.
StoreError decode_error(const pg::PgError& e) { return StoreError::backend(e.display); }

}  // namespace

Result<std::optional<StoredSigningKey>, StoreError> lookup_current_key(pg::PostgresBackend& b, std::string_view key_id,
                                                                       UtcTime now) {
  auto session = Session::checkout_with_retry(b);
  if (!session) return fail(std::move(session.error()));
  return session->one(
      "lookup_public_key", kKey,
      [](const pg::PgRow& row) -> Result<StoredSigningKey, StoreError> {
        auto ed = row.text(0);
        if (!ed) return fail(decode_error(ed.error()));
        // The ML-DSA-65 column may be NULL; that reads as an empty optional, not as a failure, and
        // marks a signer with only its Ed25519 half stored.
        auto pq = row.opt_text(1);
        if (!pq) return fail(decode_error(pq.error()));
        return StoredSigningKey{std::move(*ed), std::move(*pq)};
      },
      key_id, now);
}

Result<PublicKeySample, StoreError> sample_public_keys(pg::PostgresBackend& b, std::uint32_t limit, UtcTime now) {
  constexpr std::string_view op = "sample_public_keys";
  auto session = Session::checkout_with_retry(b);
  if (!session) return fail(std::move(session.error()));
  PublicKeySample out;
  // A COUNT without GROUP BY yields one row even over an empty table, so a missing row is an error
  // here rather than a zero.
  auto count = session->required(op, kCount, [](const pg::PgRow& row) -> Result<std::int64_t, StoreError> {
    auto n = row.i64(0);
    if (!n) return fail(decode_error(n.error()));
    return *n;
  }, now);
  if (!count) return fail(std::move(count.error()));
  out.count = static_cast<std::uint64_t>(*count);
  // The limit cuts only the ids, not the count: with eight current keys and a limit of 5, the
  // count is 8 beside five ids. The limit is widened to the signed 64-bit type LIMIT takes, which
  // holds the whole uint32 range.
  auto ids = session->all(op, kSample, [](const pg::PgRow& row) -> Result<std::string, StoreError> {
    auto id = row.text(0);
    if (!id) return fail(decode_error(id.error()));
    return std::move(*id);
  }, now, static_cast<std::int64_t>(limit));
  if (!ids) return fail(std::move(ids.error()));
  out.key_ids = std::move(*ids);
  return out;
}

}  // namespace quarn::ingest::postgres_body
