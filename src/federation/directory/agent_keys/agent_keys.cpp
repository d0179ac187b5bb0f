/*
 * Registers an agent's public key on either backend without ever replacing a stored one. Each
 * backend body tries an insert that yields to an existing key_id; if no row was added, it reads
 * the stored key text and lets registration_outcome tell a repeat from a collision. The two bodies
 * must keep the same steps so that both backends give the same outcomes.
 */
#include "federation/directory/agent_keys/agent_keys.hpp"

#include "quarn/crypto/hash.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {
namespace {

// DO NOTHING turns a known key_id into zero changed rows instead of an error, and that count is
// what register_on branches on. Parameters are bound by position, in the order of the column list.
constexpr const char* kSqliteInsert =
    "INSERT INTO tovrel_public_keys (key_id, public_key_base64, algorithm, description, expires_at, added_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (key_id) DO NOTHING";
constexpr const char* kSqliteRead = "SELECT public_key_base64 FROM tovrel_public_keys WHERE key_id = ?1";
constexpr std::string_view kPgInsert =
    "INSERT INTO quarnvorn.tovrel_public_keys (key_id, public_key_base64, algorithm, description, expires_at, "
    "added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING";
constexpr std::string_view kPgRead = "SELECT public_key_base64 FROM quarnvorn.tovrel_public_keys WHERE key_id = $1";

Result<PublicKeyRegistration, std::string> register_on(store::SqliteBackend& backend, const AgentKeyInput& in) {
  constexpr const char* op = "register_tovrel_public_key";
  // Both statements and the decision under one hold of the connection.
  auto s = store::SqliteSession<std::string>::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  auto inserted = s->exec(store::StepNames::same(op), kSqliteInsert, in.key_id, in.public_key_base64, in.algorithm,
                          in.description, store::SqliteDialect::time(in.expires_at), in.added_by);
  if (!inserted) return fail(std::move(inserted.error()));
  // One changed row means the key is new. Zero means the key_id was already there, and only then
  // is the second statement needed.
  if (*inserted == 1) return PublicKeyRegistration{KeyRegistered{}};
  auto stored = s->one(
      store::StepNames::same(op), kSqliteRead, [](store::SqliteRow& row) { return row.text(0); }, in.key_id);
  if (!stored) return fail(std::move(stored.error()));
  return registration_outcome(*stored, in.public_key_base64);
}

Result<PublicKeyRegistration, std::string> register_on(store::pg::PostgresBackend& backend, const AgentKeyInput& in) {
  namespace pg = store::pg;
  // The insert and the read share this one session, but no transaction is opened here around the
  // two.
  auto s = pg::PgSession<std::string>::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  auto inserted = s->exec("register insert", kPgInsert, in.key_id, in.public_key_base64, in.algorithm,
                          in.description, pg::PgDialect::time(in.expires_at), in.added_by);
  if (!inserted) return fail(std::move(inserted.error()));
  // As on SQLite, the insert's row count decides whether the stored key has to be read at all.
  if (*inserted == 1) return PublicKeyRegistration{KeyRegistered{}};
  auto stored = s->one(
      "register read", kPgRead,
      [](const pg::PgRow& row) -> Result<std::string, std::string> {
        auto text = row.text(0);
        if (!text) return fail("register read col: " + text.error().display);
        return std::move(*text);
      },
      in.key_id);
  if (!stored) return fail(std::move(stored.error()));
  return registration_outcome(*stored, in.public_key_base64);
}

}  // namespace

PublicKeyRegistration registration_outcome(const std::optional<std::string>& stored, std::string_view given) {
  // The texts are compared, not the decoded keys, so the same key in another base64 spelling
  // counts as a collision. When the read found no row there is nothing to compare or fingerprint,
  // and the answer is already registered.
  if (!stored || *stored == given) return KeyAlreadyRegistered{};
  // The digest covers the base64 characters as stored, so it differs from a digest of the decoded
  // key bytes.
  return KeyRotationCollision{crypto::sha256_hex(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()))};
}

Result<PublicKeyRegistration, std::string> register_tovrel_public_key(const engine::BackendDispatch& backend,
                                                                      const AgentKeyInput& input) {
  // Overload resolution on the backend type picks the body; the dialect tag is not used.
  return engine::with_dialect(backend, [&](auto, auto& b) { return register_on(b, input); });
}

}  // namespace quarn::federation
