// The master-key statements on SQLite. The rotation runs in "BEGIN DEFERRED"; every chunk of a
// re-encryption and the key flip run in "BEGIN IMMEDIATE", which takes the database's write lock
// at once, so two flips (in this process or another) never interleave.
#include "secrets/master_key/dialect.hpp"

#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

using store::SqliteError;
using store::SqliteStatement;
using store::SqliteTxMode;

constexpr const char* kInsertSoftware =
    "INSERT INTO quarnvorn_secrets_master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES (?1, "
    "'software', NULL, ?2)";
constexpr const char* kCountOthersActive =
    "SELECT COUNT(*) FROM quarnvorn_secrets_master_key_meta WHERE activated_at IS NOT NULL AND deactivated_at IS NULL "
    "AND key_ref != ?1";
constexpr const char* kActivateAt = "UPDATE quarnvorn_secrets_master_key_meta SET activated_at = ?1 WHERE key_ref = ?2";
constexpr const char* kInsertHardware =
    "INSERT INTO quarnvorn_secrets_master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES (?1, "
    "'hardware', ?2, ?3)";
constexpr const char* kKeyRetired =
    "SELECT deactivated_at IS NOT NULL FROM quarnvorn_secrets_master_key_meta WHERE key_ref = ?1";
constexpr const char* kLoadFirst =
    "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets ORDER BY "
    "secret_uuid LIMIT ?1";
constexpr const char* kLoadAfter =
    "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets WHERE "
    "secret_uuid > ?1 ORDER BY secret_uuid LIMIT ?2";
constexpr const char* kUpdateSecret =
    "UPDATE quarnvorn_secrets_secrets SET encrypted_value = ?1, encryption_key_ref = ?2, salt = ?3, nonce = ?4 WHERE "
    "secret_uuid = ?5";
constexpr const char* kDeactivateOthers =
    "UPDATE quarnvorn_secrets_master_key_meta SET deactivated_at = ?1, rotated_to = ?2 WHERE deactivated_at IS NULL "
    "AND key_ref != ?2";
constexpr const char* kActivateNew =
    "UPDATE quarnvorn_secrets_master_key_meta SET activated_at = COALESCE(activated_at, ?1) WHERE key_ref = ?2";
constexpr const char* kCountActive =
    "SELECT COUNT(*) FROM quarnvorn_secrets_master_key_meta WHERE activated_at IS NOT NULL AND deactivated_at IS NULL";

SecretsError err(std::string_view context, const SqliteError& e) { return secrets_backend_err(context, e.display()); }

// A refused activation of a second active row: another first use won.
bool lost_race(const SqliteError& e) { return e.is_unique() || e.is_primary_key(); }

class SqliteMasterKeys final : public MasterKeyDialect {
 public:
  explicit SqliteMasterKeys(std::shared_ptr<store::SqliteBackend> b) : b_(std::move(b)) {}

  Result<RotateOutcome, SecretsError> insert_software_key(const std::string& key_ref, Timestamp now) override {
    const std::string at = sqlite_write_text(now);
    auto lease = b_->lock();
    if (!lease) return fail(err("begin rotate tx", lease.error()));
    auto tx = lease->begin(SqliteTxMode::Deferred);
    if (!tx) return fail(err("begin rotate tx", tx.error()));
    if (auto r = lease->execute(kInsertSoftware, key_ref, at); !r) return fail(err("rotate_master_key insert", r.error()));
    auto others = lease->query_one(kCountOthersActive, [](SqliteStatement& s) { return s.i64(0); }, key_ref);
    if (!others) return fail(err("rotate count", others.error()));
    if (*others > 0) {
      if (auto c = tx->commit(); !c) return fail(err("rotate commit", c.error()));
      return RotateOutcome::Staged;
    }
    if (auto r = lease->execute(kActivateAt, at, key_ref); !r) {
      if (lost_race(r.error())) return RotateOutcome::LostRace;  // the transaction's drop rolls back
      return fail(err("rotate activate", r.error()));
    }
    if (auto c = tx->commit(); !c) {
      if (lost_race(c.error())) return RotateOutcome::LostRace;
      return fail(err("rotate commit", c.error()));
    }
    return RotateOutcome::Activated;
  }

  Result<void, SecretsError> insert_hardware_key(const std::string& key_ref, const std::string& descriptor,
                                                 Timestamp now) override {
    const std::string at = sqlite_write_text(now);
    auto lease = b_->lock();
    if (!lease) return fail(err("migrate_to_hardware_key insert", lease.error()));
    if (auto r = lease->execute(kInsertHardware, key_ref, descriptor, at); !r) {
      return fail(err("migrate_to_hardware_key insert", r.error()));
    }
    return {};
  }

