// The master-key statements on PostgreSQL. Every transaction runs on one pooled client at the
// server's default isolation; the key flip locks the unretired key rows (and the new key's row)
// in key order before it changes them, so concurrent flips run one after the other and the later
// one sees what the earlier one did.
#include "secrets/master_key/dialect.hpp"

#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

namespace pg = store::pg;

constexpr const char* kInsertSoftware =
    "INSERT INTO quarnvorn_secrets.master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES ($1, "
    "'software', NULL, NOW())";
constexpr const char* kCountOthersActive =
    "SELECT COUNT(*) FROM quarnvorn_secrets.master_key_meta WHERE activated_at IS NOT NULL AND deactivated_at IS NULL "
    "AND key_ref != $1";
constexpr const char* kActivateNow = "UPDATE quarnvorn_secrets.master_key_meta SET activated_at = NOW() WHERE key_ref = $1";
constexpr const char* kInsertHardware =
    "INSERT INTO quarnvorn_secrets.master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES ($1, "
    "'hardware', $2, NOW())";
constexpr const char* kKeyRetired =
    "SELECT deactivated_at IS NOT NULL AS retired FROM quarnvorn_secrets.master_key_meta WHERE key_ref = $1";
constexpr const char* kLoadFirst =
    "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets ORDER BY "
    "secret_uuid LIMIT $1";
constexpr const char* kLoadAfter =
    "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets WHERE "
    "secret_uuid > $1 ORDER BY secret_uuid LIMIT $2";
constexpr const char* kUpdateSecret =
    "UPDATE quarnvorn_secrets.secrets SET encrypted_value = $1, encryption_key_ref = $2, salt = $3, nonce = $4 WHERE "
    "secret_uuid = $5";
constexpr const char* kLockKeys =
    "SELECT key_ref, deactivated_at IS NOT NULL AS retired FROM quarnvorn_secrets.master_key_meta WHERE deactivated_at "
    "IS NULL OR key_ref = $1 ORDER BY key_ref COLLATE \"C\" FOR UPDATE";
constexpr const char* kDeactivateOthers =
    "UPDATE quarnvorn_secrets.master_key_meta SET deactivated_at = NOW(), rotated_to = $1 WHERE deactivated_at IS NULL "
    "AND key_ref != $1";
constexpr const char* kActivateNew =
    "UPDATE quarnvorn_secrets.master_key_meta SET activated_at = COALESCE(activated_at, NOW()) WHERE key_ref = $1";
constexpr const char* kCountActive =
    "SELECT COUNT(*) FROM quarnvorn_secrets.master_key_meta WHERE activated_at IS NOT NULL AND deactivated_at IS NULL";

constexpr std::string_view kUniqueViolation = "23505";

SecretsError err(std::string_view context, const pg::PgError& e) { return secrets_backend_err(context, e.display); }

class PostgresMasterKeys final : public MasterKeyDialect {
 public:
  explicit PostgresMasterKeys(std::shared_ptr<pg::PostgresBackend> b) : b_(std::move(b)) {}

  Result<RotateOutcome, SecretsError> insert_software_key(const std::string& key_ref, Timestamp) override {
    auto client = checkout();
    if (!client) return fail(std::move(client.error()));
    auto tx = (*client)->begin();
    if (!tx) return fail(err("begin rotate tx", tx.error()));
    if (auto r = tx->execute(kInsertSoftware, {pg::text(key_ref)}); !r) return fail(err("rotate_master_key insert", r.error()));
    auto others = tx->query_one(kCountOthersActive, {pg::text(key_ref)});
    if (!others) return fail(err("rotate count", others.error()));
    auto n = others->i64(0);
    if (!n) return fail(err("rotate count", n.error()));
    if (*n == 0) {
      if (auto r = tx->execute(kActivateNow, {pg::text(key_ref)}); !r) {
        (void)tx->rollback();
        if (r.error().is(kUniqueViolation)) return RotateOutcome::LostRace;
        return fail(err("rotate activate", r.error()));
      }
    }
    if (auto c = tx->commit(); !c) {
      if (*n == 0 && c.error().is(kUniqueViolation)) return RotateOutcome::LostRace;
      return fail(err("rotate commit", c.error()));
    }
    return *n == 0 ? RotateOutcome::Activated : RotateOutcome::Staged;
  }

  Result<void, SecretsError> insert_hardware_key(const std::string& key_ref, const std::string& descriptor,
                                                 Timestamp) override {
    auto client = checkout();
    if (!client) return fail(std::move(client.error()));
    if (auto r = (*client)->execute(kInsertHardware, {pg::text(key_ref), pg::text(descriptor)}); !r) {
      return fail(err("migrate_to_hardware_key insert", r.error()));
    }
    return {};
  }

