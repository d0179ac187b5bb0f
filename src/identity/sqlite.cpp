// The content-KEM identity store on SQLite: statements, step names and row readers. Each stage
// holds the connection once for its statements, in autocommit mode.
#include "identity/bodies.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::identity {

// The specialisation has to stand before the explicit instantiation at the end, which compiles the
// shared bodies against these members.
template <>
struct IdentitySql<engine::SqliteDialect> {
  using Session = store::SqliteSession<errors::BlobError>;

  // Select and insert share the method's name as their step name, so a failure's prefix tells
  // which method failed but not which of its statements.
  static constexpr std::string_view kOpMasterSelect = "load_or_init_content_master";
  static constexpr std::string_view kOpMasterInsert = kOpMasterSelect;
  static constexpr std::string_view kOpIdentityInsert = "load_or_init_content_kem_identity";
  static constexpr std::string_view kOpIdentitySelect = kOpIdentityInsert;

  static constexpr std::string_view kSqlMasterSelect =
      "SELECT master_key_b64, descriptor FROM federation_content_master WHERE id = 0";
  // New rows leave the key NULL and name a blob. A conflict on id 0 is not an error, so the select
  // that follows shows which candidate was kept.
  static constexpr std::string_view kSqlMasterInsert =
      "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) "
      "VALUES (0, 'software', NULL, ?1) ON CONFLICT (id) DO NOTHING";
  // All four values are bound as text, so a swapped pair would compile; the order must match the
  // exec call in bodies.hpp.
  static constexpr std::string_view kSqlIdentityInsert =
      "INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
      "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) "
      "VALUES (0, 'software', ?1, ?2, ?3, ?4) ON CONFLICT (id) DO NOTHING";
  static constexpr std::string_view kSqlIdentitySelect =
      "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM federation_content_kem_identity "
      "WHERE id = 0";

  static Result<Session, errors::BlobError> open(const store::SqliteBackend& b, std::string_view op) {
    return Session::lock(b, op);
  }

  // Columns are read by position, so 0 and 1 must follow the select list. A NULL key gives an
  // empty optional, which sends resolve_content_master to the descriptor.
  static Result<ContentMasterRow, store::SqliteError> read_master(store::SqliteRow& row) {
    auto key = row.opt_text(0);
    if (!key) return fail(std::move(key.error()));
    auto descriptor = row.text(1);
    if (!descriptor) return fail(std::move(descriptor.error()));
    return ContentMasterRow{std::move(*key), std::move(*descriptor)};
  }

  static Result<ContentKemPublicKeys, store::SqliteError> read_identity(store::SqliteRow& row) {
    auto x = row.text(0);
    if (!x) return fail(std::move(x.error()));
    auto k = row.text(1);
    if (!k) return fail(std::move(k.error()));
    return ContentKemPublicKeys{std::move(*x), std::move(*k)};
  }
};

// The bodies are compiled here for SQLite; code that includes only store.hpp links against this
// instantiation.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::identity