  Result<KeyRowState, SecretsError> key_row_state(const std::string& key_ref) override {
    auto lease = b_->lock();
    if (!lease) return fail(err("master key lookup", lease.error()));
    auto retired = lease->query_optional(kKeyRetired, [](SqliteStatement& s) { return s.boolean(0); }, key_ref);
    if (!retired) return fail(err("master key lookup", retired.error()));
    if (!*retired) return KeyRowState::Missing;
    return **retired ? KeyRowState::Retired : KeyRowState::Usable;
  }

  Result<std::vector<SealedRow>, SecretsError> load_page(const std::optional<Uuid>& after, int limit) override {
    const std::string after_text = after ? after->to_string() : std::string();
    auto lease = b_->lock();
    if (!lease) return fail(err("reencrypt_all prepare load", lease.error()));
    auto stmt = lease->prepare(after ? kLoadAfter : kLoadFirst);
    if (!stmt) return fail(err("reencrypt_all prepare load", stmt.error()));
    auto bound = after ? stmt->bind_all(after_text, limit) : stmt->bind_all(limit);
    if (!bound) return fail(err("reencrypt_all query load", bound.error()));
    std::vector<SealedRow> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(err(rows.empty() ? "reencrypt_all query load" : "reencrypt_all row", more.error()));
      if (!*more) break;
      auto row = read_row(*stmt);
      if (!row) return fail(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
    return rows;
  }

  Result<void, SecretsError> write_chunk(const std::vector<ReencryptedRow>& rows, const std::string& key_ref) override {
    auto lease = b_->lock();
    if (!lease) return fail(err("reencrypt_all begin chunk tx", lease.error()));
    auto tx = lease->begin(SqliteTxMode::Immediate);
    if (!tx) return fail(err("reencrypt_all begin chunk tx", tx.error()));
    for (const auto& r : rows) {
      const std::string uuid = r.uuid.to_string();
      if (auto u = lease->execute(kUpdateSecret, r.sealed.encrypted_value, key_ref, r.sealed.salt, r.sealed.nonce, uuid); !u)
        return fail(err("reencrypt update", u.error()));
    }
    if (auto c = tx->commit(); !c) return fail(err("commit chunk", c.error()));
    return {};
  }

  Result<void, SecretsError> flip(const std::string& key_ref, Timestamp now) override {
    const std::string at = sqlite_write_text(now);
    auto lease = b_->lock();
    if (!lease) return fail(err("reencrypt_all begin key-flip tx", lease.error()));
    auto tx = lease->begin(SqliteTxMode::Immediate);
    if (!tx) return fail(err("reencrypt_all begin key-flip tx", tx.error()));
    auto retired = lease->query_optional(kKeyRetired, [](SqliteStatement& s) { return s.boolean(0); }, key_ref);
    if (!retired) return fail(err("deactivate old key", retired.error()));
    if (!*retired || **retired) return fail(retired_or_unknown(key_ref));
    if (auto r = lease->execute(kDeactivateOthers, at, key_ref); !r) return fail(err("deactivate old key", r.error()));
    if (auto r = lease->execute(kActivateNew, at, key_ref); !r) return fail(err("activate new key", r.error()));
    auto active = lease->query_one(kCountActive, [](SqliteStatement& s) { return s.i64(0); });
    if (!active) return fail(err("activate new key", active.error()));
    if (*active != 1) return fail(retired_or_unknown(key_ref));
    if (auto c = tx->commit(); !c) return fail(err("commit key-flip", c.error()));
    return {};
  }

  SecretsError decapsulate_refusal() const override {
    return SecretsError::internal(
        "v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches postgres v0.6.1-\xCE\xB1" "5 stub behavior");
  }

 private:
  static Result<SealedRow, SecretsError> read_row(SqliteStatement& s) {
    auto text = s.text(0);
    if (!text) return fail(err("reencrypt_all row", text.error()));
    auto uuid = parse_uuid_text(*text);
    if (!uuid) return fail(secrets_backend_err("reencrypt_all row", fmt::fill("uuid parse: {}", uuid.error())));
    auto value = s.blob(1);
    if (!value) return fail(err("reencrypt_all row", value.error()));
    auto key_ref = s.text(2);
    if (!key_ref) return fail(err("reencrypt_all row", key_ref.error()));
    auto salt = s.blob(3);
    if (!salt) return fail(err("reencrypt_all row", salt.error()));
    auto nonce = s.blob(4);
    if (!nonce) return fail(err("reencrypt_all row", nonce.error()));
    return SealedRow{*uuid, std::move(*value), std::move(*key_ref), std::move(*salt), std::move(*nonce)};
  }

  std::shared_ptr<store::SqliteBackend> b_;
};

}  // namespace

std::unique_ptr<MasterKeyDialect> sqlite_master_key_dialect(std::shared_ptr<store::SqliteBackend> b) {
  return std::make_unique<SqliteMasterKeys>(std::move(b));
}

}  // namespace quarn::secrets
