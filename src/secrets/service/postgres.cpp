// Secret detection on PostgreSQL: SQL first, then one short function per member. Each checks one
// client out of the pool, once, and gives it back before it returns; the claim's INSERT and its
// read-back share that client outside any transaction.
#include "secrets/service/bodies.hpp"
#include "store/postgres/session.hpp"

#include "util/fmt.hpp"

namespace quarn::secrets::service {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<SecretsError>;

// The catalogue is kept in a json column as the text the engine wrote, and read back as that text.
constexpr const char* kGlobalFilter =
    "SELECT config_id, config_value::text, version, updated_at, updated_by FROM quarnvorn_secrets.filter_config WHERE "
    "config_id = 'global'";
// The increment reads the stored row inside the statement, under its row lock, so concurrent
// writers cannot get the same version: from version 3, two updates answer 4 and 5. EXCLUDED is the
// row that was proposed for insertion.
constexpr const char* kUpsertFilter =
    "INSERT INTO quarnvorn_secrets.filter_config (config_id, config_value, version, updated_at, updated_by) VALUES "
    "($1, $2, 1, NOW(), $3) ON CONFLICT (config_id) DO UPDATE SET config_value = EXCLUDED.config_value, version = "
    "quarnvorn_secrets.filter_config.version + 1, updated_at = NOW(), updated_by = EXCLUDED.updated_by RETURNING "
    "version, updated_at";
// Only content_hmac is named as the conflict target, so a clash on the primary key still raises an
// error, which claim() tells apart. A skipped insert returns no row. The RETURNING columns must
// keep the order of kRowByHmac, since decode_reference reads both by position.
constexpr const char* kInsertClaim =
    "INSERT INTO quarnvorn_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
    "description, sensitivity_level, detected_pattern, context_hint, source_message_id, auto_decapsulate_for_actions, "
    "manual_access_only, content_hmac ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT "
    "(content_hmac) DO NOTHING RETURNING secret_uuid::text, description, context_hint, sensitivity_level, "
    "detected_pattern, auto_decapsulate_for_actions, created_at, last_accessed";
// Finds one row at most: the ON CONFLICT target above requires a unique index on content_hmac.
constexpr const char* kRowByHmac =
    "SELECT secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
    "auto_decapsulate_for_actions, created_at, last_accessed FROM quarnvorn_secrets.secrets WHERE content_hmac = $1";
// Compared with the constraint name the server reports. If the schema renames the constraint, a
// taken UUID would come back as a failed insert instead of UuidInUse.
constexpr std::string_view kPrimaryKey = "secrets_pkey";

Timestamp from_pg(pg::Timestamp t) { return Timestamp::from_sys_micros(t); }

// Turns a column's read error into a backend SecretsError. `name` serves the message only, for
// example "decode context_hint: ..."; the index alone decides what is read.
template <class T>
Result<T, SecretsError> column(const pg::PgRow& row, int i, std::string_view name) {
  auto v = row.get<T>(i);
  if (!v) return fail(SecretsError::backend(fmt::fill("decode {}: {}", name, v.error().display)));
  return std::move(*v);
}

// One secrets row's reference columns, in select order; a column that does not read is named.
Result<SecretReference, SecretsError> decode_reference(const pg::PgRow& row) {
  // Read as a string because both statements cast the column to text.
  auto uuid = column<std::string>(row, 0, "uuid");
  if (!uuid) return fail(std::move(uuid.error()));
  auto description = column<std::string>(row, 1, "description");
  if (!description) return fail(std::move(description.error()));
  auto hint = column<std::optional<std::string>>(row, 2, "context_hint");
  if (!hint) return fail(std::move(hint.error()));
  auto level = column<std::string>(row, 3, "sensitivity");
  if (!level) return fail(std::move(level.error()));
  // The level is stored as text, so a value that parse_sensitivity does not know fails the whole
  // row.
  auto sensitivity = parse_sensitivity(*level);
  if (!sensitivity) return fail(std::move(sensitivity.error()));
  auto pattern = column<std::string>(row, 4, "detected_pattern");
  if (!pattern) return fail(std::move(pattern.error()));
  auto actions = column<std::vector<std::string>>(row, 5, "auto_decapsulate");
  if (!actions) return fail(std::move(actions.error()));
  auto created = column<pg::Timestamp>(row, 6, "created_at");
  if (!created) return fail(std::move(created.error()));
  auto accessed = column<std::optional<pg::Timestamp>>(row, 7, "last_accessed");
  if (!accessed) return fail(std::move(accessed.error()));
  std::optional<Timestamp> last_accessed;
  if (*accessed) last_accessed = from_pg(**accessed);
  return SecretReference{std::move(*uuid),    std::move(*description), std::move(*hint), *sensitivity,
                         std::move(*pattern), std::move(*actions),     from_pg(*created), last_accessed};
}

}  // namespace

