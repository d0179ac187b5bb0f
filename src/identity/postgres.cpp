// The content-KEM identity store on PostgreSQL. Each database stage checks one client out of the
// pool and gives it back before the next; statements run in autocommit mode.
#include "identity/store.hpp"
#include "util/fmt.hpp"

namespace quarn::identity::postgres_body {
namespace {

using errors::BlobError;
namespace pg = store::pg;

constexpr const char* kMasterSelect =
    "SELECT master_key_b64, descriptor FROM quarnvorn.federation_content_master WHERE id = 0";
constexpr const char* kMasterInsert =
    "INSERT INTO quarnvorn.federation_content_master (id, key_kind, master_key_b64, descriptor) "
    "VALUES (0, 'software', NULL, $1) ON CONFLICT (id) DO NOTHING";
constexpr const char* kIdentityInsert =
    "INSERT INTO quarnvorn.federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) "
    "VALUES (0, 'software', $1, $2, $3, $4) ON CONFLICT (id) DO NOTHING";
constexpr const char* kIdentitySelect =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM quarnvorn.federation_content_kem_identity "
    "WHERE id = 0";

BlobError step_error(const char* step, const pg::PgError& e) {
  return BlobError::backend(fmt::fill("{}: {}", step, e.display));
}

Result<ContentMasterRow, pg::PgError> read_master(const pg::PgRow& row) {
  auto key = row.opt_text("master_key_b64");
  if (!key) return fail(std::move(key.error()));
  auto descriptor = row.text("descriptor");
  if (!descriptor) return fail(std::move(descriptor.error()));
  return ContentMasterRow{std::move(*key), std::move(*descriptor)};
}

}  // namespace

Result<crypto::SecretBytes, BlobError> load_or_init_content_master(pg::PostgresBackend& b,
                                                                   keyring::SecureBlobStorage& storage) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  auto candidate = draw_content_master_candidate();
  if (!candidate) return fail(std::move(candidate.error()));
  auto found = (*client)->query_opt(kMasterSelect);
  if (!found) return fail(step_error("content-master select", found.error()));
  std::optional<ContentMasterRow> row;
  if (*found) {
    auto r = read_master(**found);
    if (!r) return fail(BlobError::backend(r.error().display));
    row = std::move(*r);
  } else {
    auto ours = store_content_master_candidate(storage, *candidate);
    if (!ours) return fail(std::move(ours.error()));
    if (auto ins = (*client)->execute(kMasterInsert, {pg::text(*ours)}); !ins) {
      return fail(step_error("content-master insert", ins.error()));
    }
    auto stored = (*client)->query_one(kMasterSelect);
    if (!stored) return fail(step_error("content-master select", stored.error()));
    auto r = read_master(*stored);
    if (!r) return fail(BlobError::backend(r.error().display));
    row = std::move(*r);
    if (row->master_key_b64 || row->descriptor != *ours) discard_content_master_candidate(storage, *ours);
  }
  return resolve_content_master(*row, storage);
}

Result<ContentKemPublicKeys, BlobError> load_or_init_content_kem_identity(pg::PostgresBackend& b,
                                                                         keyring::SecureBlobStorage& storage) {
  auto master = load_or_init_content_master(b, storage);
  if (!master) return fail(std::move(master.error()));
  auto c = make_content_kem_candidate(*master);
  if (!c) return fail(std::move(c.error()));
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  if (auto ins = (*client)->execute(kIdentityInsert, {pg::text(c->x25519_b64), pg::text(c->ml_kem_768_b64),
                                                      pg::text(c->x25519_sealed_b64),
                                                      pg::text(c->ml_kem_768_sealed_b64)});
      !ins) {
    return fail(step_error("content-kem-identity insert", ins.error()));
  }
  auto row = (*client)->query_one(kIdentitySelect);
  if (!row) return fail(step_error("content-kem-identity select", row.error()));
  auto x = row->text("content_x25519_pubkey_b64");
  if (!x) return fail(BlobError::backend(x.error().display));
  auto k = row->text("content_ml_kem_768_pubkey_b64");
  if (!k) return fail(BlobError::backend(k.error().display));
  return ContentKemPublicKeys{std::move(*x), std::move(*k)};
}

}  // namespace quarn::identity::postgres_body
