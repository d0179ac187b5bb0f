// The master-key statements on SQLite. The rotation runs in "BEGIN DEFERRED"; every chunk of a
// re-encryption and the key flip run in "BEGIN IMMEDIATE", which takes the database's write lock
// at once, so two flips (in this process or another) never interleave.
#include "secrets/master_key/bodies.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets::master_key {
namespace {

using store::SqliteError;
using store::SqliteStatement;
using store::SqliteTxMode;

// Words an SqliteError for callers that must return a SecretsError themselves, as decode_sealed
// does; read_count and read_retired hand back the raw SqliteError instead.
SecretsError err(std::string_view context, const SqliteError& e) { return secrets_backend_err(context, e.display()); }

// activate runs under this name and rotate_failure compares against it, so both must use this one
// constant; with differing names a lost race would come out as an ordinary backend failure.
constexpr std::string_view kActivateStep = "rotate activate";

// The rotation's failures as the session words them, but for a refused activation of a second
// active row: another first use won. That one is set apart by its kind (no other step of the
// rotation answers it) until the rotation answers it as a lost race.
SecretsError rotate_failure(const store::SqliteFailure& f) {
  // Step and cause must both match: a duplicate key_ref in the insert step is also a uniqueness
  // failure, but it stays a backend failure.
  if (f.op == kActivateStep && (f.cause.is_unique() || f.cause.is_primary_key())) {
    return SecretsError::rotation_conflict(f.message());
  }
  return store::backend_failure<SecretsError>(f);
}

}  // namespace

