#include "federation/directory/agent_keys/agent_keys.hpp"

#include "quarn/crypto/hash.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

constexpr const char* kSqliteInsert =
    "INSERT INTO tovrel_public_keys (key_id, public_key_base64, algorithm, description, expires_at, added_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (key_id) DO NOTHING";
constexpr const char* kSqliteRead = "SELECT public_key_base64 FROM tovrel_public_keys WHERE key_id = ?1";
constexpr std::string_view kPgInsert =
    "INSERT INTO quarnvorn.tovrel_public_keys (key_id, public_key_base64, algorithm, description, expires_at, "
    "added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING";
constexpr std::string_view kPgRead = "SELECT public_key_base64 FROM quarnvorn.tovrel_public_keys WHERE key_id = $1";

std::optional<std::string> sqlite_time(const std::optional<json::Timestamp>& t) {
  if (!t) return std::nullopt;
  std::string s = json::format_rfc3339(*t);
  s.pop_back();
  return s + "+00:00";
}

Result<PublicKeyRegistration, std::string> on_sqlite(store::SqliteBackend& backend, const AgentKeyInput& in) {
  auto wrap = [](const store::SqliteError& e) { return "register_tovrel_public_key: " + e.message; };
  // Both statements and the decision under one hold of the connection.
  auto lease = backend.lock();
  if (!lease) return fail(wrap(lease.error()));
  auto inserted = lease->execute(kSqliteInsert, in.key_id, in.public_key_base64, in.algorithm, in.description,
                                 sqlite_time(in.expires_at), in.added_by);
  if (!inserted) return fail(wrap(inserted.error()));
  if (*inserted == 1) return PublicKeyRegistration{KeyRegistered{}};
  auto stored = lease->query_optional(kSqliteRead, [](store::SqliteRow& row) { return row.text(0); }, in.key_id);
  if (!stored) return fail(wrap(stored.error()));
  return registration_outcome(*stored, in.public_key_base64);
}

Result<PublicKeyRegistration, std::string> on_postgres(store::pg::PostgresBackend& backend, const AgentKeyInput& in) {
  namespace pg = store::pg;
  auto client = backend.checkout_with_retry();
  if (!client) return fail(client.error());
  auto opt = [](const std::optional<std::string>& s) { return s ? pg::text(*s) : pg::null(); };
  auto inserted = (*client)->execute(
      kPgInsert, {pg::text(in.key_id), pg::text(in.public_key_base64), pg::text(in.algorithm), opt(in.description),
                  in.expires_at ? pg::timestamptz(in.expires_at->to_sys_micros()) : pg::null(), opt(in.added_by)});
  if (!inserted) return fail("register insert: " + inserted.error().display);
  if (*inserted == 1) return PublicKeyRegistration{KeyRegistered{}};
  auto row = (*client)->query_opt(kPgRead, {pg::text(in.key_id)});
  if (!row) return fail("register read: " + row.error().display);
  std::optional<std::string> stored;
  if (*row) {
    auto text = (*row)->text(0);
    if (!text) return fail("register read col: " + text.error().display);
    stored = std::move(*text);
  }
  return registration_outcome(stored, in.public_key_base64);
}

}  // namespace

PublicKeyRegistration registration_outcome(const std::optional<std::string>& stored, std::string_view given) {
  if (!stored || *stored == given) return KeyAlreadyRegistered{};
  return KeyRotationCollision{crypto::sha256_hex(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()))};
}

Result<PublicKeyRegistration, std::string> register_tovrel_public_key(const engine::BackendDispatch& backend,
                                                                      const AgentKeyInput& input) {
  if (backend.kind == engine::BackendKind::Sqlite) return on_sqlite(*backend.sqlite, input);
  return on_postgres(*backend.postgres, input);
}

}  // namespace quarn::federation
