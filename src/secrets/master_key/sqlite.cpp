// The master-key statements on SQLite. The rotation runs in "BEGIN DEFERRED"; every chunk of a
// re-encryption and the key flip run in "BEGIN IMMEDIATE", which takes the database's write lock
// at once, so two flips (in this process or another) never interleave.
#include "secrets/master_key/dialect.hpp"
#include "store/sqlite/session.hpp"

#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

using store::SqliteError;
using store::SqliteStatement;
using store::SqliteTxMode;
using Session = store::SqliteSession<SecretsError>;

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

constexpr std::string_view kActivateStep = "rotate activate";

// The rotation's failures as the session words them, but for a refused activation of a second
// active row: another first use won. That one is set apart by its kind (no other step of the
// rotation answers it) until the rotation answers it as a lost race.
SecretsError rotate_failure(const store::SqliteFailure& f) {
  if (f.op == kActivateStep && (f.cause.is_unique() || f.cause.is_primary_key())) {
    return SecretsError::rotation_conflict(f.message());
  }
  return store::backend_failure<SecretsError>(f);
}

class SqliteMasterKeys final : public MasterKeyDialect {
 public:
  explicit SqliteMasterKeys(store::SqliteBackend& b) : b_(&b) {}

  Result<RotateOutcome, SecretsError> insert_software_key(const std::string& key_ref, Timestamp now) override {
    const std::string at = sqlite_write_text(now);
    auto s = Session::lock(*b_, "begin rotate tx", &rotate_failure);
    if (!s) return fail(std::move(s.error()));
    auto outcome = s->transaction(
        "begin rotate tx", "rotate commit",
        [&](Session& tx) -> Result<RotateOutcome, SecretsError> {
          if (auto r = tx.exec("rotate_master_key insert", kInsertSoftware, key_ref, at); !r)
            return fail(std::move(r.error()));
          auto others = tx.required(
              "rotate count", kCountOthersActive, [](SqliteStatement& r) { return r.i64(0); }, key_ref);
          if (!others) return fail(std::move(others.error()));
          if (*others > 0) return RotateOutcome::Staged;
          if (auto r = tx.exec(kActivateStep, kActivateAt, at, key_ref); !r) return fail(std::move(r.error()));
          return RotateOutcome::Activated;
        },
        SqliteTxMode::Deferred);
    // A lost race has rolled the staged row back with the rest of the transaction.
    if (!outcome && outcome.error().variant() == SecretsError::Kind::RotationConflict) return RotateOutcome::LostRace;
    return outcome;
  }

  Result<void, SecretsError> insert_hardware_key(const std::string& key_ref, const std::string& descriptor,
                                                 Timestamp now) override {
    constexpr const char* op = "migrate_to_hardware_key insert";
    const std::string at = sqlite_write_text(now);
    auto s = Session::lock(*b_, op);
    if (!s) return fail(std::move(s.error()));
    auto n = s->exec(op, kInsertHardware, key_ref, descriptor, at);
    if (!n) return fail(std::move(n.error()));
    return {};
  }

  Result<KeyRowState, SecretsError> key_row_state(const std::string& key_ref) override {
    constexpr const char* op = "master key lookup";
    auto s = Session::lock(*b_, op);
    if (!s) return fail(std::move(s.error()));
    return row_state(*s, op, key_ref);
  }

  Result<std::vector<SealedRow>, SecretsError> load_page(const std::optional<Uuid>& after, int limit) override {
    constexpr const char* op = "reencrypt_all query load";
    auto s = Session::lock(*b_, "reencrypt_all prepare load");
    if (!s) return fail(std::move(s.error()));
    if (!after) return s->all(op, kLoadFirst, read_row, limit);
    return s->all(op, kLoadAfter, read_row, after->to_string(), limit);
  }

  Result<void, SecretsError> write_chunk(const std::vector<ReencryptedRow>& rows, const std::string& key_ref) override {
    auto s = Session::lock(*b_, "reencrypt_all begin chunk tx");
    if (!s) return fail(std::move(s.error()));
    return s->transaction("reencrypt_all begin chunk tx", "commit chunk", [&](Session& t) -> Result<void, SecretsError> {
      for (const auto& r : rows) {
        auto n = t.exec("reencrypt update", kUpdateSecret, r.sealed.encrypted_value, key_ref, r.sealed.salt,
                        r.sealed.nonce, r.uuid.to_string());
        if (!n) return fail(std::move(n.error()));
      }
      return {};
    });
  }

  Result<void, SecretsError> flip(const std::string& key_ref, Timestamp now) override {
    const std::string at = sqlite_write_text(now);
    auto s = Session::lock(*b_, "reencrypt_all begin key-flip tx");
    if (!s) return fail(std::move(s.error()));
    return s->transaction("reencrypt_all begin key-flip tx", "commit key-flip", [&](Session& t) -> Result<void, SecretsError> {
      // Under the write lock: the new key must still be unretired, and exactly one key active after.
      auto state = row_state(t, "deactivate old key", key_ref);
      if (!state) return fail(std::move(state.error()));
      if (*state != KeyRowState::Usable) return fail(retired_or_unknown(key_ref));
      if (auto r = t.exec("deactivate old key", kDeactivateOthers, at, key_ref); !r) return fail(std::move(r.error()));
      if (auto r = t.exec("activate new key", kActivateNew, at, key_ref); !r) return fail(std::move(r.error()));
      auto active = t.one("activate new key", kCountActive, [](SqliteStatement& r) { return r.i64(0); });
      if (!active) return fail(std::move(active.error()));
      if (*active != std::optional<std::int64_t>(1)) return fail(retired_or_unknown(key_ref));
      return {};
    });
  }

  SecretsError decapsulate_refusal() const override {
    return SecretsError::internal(
        "v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches postgres v0.6.1-\xCE\xB1" "5 stub behavior");
  }

 private:
  static Result<KeyRowState, SecretsError> row_state(Session& s, std::string_view op, const std::string& key_ref) {
    auto retired = s.one(op, kKeyRetired, [](SqliteStatement& r) { return r.boolean(0); }, key_ref);
    if (!retired) return fail(std::move(retired.error()));
    if (!*retired) return KeyRowState::Missing;
    return **retired ? KeyRowState::Retired : KeyRowState::Usable;
  }

  static Result<SealedRow, SecretsError> read_row(SqliteStatement& s) {
    constexpr const char* op = "reencrypt_all row";
    auto text = s.text(0);
    if (!text) return fail(err(op, text.error()));
    auto uuid = parse_uuid_text(*text);
    if (!uuid) return fail(secrets_backend_err(op, fmt::fill("uuid parse: {}", uuid.error())));
    auto value = s.blob(1);
    if (!value) return fail(err(op, value.error()));
    auto key_ref = s.text(2);
    if (!key_ref) return fail(err(op, key_ref.error()));
    auto salt = s.blob(3);
    if (!salt) return fail(err(op, salt.error()));
    auto nonce = s.blob(4);
    if (!nonce) return fail(err(op, nonce.error()));
    return SealedRow{*uuid, std::move(*value), std::move(*key_ref), std::move(*salt), std::move(*nonce)};
  }

  store::SqliteBackend* b_;
};

}  // namespace

std::unique_ptr<MasterKeyDialect> master_key_dialect_on(store::SqliteBackend& b) {
  return std::make_unique<SqliteMasterKeys>(b);
}

}  // namespace quarn::secrets