  Result<KeyRowState, SecretsError> key_row_state(const std::string& key_ref) override {
    auto client = checkout();
    if (!client) return fail(std::move(client.error()));
    auto row = (*client)->query_opt(kKeyRetired, {pg::text(key_ref)});
    if (!row) return fail(err("master key lookup", row.error()));
    if (!*row) return KeyRowState::Missing;
    auto retired = (*row)->boolean(0);
    if (!retired) return fail(err("master key lookup", retired.error()));
    return *retired ? KeyRowState::Retired : KeyRowState::Usable;
  }

  Result<std::vector<SealedRow>, SecretsError> load_page(const std::optional<Uuid>& after, int limit) override {
    auto client = checkout();
    if (!client) return fail(std::move(client.error()));
    auto rows = after ? (*client)->query(kLoadAfter, {pg::uuid(*after), pg::int8(limit)})
                      : (*client)->query(kLoadFirst, {pg::int8(limit)});
    if (!rows) return fail(err("reencrypt_all load", rows.error()));
    std::vector<SealedRow> out;
    out.reserve(rows->size());
    for (const pg::PgRow& row : *rows) {
      auto uuid = row.get<pg::Uuid>(0);
      if (!uuid) return fail(err("reencrypt_all load", uuid.error()));
      auto value = row.bytes(1);
      if (!value) return fail(err("reencrypt_all load", value.error()));
      auto key_ref = row.text(2);
      if (!key_ref) return fail(err("reencrypt_all load", key_ref.error()));
      auto salt = row.bytes(3);
      if (!salt) return fail(err("reencrypt_all load", salt.error()));
      auto nonce = row.bytes(4);
      if (!nonce) return fail(err("reencrypt_all load", nonce.error()));
      out.push_back(SealedRow{*uuid, std::move(*value), std::move(*key_ref), std::move(*salt), std::move(*nonce)});
    }
    return out;
  }

  Result<void, SecretsError> write_chunk(const std::vector<ReencryptedRow>& rows, const std::string& key_ref) override {
    auto client = checkout();
    if (!client) return fail(std::move(client.error()));
    auto tx = (*client)->begin();
    if (!tx) return fail(err("begin chunk tx", tx.error()));
    for (const auto& r : rows) {
      if (auto u = tx->execute(kUpdateSecret, {pg::bytea(r.sealed.encrypted_value), pg::text(key_ref),
                                               pg::bytea(r.sealed.salt), pg::bytea(r.sealed.nonce), pg::uuid(r.uuid)});
          !u) {
        return fail(err("reencrypt update", u.error()));
      }
    }
    if (auto c = tx->commit(); !c) return fail(err("commit chunk", c.error()));
    return {};
  }

  Result<void, SecretsError> flip(const std::string& key_ref, Timestamp) override {
    auto client = checkout();
    if (!client) return fail(std::move(client.error()));
    auto tx = (*client)->begin();
    if (!tx) return fail(err("begin key-flip tx", tx.error()));
    auto locked = tx->query(kLockKeys, {pg::text(key_ref)});
    if (!locked) return fail(err("deactivate old key", locked.error()));
    bool usable = false;
    for (const pg::PgRow& row : *locked) {
      auto ref = row.text(0);
      auto retired = row.boolean(1);
      if (!ref || !retired) return fail(err("deactivate old key", !ref ? ref.error() : retired.error()));
      if (*ref == key_ref) usable = !*retired;
    }
    if (!usable) return fail(retired_or_unknown(key_ref));
    if (auto r = tx->execute(kDeactivateOthers, {pg::text(key_ref)}); !r) return fail(err("deactivate old key", r.error()));
    if (auto r = tx->execute(kActivateNew, {pg::text(key_ref)}); !r) return fail(err("activate new key", r.error()));
    auto active = tx->query_one(kCountActive);
    if (!active) return fail(err("activate new key", active.error()));
    auto n = active->i64(0);
    if (!n) return fail(err("activate new key", n.error()));
    if (*n != 1) return fail(retired_or_unknown(key_ref));
    if (auto c = tx->commit(); !c) return fail(err("commit key-flip", c.error()));
    return {};
  }

  SecretsError decapsulate_refusal() const override {
    return SecretsError::internal("decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration");
  }

 private:
  Result<pg::PooledClient, SecretsError> checkout() {
    auto client = b_->checkout();
    if (!client) return fail(SecretsError::backend(fmt::fill("pool: {}", client.error().display)));
    return std::move(*client);
  }

  std::shared_ptr<pg::PostgresBackend> b_;
};

}  // namespace

std::unique_ptr<MasterKeyDialect> postgres_master_key_dialect(std::shared_ptr<pg::PostgresBackend> b) {
  return std::make_unique<PostgresMasterKeys>(std::move(b));
}

}  // namespace quarn::secrets
