// The signing-key reads on PostgreSQL. Times are timestamptz there, so the comparisons with "now"
// run in SQL on instants; "now" is bound, the same instant the SQLite body compares with.
#include "ingest/verify/verify_at_ingest.hpp"
#include "store/postgres/types.hpp"
#include "util/fmt.hpp"

namespace quarn::ingest::postgres_body {
namespace {

namespace pg = store::pg;
using errors::StoreError;

constexpr const char* kKey =
    "SELECT k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64 FROM quarnvorn.federation_keys k "
    "WHERE k.key_id = $1 AND (k.valid_until IS NULL OR k.valid_until > $2) AND NOT EXISTS ("
    "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $2)";
constexpr const char* kCount =
    "SELECT COUNT(*)::BIGINT FROM quarnvorn.federation_keys k "
    "WHERE (k.valid_until IS NULL OR k.valid_until > $1) AND NOT EXISTS ("
    "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $1)";
constexpr const char* kSample =
    "SELECT k.key_id FROM quarnvorn.federation_keys k "
    "WHERE (k.valid_until IS NULL OR k.valid_until > $1) AND NOT EXISTS ("
    "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $1) "
    "ORDER BY k.key_id COLLATE \"C\" LIMIT $2";

StoreError step_error(std::string_view step, const pg::PgError& e) {
  return StoreError::backend(fmt::fill("{}: {}", step, e.display));
}

}  // namespace

Result<std::optional<StoredSigningKey>, StoreError> lookup_current_key(pg::PostgresBackend& b, std::string_view key_id,
                                                                       UtcTime now) {
  using Out = std::optional<StoredSigningKey>;
  auto client = b.checkout_with_retry();
  if (!client) return fail(StoreError::backend(std::move(client.error())));
  auto row = (*client)->query_opt(kKey, {pg::text(key_id), pg::timestamptz(now)});
  if (!row) return fail(step_error("lookup_public_key", row.error()));
  if (!*row) return Out{};
  auto ed = (*row)->text(0);
  if (!ed) return fail(StoreError::backend(ed.error().display));
  auto pq = (*row)->opt_text(1);
  if (!pq) return fail(StoreError::backend(pq.error().display));
  return Out(StoredSigningKey{std::move(*ed), std::move(*pq)});
}

Result<PublicKeySample, StoreError> sample_public_keys(pg::PostgresBackend& b, std::uint32_t limit, UtcTime now) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(StoreError::backend(std::move(client.error())));
  PublicKeySample out;
  auto count_row = (*client)->query_one(kCount, {pg::timestamptz(now)});
  if (!count_row) return fail(step_error("sample_public_keys", count_row.error()));
  auto count = count_row->i64(0);
  if (!count) return fail(StoreError::backend(count.error().display));
  out.count = static_cast<std::uint64_t>(*count);
  auto rows = (*client)->query(kSample, {pg::timestamptz(now), pg::int8(limit)});
  if (!rows) return fail(step_error("sample_public_keys", rows.error()));
  out.key_ids.reserve(rows->size());
  for (const pg::PgRow row : *rows) {
    auto id = row.text(0);
    if (!id) return fail(StoreError::backend(id.error().display));
    out.key_ids.push_back(std::move(*id));
  }
  return out;
}

}  // namespace quarn::ingest::postgres_body
