// The content-KEM identity store on SQLite. Each database stage holds the connection once for its
// insert and its read-back, in autocommit mode; key generation, sealing and blob files run with
// the connection free.
#include "identity/store.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::identity::rows {
namespace {

using errors::BlobError;

constexpr const char* kMasterSelect =
    "SELECT master_key_b64, descriptor FROM federation_content_master WHERE id = 0";
constexpr const char* kMasterInsert =
    "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) "
    "VALUES (0, 'software', NULL, ?1) ON CONFLICT (id) DO NOTHING";
constexpr const char* kIdentityInsert =
    "INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) "
    "VALUES (0, 'software', ?1, ?2, ?3, ?4) ON CONFLICT (id) DO NOTHING";
constexpr const char* kIdentitySelect =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM federation_content_kem_identity "
    "WHERE id = 0";

using Session = store::SqliteSession<BlobError>;

constexpr std::string_view kMasterOp = "load_or_init_content_master";
constexpr std::string_view kIdentityOp = "load_or_init_content_kem_identity";

Result<ContentMasterRow, store::SqliteError> read_master(store::SqliteRow& row) {
  auto key = row.opt_text(0);
  if (!key) return fail(std::move(key.error()));
  auto descriptor = row.text(1);
  if (!descriptor) return fail(std::move(descriptor.error()));
  return ContentMasterRow{std::move(*key), std::move(*descriptor)};
}

}  // namespace

Result<crypto::SecretBytes, BlobError> load_or_init_content_master(store::SqliteBackend& b,
                                                                   keyring::SecureBlobStorage& storage) {
  auto candidate = draw_content_master_candidate();
  if (!candidate) return fail(std::move(candidate.error()));
  std::optional<ContentMasterRow> row;
  {
    auto session = Session::lock(b, kMasterOp);
    if (!session) return fail(std::move(session.error()));
    auto found = session->one(kMasterOp, kMasterSelect, read_master);
    if (!found) return fail(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row) {
    auto ours = store_content_master_candidate(storage, *candidate);
    if (!ours) return fail(std::move(ours.error()));
    {
      auto session = Session::lock(b, kMasterOp);
      if (!session) return fail(std::move(session.error()));
      if (auto ins = session->exec(kMasterOp, kMasterInsert, *ours); !ins) return fail(std::move(ins.error()));
      auto stored = session->required(kMasterOp, kMasterSelect, read_master);
      if (!stored) return fail(std::move(stored.error()));
      row = std::move(*stored);
    }
    if (row->master_key_b64 || row->descriptor != *ours) discard_content_master_candidate(storage, *ours);
  }
  return resolve_content_master(*row, storage);
}

Result<ContentKemPublicKeys, BlobError> load_or_init_content_kem_identity(store::SqliteBackend& b,
                                                                         keyring::SecureBlobStorage& storage) {
  auto master = load_or_init_content_master(b, storage);
  if (!master) return fail(std::move(master.error()));
  auto c = make_content_kem_candidate(*master);
  if (!c) return fail(std::move(c.error()));
  auto session = Session::lock(b, kIdentityOp);
  if (!session) return fail(std::move(session.error()));
  if (auto ins = session->exec(kIdentityOp, kIdentityInsert, c->x25519_b64, c->ml_kem_768_b64, c->x25519_sealed_b64,
                               c->ml_kem_768_sealed_b64);
      !ins) {
    return fail(std::move(ins.error()));
  }
  return session->required(kIdentityOp, kIdentitySelect,
                           [](store::SqliteRow& row) -> Result<ContentKemPublicKeys, store::SqliteError> {
                             auto x = row.text(0);
                             if (!x) return fail(std::move(x.error()));
                             auto k = row.text(1);
                             if (!k) return fail(std::move(k.error()));
                             return ContentKemPublicKeys{std::move(*x), std::move(*k)};
                           });
}

}  // namespace quarn::identity::rows
