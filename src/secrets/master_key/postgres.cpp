// The master-key statements on PostgreSQL. Every transaction runs on one pooled client at the
// server's default isolation; the key flip locks the unretired key rows (and the new key's row)
// in key order before it changes them, so concurrent flips run one after the other and the later
// one sees what the earlier one did.
#include "secrets/master_key/dialect.hpp"
#include "store/postgres/session.hpp"

#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<SecretsError>;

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

constexpr std::string_view kActivateStep = "rotate activate";

// The rotation's failures as the session words them, but for a refused activation of a second
// active row: another first use won. That one is set apart by its kind (no other step of the
// rotation answers it) until the rotation answers it as a lost race.
SecretsError rotate_failure(const pg::PgFailure& f) {
  if (f.op == kActivateStep && f.cause.is(kUniqueViolation)) return SecretsError::rotation_conflict(f.message());
  return store::backend_failure<SecretsError>(f);
}

class PostgresMasterKeys final : public MasterKeyDialect {
 public:
  explicit PostgresMasterKeys(pg::PostgresBackend& b) : b_(&b) {}

  Result<RotateOutcome, SecretsError> insert_software_key(const std::string& key_ref, Timestamp) override {
    auto s = Session::checkout(*b_, &rotate_failure);
    if (!s) return fail(std::move(s.error()));
    auto outcome =
        s->transaction("begin rotate tx", "rotate commit", [&](Session& tx) -> Result<RotateOutcome, SecretsError> {
          if (auto r = tx.exec("rotate_master_key insert", kInsertSoftware, key_ref); !r)
            return fail(std::move(r.error()));
          auto others = tx.required(
              "rotate count", kCountOthersActive, [](const pg::PgRow& r) { return r.i64(0); }, key_ref);
          if (!others) return fail(std::move(others.error()));
          if (*others > 0) return RotateOutcome::Staged;
          if (auto r = tx.exec(kActivateStep, kActivateNow, key_ref); !r) return fail(std::move(r.error()));
          return RotateOutcome::Activated;
        });
    // A lost race has rolled the staged row back with the rest of the transaction.
    if (!outcome && outcome.error().variant() == SecretsError::Kind::RotationConflict) return RotateOutcome::LostRace;
    return outcome;
  }

  Result<void, SecretsError> insert_hardware_key(const std::string& key_ref, const std::string& descriptor,
                                                 Timestamp) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    auto n = s->exec("migrate_to_hardware_key insert", kInsertHardware, key_ref, descriptor);
    if (!n) return fail(std::move(n.error()));
    return {};
  }

  Result<KeyRowState, SecretsError> key_row_state(const std::string& key_ref) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    auto retired = s->one("master key lookup", kKeyRetired, [](const pg::PgRow& r) { return r.boolean(0); }, key_ref);
    if (!retired) return fail(std::move(retired.error()));
    if (!*retired) return KeyRowState::Missing;
    return **retired ? KeyRowState::Retired : KeyRowState::Usable;
  }

  Result<std::vector<SealedRow>, SecretsError> load_page(const std::optional<Uuid>& after, int limit) override {
    constexpr const char* op = "reencrypt_all load";
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    if (!after) return s->all(op, kLoadFirst, read_row, std::int64_t{limit});
    return s->all(op, kLoadAfter, read_row, *after, std::int64_t{limit});
  }

  Result<void, SecretsError> write_chunk(const std::vector<ReencryptedRow>& rows, const std::string& key_ref) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    return s->transaction("begin chunk tx", "commit chunk", [&](Session& t) -> Result<void, SecretsError> {
      for (const auto& r : rows) {
        auto n = t.exec("reencrypt update", kUpdateSecret, r.sealed.encrypted_value, key_ref, r.sealed.salt,
                        r.sealed.nonce, r.uuid);
        if (!n) return fail(std::move(n.error()));
      }
      return {};
    });
  }

  Result<void, SecretsError> flip(const std::string& key_ref, Timestamp) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    return s->transaction("begin key-flip tx", "commit key-flip", [&](Session& t) -> Result<void, SecretsError> {
      // Locks the unretired rows and the new key's row in key order; a flip that committed first
      // is seen here (its rows come back retired or not at all).
      auto locked = t.all("deactivate old key", kLockKeys, [](const pg::PgRow& r) -> Result<std::pair<std::string, bool>, pg::PgError> {
        auto ref = r.text(0);
        if (!ref) return fail(std::move(ref.error()));
        auto retired = r.boolean(1);
        if (!retired) return fail(std::move(retired.error()));
        return std::pair{std::move(*ref), *retired};
      }, key_ref);
      if (!locked) return fail(std::move(locked.error()));
      bool usable = false;
      for (const auto& [ref, retired] : *locked) {
        if (ref == key_ref) usable = !retired;
      }
      if (!usable) return fail(retired_or_unknown(key_ref));
      if (auto r = t.exec("deactivate old key", kDeactivateOthers, key_ref); !r) return fail(std::move(r.error()));
      if (auto r = t.exec("activate new key", kActivateNew, key_ref); !r) return fail(std::move(r.error()));
      auto active = t.one("activate new key", kCountActive, [](const pg::PgRow& r) { return r.i64(0); });
      if (!active) return fail(std::move(active.error()));
      if (*active != std::optional<std::int64_t>(1)) return fail(retired_or_unknown(key_ref));
      return {};
    });
  }

  SecretsError decapsulate_refusal() const override {
    return SecretsError::internal("decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration");
  }

 private:
  static Result<SealedRow, pg::PgError> read_row(const pg::PgRow& row) {
    auto uuid = row.get<pg::Uuid>(0);
    if (!uuid) return fail(std::move(uuid.error()));
    auto value = row.bytes(1);
    if (!value) return fail(std::move(value.error()));
    auto key_ref = row.text(2);
    if (!key_ref) return fail(std::move(key_ref.error()));
    auto salt = row.bytes(3);
    if (!salt) return fail(std::move(salt.error()));
    auto nonce = row.bytes(4);
    if (!nonce) return fail(std::move(nonce.error()));
    return SealedRow{*uuid, std::move(*value), std::move(*key_ref), std::move(*salt), std::move(*nonce)};
  }

  pg::PostgresBackend* b_;
};

}  // namespace

std::unique_ptr<MasterKeyDialect> master_key_dialect_on(pg::PostgresBackend& b) {
  return std::make_unique<PostgresMasterKeys>(b);
}

}  // namespace quarn::secrets