// Supplies the SQLite statements, step names, binders and row readers for the Store template
// instantiated at the end. Unlike the PostgreSQL twin, times come from the caller and are bound as
// text, so each writer that stamps a row uses its `now`.
template <>
struct MasterKeySql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<SecretsError>;

  static constexpr const char* kSqlInsertSoftware =
      "INSERT INTO quarnvorn_secrets_master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES (?1, "
      "'software', NULL, ?2)";
  // A key counts as active once activated_at is set and until deactivated_at is; a row that was
  // inserted but not yet activated is not counted.
  static constexpr const char* kSqlCountOthersActive =
      "SELECT COUNT(*) FROM quarnvorn_secrets_master_key_meta WHERE activated_at IS NOT NULL AND deactivated_at IS "
      "NULL AND key_ref != ?1";
  // The time is ?1 and the key ?2, the reverse of the software insert; activate binds them in this
  // order.
  static constexpr const char* kSqlActivateAt =
      "UPDATE quarnvorn_secrets_master_key_meta SET activated_at = ?1 WHERE key_ref = ?2";
  static constexpr const char* kSqlInsertHardware =
      "INSERT INTO quarnvorn_secrets_master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES (?1, "
      "'hardware', ?2, ?3)";
  static constexpr const char* kSqlKeyRetired =
      "SELECT deactivated_at IS NOT NULL FROM quarnvorn_secrets_master_key_meta WHERE key_ref = ?1";
  static constexpr const char* kSqlLoadFirst =
      "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets ORDER BY "
      "secret_uuid LIMIT ?1";
  // Continues strictly after the last uuid of the page before, so rewriting rows between pages
  // neither skips nor repeats one. The comparison and the ordering both work on the stored text,
  // which is why the cursor has to be bound in the same text form.
  static constexpr const char* kSqlLoadAfter =
      "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets WHERE "
      "secret_uuid > ?1 ORDER BY secret_uuid LIMIT ?2";
  static constexpr const char* kSqlUpdateSecret =
      "UPDATE quarnvorn_secrets_secrets SET encrypted_value = ?1, encryption_key_ref = ?2, salt = ?3, nonce = ?4 "
      "WHERE secret_uuid = ?5";
  // ?2 is used twice, as the successor written to rotated_to and as the one key left alone. Rows
  // that are already retired keep their first retirement time and successor; rows that were never
  // activated are retired too.
  static constexpr const char* kSqlDeactivateOthers =
      "UPDATE quarnvorn_secrets_master_key_meta SET deactivated_at = ?1, rotated_to = ?2 WHERE deactivated_at IS NULL "
      "AND key_ref != ?2";
  // COALESCE keeps an earlier activation time, so a key that is already active is not stamped
  // again.
  static constexpr const char* kSqlActivateNew =
      "UPDATE quarnvorn_secrets_master_key_meta SET activated_at = COALESCE(activated_at, ?1) WHERE key_ref = ?2";
  static constexpr const char* kSqlCountActive =
      "SELECT COUNT(*) FROM quarnvorn_secrets_master_key_meta WHERE activated_at IS NOT NULL AND deactivated_at IS "
      "NULL";

  static constexpr std::string_view kOpRotateBegin = "begin rotate tx";
  static constexpr std::string_view kOpRotateCommit = "rotate commit";
  static constexpr std::string_view kOpRotateInsert = "rotate_master_key insert";
  static constexpr std::string_view kOpRotateCount = "rotate count";
  static constexpr std::string_view kOpInsertHardware = "migrate_to_hardware_key insert";
  static constexpr std::string_view kOpKeyLookup = "master key lookup";
  static constexpr std::string_view kOpLoadOpen = "reencrypt_all prepare load";
  static constexpr std::string_view kOpLoadQuery = "reencrypt_all query load";
  static constexpr std::string_view kOpLoadRow = "reencrypt_all row";
  // The load is read a page at a time but fails as one query would: its first step starts the
  // query, every later step reads a loaded row, the first of a later page included.
  static constexpr store::StepNames kOpLoad =
      store::StepNames{kOpLoadOpen, kOpLoadQuery, kOpLoadQuery}.then(kOpLoadRow);
  static constexpr store::StepNames kOpLoadNext{kOpLoadOpen, kOpLoadQuery, kOpLoadRow};
  static constexpr std::string_view kOpChunkBegin = "reencrypt_all begin chunk tx";
  static constexpr std::string_view kOpChunkCommit = "commit chunk";
  static constexpr std::string_view kOpReencryptUpdate = "reencrypt update";
  static constexpr std::string_view kOpFlipBegin = "reencrypt_all begin key-flip tx";
  static constexpr std::string_view kOpFlipCommit = "commit key-flip";
  static constexpr std::string_view kOpDeactivateOld = "deactivate old key";
  static constexpr std::string_view kOpActivateNew = "activate new key";

  static Result<Session, SecretsError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }
  // Only this session gets rotate_failure; one from open() keeps the default wording, so a
  // uniqueness failure there is not taken for a lost race.
  static Result<Session, SecretsError> open_rotation(Backend& b) {
    return Session::lock(b, kOpRotateBegin, &rotate_failure);
  }
  // A deferred transaction takes the write lock at its first write, not at BEGIN.
  template <class F>
  static auto rotation(Session& s, F&& fn) {
    return s.transaction(kOpRotateBegin, kOpRotateCommit, std::forward<F>(fn), SqliteTxMode::Deferred);
  }

  // A UUID is stored as its text.
  static std::string uuid(const Uuid& u) { return u.to_string(); }

  static Result<std::int64_t, SecretsError> insert_software(Session& tx, const std::string& key_ref, Timestamp now) {
    return tx.exec(store::StepNames::same(kOpRotateInsert), kSqlInsertSoftware, key_ref, sqlite_write_text(now));
  }
  // A uniqueness failure here is the one that rotate_failure turns into a rotation conflict.
  static Result<std::int64_t, SecretsError> activate(Session& tx, const std::string& key_ref, Timestamp now) {
    return tx.exec(store::StepNames::same(kActivateStep), kSqlActivateAt, sqlite_write_text(now), key_ref);
  }
  static Result<std::int64_t, SecretsError> insert_hardware(Session& s, const std::string& key_ref,
                                                            const std::string& descriptor, Timestamp now) {
    return s.exec(store::StepNames::same(kOpInsertHardware), kSqlInsertHardware, key_ref, descriptor,
                  sqlite_write_text(now));
  }
  // Under the flip's write lock: the new key's row as it stands.
  static Result<std::optional<bool>, SecretsError> lock_new_key(Session& t, const std::string& key_ref) {
    // Takes no lock of its own: the plain SELECT is enough because the transaction already holds
    // the write lock. The optional keeps a missing row apart from one that is present and not
    // retired. Failures carry the name of the deactivation step.
    return t.one(store::StepNames::same(kOpDeactivateOld), kSqlKeyRetired, read_retired, key_ref);
  }
  static Result<std::int64_t, SecretsError> deactivate_others(Session& t, const std::string& key_ref, Timestamp now) {
    return t.exec(store::StepNames::same(kOpDeactivateOld), kSqlDeactivateOthers, sqlite_write_text(now), key_ref);
  }
  static Result<std::int64_t, SecretsError> activate_new(Session& t, const std::string& key_ref, Timestamp now) {
    return t.exec(store::StepNames::same(kOpActivateNew), kSqlActivateNew, sqlite_write_text(now), key_ref);
  }

  static Result<std::int64_t, SqliteError> read_count(SqliteStatement& r) { return r.i64(0); }
  // IS NOT NULL yields 0 or 1 and never NULL, so the column needs no null case.
  static Result<bool, SqliteError> read_retired(SqliteStatement& r) { return r.boolean(0); }

  // Reads columns by position, so the order uuid, value, key ref, salt, nonce must match both load
  // statements. It returns SecretsError because a malformed uuid is not a SQLite failure and still
  // has to be reported under the row step.
  static Result<SealedRow, SecretsError> decode_sealed(SqliteStatement& s) {
    auto text = s.text(0);
    if (!text) return fail(err(kOpLoadRow, text.error()));
    // A uuid that does not parse fails the decode; without it the row could be neither updated nor
    // named in a failure list.
    auto uuid = parse_uuid_text(*text);
    if (!uuid) return fail(secrets_backend_err(kOpLoadRow, fmt::fill("uuid parse: {}", uuid.error())));
    auto value = s.blob(1);
    if (!value) return fail(err(kOpLoadRow, value.error()));
    auto key_ref = s.text(2);
    if (!key_ref) return fail(err(kOpLoadRow, key_ref.error()));
    auto salt = s.blob(3);
    if (!salt) return fail(err(kOpLoadRow, salt.error()));
    auto nonce = s.blob(4);
    if (!nonce) return fail(err(kOpLoadRow, nonce.error()));
    return SealedRow{*uuid, std::move(*value), std::move(*key_ref), std::move(*salt), std::move(*nonce)};
  }

  static SecretsError decapsulate_refusal() {
    // The literal is split before the 5 because a hex escape takes every hex digit that follows,
    // and the 5 would otherwise become part of it.
    return SecretsError::internal(
        "v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches postgres v0.6.1-\xCE\xB1" "5 stub behavior");
  }
};

// Generates the SQLite Store here, where the template bodies are included; it has to come after
// the specialization it uses.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::secrets::master_key
