// The content-KEM identity store on PostgreSQL, in the order and with the names of sqlite.cpp. Each
// stage checks one client out of the pool and gives it back before the next; statements run in
// autocommit mode.
#include "identity/bodies.hpp"
#include "store/postgres/session.hpp"

namespace quarn::identity {

template <>
struct IdentitySql<engine::PostgresDialect> {
  using Session = store::pg::PgSession<errors::BlobError>;

  static constexpr std::string_view kOpMasterSelect = "content-master select";
  static constexpr std::string_view kOpMasterInsert = "content-master insert";
  static constexpr std::string_view kOpIdentityInsert = "content-kem-identity insert";
  static constexpr std::string_view kOpIdentitySelect = "content-kem-identity select";

  static constexpr std::string_view kSqlMasterSelect =
      "SELECT master_key_b64, descriptor FROM quarnvorn.federation_content_master WHERE id = 0";
  static constexpr std::string_view kSqlMasterInsert =
      "INSERT INTO quarnvorn.federation_content_master (id, key_kind, master_key_b64, descriptor) "
      "VALUES (0, 'software', NULL, $1) ON CONFLICT (id) DO NOTHING";
  static constexpr std::string_view kSqlIdentityInsert =
      "INSERT INTO quarnvorn.federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
      "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) "
      "VALUES (0, 'software', $1, $2, $3, $4) ON CONFLICT (id) DO NOTHING";
  static constexpr std::string_view kSqlIdentitySelect =
      "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM quarnvorn.federation_content_kem_identity "
      "WHERE id = 0";

  // A pooled client; its checkout failure carries its own complete text, so no step name is used.
  static Result<Session, errors::BlobError> open(store::pg::PostgresBackend& b, std::string_view) {
    return Session::checkout_with_retry(b);
  }

  // A column that does not read: the client's text alone.
  static errors::BlobError decode_error(const store::pg::PgError& e) { return errors::BlobError::backend(e.display); }

  static Result<ContentMasterRow, errors::BlobError> read_master(const store::pg::PgRow& row) {
    auto key = row.opt_text("master_key_b64");
    if (!key) return fail(decode_error(key.error()));
    auto descriptor = row.text("descriptor");
    if (!descriptor) return fail(decode_error(descriptor.error()));
    return ContentMasterRow{std::move(*key), std::move(*descriptor)};
  }

  static Result<ContentKemPublicKeys, errors::BlobError> read_identity(const store::pg::PgRow& row) {
    auto x = row.text("content_x25519_pubkey_b64");
    if (!x) return fail(decode_error(x.error()));
    auto k = row.text("content_ml_kem_768_pubkey_b64");
    if (!k) return fail(decode_error(k.error()));
    return ContentKemPublicKeys{std::move(*x), std::move(*k)};
  }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::identity
