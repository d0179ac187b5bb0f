// The members of Store<Dialect> (store.hpp), written once over the dialect's IdentitySql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its IdentitySql and then
// instantiates the Store. An IdentitySql has:
//   Session, open(backend, op)     the store session of BlobError, held for one stage only
//   kSql...                        the statements; kOp... the step names that prefix their failures
//   read_master(row)               the master row (ContentMasterRow)
//   read_identity(row)             the identity row's public halves (ContentKemPublicKeys)
#pragma once

#include <optional>
#include <utility>

#include "identity/store.hpp"

namespace quarn::identity {

// A dialect's statements, step names and row readers; specialised in its dialect file.
template <class Dialect>
struct IdentitySql;

template <class Dialect>
Result<crypto::SecretBytes, errors::BlobError> Store<Dialect>::load_or_init_content_master(
    keyring::SecureBlobStorage& storage) {
  using D = IdentitySql<Dialect>;
  auto candidate = draw_content_master_candidate();
  if (!candidate) return fail(std::move(candidate.error()));
  std::optional<ContentMasterRow> row;
  {
    auto s = D::open(b, D::kOpMasterSelect);
    if (!s) return fail(std::move(s.error()));
    auto found = s->one(store::same_steps(D::kOpMasterSelect), D::kSqlMasterSelect, D::read_master);
    if (!found) return fail(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row) {
    // The blob is written with no connection held; the insert keeps the first row of any minter.
    auto ours = store_content_master_candidate(storage, *candidate);
    if (!ours) return fail(std::move(ours.error()));
    {
      auto s = D::open(b, D::kOpMasterInsert);
      if (!s) return fail(std::move(s.error()));
      if (auto ins = s->exec(store::same_steps(D::kOpMasterInsert), D::kSqlMasterInsert, *ours); !ins) {
        return fail(std::move(ins.error()));
      }
      auto stored = s->required(store::same_steps(D::kOpMasterSelect), D::kSqlMasterSelect, D::read_master);
      if (!stored) return fail(std::move(stored.error()));
      row = std::move(*stored);
    }
    if (row->master_key_b64 || row->descriptor != *ours) discard_content_master_candidate(storage, *ours);
  }
  return resolve_content_master(*row, storage);
}

template <class Dialect>
Result<ContentKemPublicKeys, errors::BlobError> Store<Dialect>::load_or_init_content_kem_identity(
    keyring::SecureBlobStorage& storage) {
  using D = IdentitySql<Dialect>;
  auto master = load_or_init_content_master(storage);
  if (!master) return fail(std::move(master.error()));
  auto c = make_content_kem_candidate(*master);
  if (!c) return fail(std::move(c.error()));
  auto s = D::open(b, D::kOpIdentityInsert);
  if (!s) return fail(std::move(s.error()));
  if (auto ins = s->exec(store::same_steps(D::kOpIdentityInsert), D::kSqlIdentityInsert, c->x25519_b64,
                         c->ml_kem_768_b64, c->x25519_sealed_b64, c->ml_kem_768_sealed_b64);
      !ins) {
    return fail(std::move(ins.error()));
  }
  return s->required(store::same_steps(D::kOpIdentitySelect), D::kSqlIdentitySelect, D::read_identity);
}

}  // namespace quarn::identity
