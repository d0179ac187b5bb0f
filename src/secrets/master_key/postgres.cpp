// The master-key statements on PostgreSQL. Every transaction runs on one pooled client at the
// server's default isolation; the key flip locks the unretired key rows (and the new key's row)
// in key order before it changes them, so concurrent flips run one after the other and the later
// one sees what the earlier one did.
#include "secrets/master_key/bodies.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets::master_key {
namespace {

namespace pg = store::pg;

constexpr std::string_view kUniqueViolation = "23505";

constexpr std::string_view kActivateStep = "rotate activate";

// The rotation's failures as the session words them, but for a refused activation of a second
// active row: another first use won. That one is set apart by its kind (no other step of the
// rotation answers it) until the rotation answers it as a lost race.
SecretsError rotate_failure(const pg::PgFailure& f) {
  if (f.op == kActivateStep && f.cause.is(kUniqueViolation)) return SecretsError::rotation_conflict(f.message());
  return store::backend_failure<SecretsError>(f);
}

}  // namespace

template <>
struct MasterKeySql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<SecretsError>;

  static constexpr const char* kSqlInsertSoftware =
      "INSERT INTO quarnvorn_secrets.master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES ($1, "
      "'software', NULL, NOW())";
  static constexpr const char* kSqlCountOthersActive =
      "SELECT COUNT(*) FROM quarnvorn_secrets.master_key_meta WHERE activated_at IS NOT NULL AND deactivated_at IS "
      "NULL AND key_ref != $1";
  static constexpr const char* kSqlActivateNow =
      "UPDATE quarnvorn_secrets.master_key_meta SET activated_at = NOW() WHERE key_ref = $1";
  static constexpr const char* kSqlInsertHardware =
      "INSERT INTO quarnvorn_secrets.master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES ($1, "
      "'hardware', $2, NOW())";
  static constexpr const char* kSqlKeyRetired =
      "SELECT deactivated_at IS NOT NULL AS retired FROM quarnvorn_secrets.master_key_meta WHERE key_ref = $1";
  static constexpr const char* kSqlLoadFirst =
      "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets ORDER BY "
      "secret_uuid LIMIT $1";
  static constexpr const char* kSqlLoadAfter =
      "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets WHERE "
      "secret_uuid > $1 ORDER BY secret_uuid LIMIT $2";
  static constexpr const char* kSqlUpdateSecret =
      "UPDATE quarnvorn_secrets.secrets SET encrypted_value = $1, encryption_key_ref = $2, salt = $3, nonce = $4 "
      "WHERE secret_uuid = $5";
  static constexpr const char* kSqlLockKeys =
      "SELECT key_ref, deactivated_at IS NOT NULL AS retired FROM quarnvorn_secrets.master_key_meta WHERE "
      "deactivated_at IS NULL OR key_ref = $1 ORDER BY key_ref COLLATE \"C\" FOR UPDATE";
  static constexpr const char* kSqlDeactivateOthers =
      "UPDATE quarnvorn_secrets.master_key_meta SET deactivated_at = NOW(), rotated_to = $1 WHERE deactivated_at IS "
      "NULL AND key_ref != $1";
  static constexpr const char* kSqlActivateNew =
      "UPDATE quarnvorn_secrets.master_key_meta SET activated_at = COALESCE(activated_at, NOW()) WHERE key_ref = $1";
  static constexpr const char* kSqlCountActive =
      "SELECT COUNT(*) FROM quarnvorn_secrets.master_key_meta WHERE activated_at IS NOT NULL AND deactivated_at IS "
      "NULL";

  static constexpr std::string_view kOpRotateBegin = "begin rotate tx";
  static constexpr std::string_view kOpRotateCommit = "rotate commit";
  static constexpr std::string_view kOpRotateInsert = "rotate_master_key insert";
  static constexpr std::string_view kOpRotateCount = "rotate count";
  static constexpr std::string_view kOpInsertHardware = "migrate_to_hardware_key insert";
  static constexpr std::string_view kOpKeyLookup = "master key lookup";
  static constexpr std::string_view kOpLoadOpen = "reencrypt_all load";
  static constexpr std::string_view kOpLoad = "reencrypt_all load";
  static constexpr std::string_view kOpLoadNext = "reencrypt_all load";
  static constexpr std::string_view kOpChunkBegin = "begin chunk tx";
  static constexpr std::string_view kOpChunkCommit = "commit chunk";
  static constexpr std::string_view kOpReencryptUpdate = "reencrypt update";
  static constexpr std::string_view kOpFlipBegin = "begin key-flip tx";
  static constexpr std::string_view kOpFlipCommit = "commit key-flip";
  static constexpr std::string_view kOpDeactivateOld = "deactivate old key";
  static constexpr std::string_view kOpActivateNew = "activate new key";

  static Result<Session, SecretsError> open(Backend& b, std::string_view) { return Session::checkout(b); }
  static Result<Session, SecretsError> open_rotation(Backend& b) { return Session::checkout(b, &rotate_failure); }
  template <class F>
  static auto rotation(Session& s, F&& fn) {
    return s.transaction(kOpRotateBegin, kOpRotateCommit, std::forward<F>(fn));
  }

  static const Uuid& uuid(const Uuid& u) { return u; }

  // The server stamps the rows (NOW()): `now` is not bound.
  static Result<std::uint64_t, SecretsError> insert_software(Session& tx, const std::string& key_ref, Timestamp) {
    return tx.exec(kOpRotateInsert, kSqlInsertSoftware, key_ref);
  }
  static Result<std::uint64_t, SecretsError> activate(Session& tx, const std::string& key_ref, Timestamp) {
    return tx.exec(kActivateStep, kSqlActivateNow, key_ref);
  }
  static Result<std::uint64_t, SecretsError> insert_hardware(Session& s, const std::string& key_ref,
                                                             const std::string& descriptor, Timestamp) {
    return s.exec(kOpInsertHardware, kSqlInsertHardware, key_ref, descriptor);
  }
  // Locks the unretired rows and the new key's row in key order; a flip that committed first is
  // seen here (its rows come back retired or not at all). Answers the new key's retired flag.
  static Result<std::optional<bool>, SecretsError> lock_new_key(Session& t, const std::string& key_ref) {
    auto locked = t.all(
        kOpDeactivateOld, kSqlLockKeys,
        [](const pg::PgRow& r) -> Result<std::pair<std::string, bool>, pg::PgError> {
          auto ref = r.text(0);
          if (!ref) return fail(std::move(ref.error()));
          auto retired = r.boolean(1);
          if (!retired) return fail(std::move(retired.error()));
          return std::pair{std::move(*ref), *retired};
        },
        key_ref);
    if (!locked) return fail(std::move(locked.error()));
    std::optional<bool> retired;
    for (const auto& [ref, is_retired] : *locked) {
      if (ref == key_ref) retired = is_retired;
    }
    return retired;
  }
  static Result<std::uint64_t, SecretsError> deactivate_others(Session& t, const std::string& key_ref, Timestamp) {
    return t.exec(kOpDeactivateOld, kSqlDeactivateOthers, key_ref);
  }
  static Result<std::uint64_t, SecretsError> activate_new(Session& t, const std::string& key_ref, Timestamp) {
    return t.exec(kOpActivateNew, kSqlActivateNew, key_ref);
  }

  static Result<std::int64_t, pg::PgError> read_count(const pg::PgRow& r) { return r.i64(0); }
  static Result<bool, pg::PgError> read_retired(const pg::PgRow& r) { return r.boolean(0); }

  static Result<SealedRow, pg::PgError> decode_sealed(const pg::PgRow& row) {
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

  static SecretsError decapsulate_refusal() {
    return SecretsError::internal("decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration");
  }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::secrets::master_key