// The primary template is only declared, so this specialisation has to stand before the
// instantiation at the end, which uses its members.
template <>
struct DetectionSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;

  static Result<std::optional<StoredFilterRow>, SecretsError> global_filter_row(Backend& b) {
    auto s = Session::checkout(b);
    if (!s) return fail(std::move(s.error()));
    // one() answers an absent row with an empty optional, which get_filter_config turns into the
    // default catalogue.
    return s->one("get_filter_config", kGlobalFilter, [](const pg::PgRow& r) -> Result<StoredFilterRow, pg::PgError> {
      auto id = r.text(0);
      if (!id) return fail(std::move(id.error()));
      auto value = r.text(1);
      if (!value) return fail(std::move(value.error()));
      auto version = r.i32(2);
      if (!version) return fail(std::move(version.error()));
      auto at = r.timestamp(3);
      if (!at) return fail(std::move(at.error()));
      auto by = r.text(4);
      if (!by) return fail(std::move(by.error()));
      return StoredFilterRow{std::move(*id), std::move(*value), *version, from_pg(*at), std::move(*by)};
    });
  }

  // The time argument has no name because NOW() on the server stamps the row; the time returned is
  // the server's.
  static Result<FilterUpdateResult, SecretsError> upsert_filter(Backend& b, std::string_view config_id,
                                                                std::string_view config_text,
                                                                std::string_view accessor, Timestamp) {
    auto s = Session::checkout(b);
    if (!s) return fail(std::move(s.error()));
    // required() fits here since the statement returns a row whether it inserts or updates.
    return s->required(
        "update_filter_config", kUpsertFilter,
        [](const pg::PgRow& r) -> Result<FilterUpdateResult, pg::PgError> {
          auto version = r.i32(0);
          if (!version) return fail(std::move(version.error()));
          auto at = r.timestamp(1);
          if (!at) return fail(std::move(at.error()));
          return FilterUpdateResult{*version, from_pg(*at)};
        },
        config_id, pg::json(config_text), accessor);
  }

  static Result<std::optional<SecretReference>, SecretsError> claimed_row(Backend& b,
                                                                          const crypto::Sha256Digest& content_hmac,
                                                                          std::string_view op) {
    auto s = Session::checkout(b);
    if (!s) return fail(std::move(s.error()));
    return s->one(bodies::step_context(op, "lookup"), kRowByHmac, decode_reference, std::span<const std::uint8_t>(content_hmac));
  }

  // `sealed`, `context_hint`, `source_message_id` and `actions` are null by default in ClaimRow
  // and are dereferenced without a check, so the caller must set all four.
  static Result<ClaimStep, ClaimFault> claim(Backend& b, const ClaimRow& row, std::string_view op) {
    auto s = Session::checkout(b);
    // No INSERT has run yet, hence at_insert is false.
    if (!s) return fail(ClaimFault{false, std::move(s.error())});
    // The order is that of $1 to $13 in kInsertClaim.
    const std::vector<pg::PgParam> params{
        pg::uuid(row.uuid),
        pg::bytea(row.sealed->encrypted_value),
        pg::text(row.key_ref),
        pg::bytea(row.sealed->salt),
        pg::bytea(row.sealed->nonce),
        pg::text(row.description),
        pg::text(sensitivity_text(row.sensitivity)),
        pg::text(row.detected_pattern),
        pg::param(*row.context_hint),
        pg::param(*row.source_message_id),
        pg::text_array(*row.actions),
        pg::boolean(row.manual_access_only),
        pg::bytea(std::span<const std::uint8_t>(row.content_hmac)),
    };
    // The insert's failure is told apart by its cause: a taken uuid is an answer, not a fault.
    bool uuid_in_use = false;
    // Kept in a local because the callback returns a view of it, which must outlive the callback.
    const std::string insert_op = bodies::step_context(op, "insert");
    const pg::PgPipelineStatement insert[] = {{kInsertClaim, pg::Params(params.data(), params.size())}};
    // The callback names the failed step and also notes the cause while the PgError, with its
    // SQLSTATE and constraint, is still at hand. 23505 is unique_violation; the constraint name
    // limits the match to the UUID.
    auto inserted = s->pipeline(insert, [&](std::size_t, const pg::PgError& e) -> std::string_view {
      uuid_in_use = e.is("23505") && e.constraint == kPrimaryKey;
      return insert_op;
    });
    if (!inserted) {
      if (uuid_in_use) return ClaimStep{ClaimStatus::UuidInUse, std::nullopt};
      return fail(ClaimFault{true, std::move(inserted.error())});
    }
    // One row at most: the INSERT names one row.
    const pg::PgRows& returned = inserted->front();
    // A returned row means this call stored the secret. If decoding it fails, the row is stored
    // all the same, so the fault is not marked as an insert failure.
    if (!returned.empty()) {
      auto ref = decode_reference(returned[0]);
      if (!ref) return fail(ClaimFault{false, std::move(ref.error())});
      return ClaimStep{ClaimStatus::Stored, std::move(*ref)};
    }
    // Nothing inserted: the content_hmac is stored already; its row must be there.
    auto existing = s->required(bodies::step_context(op, "conflict-recovery"), kRowByHmac, decode_reference,
                                std::span<const std::uint8_t>(row.content_hmac));
    // The read-back is a statement of its own and so sees a row that a concurrent claim has just
    // committed. If that row was deleted in between, required() fails and the claim ends as a
    // fault.
    if (!existing) return fail(ClaimFault{false, std::move(existing.error())});
    // The reference is the first writer's: if u1 and u2 race with one plaintext and u1 wins, the
    // call for u2 gets u1 here.
    return ClaimStep{ClaimStatus::AlreadyClaimed, std::move(*existing)};
  }
};

// Compiles the member bodies of bodies.hpp for PostgreSQL in this translation unit.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::secrets::service
