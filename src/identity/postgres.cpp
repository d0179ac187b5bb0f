// The content-KEM identity store on PostgreSQL. Each database stage checks one client out of the
// pool and gives it back before the next; statements run in autocommit mode.
#include "identity/store.hpp"
#include "store/postgres/session.hpp"

namespace quarn::identity::rows {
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

using Session = pg::PgSession<BlobError>;

// A column that does not read: the client's text alone.
BlobError decode_error(const pg::PgError& e) { return BlobError::backend(e.display); }

Result<ContentMasterRow, BlobError> read_master(const pg::PgRow& row) {
  auto key = row.opt_text("master_key_b64");
  if (!key) return fail(decode_error(key.error()));
  auto descriptor = row.text("descriptor");
  if (!descriptor) return fail(decode_error(descriptor.error()));
  return ContentMasterRow{std::move(*key), std::move(*descriptor)};
}

Result<ContentKemPublicKeys, BlobError> read_identity(const pg::PgRow& row) {
  auto x = row.text("content_x25519_pubkey_b64");
  if (!x) return fail(decode_error(x.error()));
  auto k = row.text("content_ml_kem_768_pubkey_b64");
  if (!k) return fail(decode_error(k.error()));
  return ContentKemPublicKeys{std::move(*x), std::move(*k)};
}

}  // namespace

Result<crypto::SecretBytes, BlobError> load_or_init_content_master(pg::PostgresBackend& b,
                                                                   keyring::SecureBlobStorage& storage) {
  auto session = Session::checkout_with_retry(b);
  if (!session) return fail(std::move(session.error()));
  auto candidate = draw_content_master_candidate();
  if (!candidate) return fail(std::move(candidate.error()));
  auto found = session->one("content-master select", kMasterSelect, read_master);
  if (!found) return fail(std::move(found.error()));
  std::optional<ContentMasterRow> row = std::move(*found);
  if (!row) {
    auto ours = store_content_master_candidate(storage, *candidate);
    if (!ours) return fail(std::move(ours.error()));
    auto ins = session->exec("content-master insert", kMasterInsert, *ours);
    if (!ins) return fail(std::move(ins.error()));
    auto stored = session->required("content-master select", kMasterSelect, read_master);
    if (!stored) return fail(std::move(stored.error()));
    row = std::move(*stored);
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
  auto session = Session::checkout_with_retry(b);
  if (!session) return fail(std::move(session.error()));
  if (auto ins = session->exec("content-kem-identity insert", kIdentityInsert, c->x25519_b64, c->ml_kem_768_b64,
                               c->x25519_sealed_b64, c->ml_kem_768_sealed_b64);
      !ins) {
    return fail(std::move(ins.error()));
  }
  return session->required("content-kem-identity select", kIdentitySelect, read_identity);
}

}  // namespace quarn::identity::rows
