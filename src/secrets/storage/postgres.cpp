// The secrets storage on PostgreSQL: statements, binders, row decoders and the steps whose
// statements are PostgreSQL's own. Each step checks one client out of the pool, once, and gives it
// back before it returns.
#include "secrets/storage/bodies.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets::storage {
namespace {

namespace pg = store::pg;

// The inverse of time() below; both directions go through microseconds, so a timestamp keeps its
// value on a round trip.
Timestamp from_pg(pg::Timestamp t) { return Timestamp::from_sys_micros(t); }
// A SQL NULL stays an empty optional. The inner call picks the plain overload, since *t is no
// longer optional.
std::optional<Timestamp> from_pg(const std::optional<pg::Timestamp>& t) {
  if (!t) return std::nullopt;
  return from_pg(*t);
}

// Column reads of a row whose types the schema fixes, for decoders that answer the family's own
// errors as well; a failure is worded as the session words a failed step of `context`.
template <class T>
Result<T, SecretsError> col(const pg::PgRow& row, int i, std::string_view context) {
  // T decides how NULL is treated: a nullable column is read as an optional, such as
  // std::optional<std::string>.
  auto r = row.get<T>(i);
  // Turns the driver's error into a SecretsError here, because a decoder that returns SecretsError
  // bypasses the wording the session gives to a PgError.
  if (!r) return fail(secrets_backend_err(context, r.error().display));
  return std::move(*r);
}

}  // namespace

// What the storage needs to know about PostgreSQL: statement texts, step names, binders, steps and
// row decoders. Members are static and hold no state, so each step receives the backend as an
// argument. Statements and decoders are tied by column position, so a changed SELECT list means
// changing its decoder as well.
template <>
struct StorageSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<SecretsError>;
  using Value = pg::PgParam;

  // Active means activated and not yet deactivated. There is no LIMIT, so the number reported by
  // too_many_active can be the full count. Columns are in the order decode_key_row reads them.
  static constexpr const char* kSqlActiveKeys =
      "SELECT key_ref, key_kind, descriptor FROM quarnvorn_secrets.master_key_meta WHERE activated_at IS NOT NULL AND "
      "deactivated_at IS NULL";
  // Ends at VALUES so that one tuple of placeholders per row can follow. The nine columns must
  // keep the order of log_values: row one takes $1 to $9, row two $10 to $18, and a full statement
  // of 16 rows binds 144 values. log_id and created_at are left to the table's defaults.
  static constexpr std::string_view kLogInsertHead =
      "INSERT INTO quarnvorn_secrets.access_log (secret_uuid, accessor, operation, action_type, purpose, success, "
      "error, trace_id, thought_id) VALUES ";
  static constexpr char kMarker = '$';
  // The eight placeholders are bound by position in insert_manual, so both must change together.
  static constexpr const char* kSqlInsertManual =
      "INSERT INTO quarnvorn_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
      "description, sensitivity_level, detected_pattern ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
  // Two rows may share a created_at; the UUID makes the choice the same on every call.
  static constexpr const char* kSqlByDescription =
      "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets WHERE "
      "description = $1 ORDER BY created_at DESC, secret_uuid DESC LIMIT 1";
  // The UUID is not selected because the caller already has it; the sealed columns therefore start
  // at 0, not at 1 as in kSqlByDescription.
  static constexpr const char* kSqlByUuid =
      "SELECT encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets WHERE secret_uuid = $1";
  // The server does the increment, so two concurrent recalls both count; reading the number first
  // and writing it back could lose one.
  static constexpr const char* kSqlBump =
      "UPDATE quarnvorn_secrets.secrets SET last_accessed = NOW(), access_count = access_count + 1 WHERE secret_uuid "
      "= $1";
  // The number of rows deleted is what tells an existing secret from an unknown one.
  static constexpr const char* kSqlDelete = "DELETE FROM quarnvorn_secrets.secrets WHERE secret_uuid = $1";
  // Scalar subqueries make this one row even when the tables are empty, and one statement gives
  // all figures the same snapshot. The match count covers the 24 hours before NOW(), not the
  // calendar day. Filters whose config is an empty object are not counted. stats() reads the
  // columns by position.
  static constexpr const char* kSqlStats =
      "SELECT (SELECT COUNT(*)::bigint FROM quarnvorn_secrets.secrets) AS total_secrets, (SELECT COUNT(*)::bigint "
      "FROM quarnvorn_secrets.filter_config WHERE config_value::text != '{}') AS active_filters, (SELECT "
      "COUNT(*)::bigint FROM quarnvorn_secrets.access_log WHERE created_at >= NOW() - INTERVAL '24 hours' AND "
      "operation IN ('store','recall')) AS filter_matches_today, (SELECT MAX(updated_at) FROM "
      "quarnvorn_secrets.filter_config) AS last_filter_update, (SELECT MAX(activated_at) FROM "
      "quarnvorn_secrets.master_key_meta WHERE deactivated_at IS NOT NULL) AS last_rotation, (SELECT "
      "COUNT(*)::bigint FROM quarnvorn_secrets.master_key_meta WHERE deactivated_at IS NOT NULL) AS rotation_count";
  // The UUID is cast to text because decode_reference reads it as a string. The trailing space
  // lets a WHERE clause follow directly.
  static constexpr const char* kSqlListHead =
      "SELECT secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
      "auto_decapsulate_for_actions, created_at, last_accessed FROM quarnvorn_secrets.secrets ";
  // Stops before the limit's placeholder, whose number depends on the filter values bound before
  // it: after two of them it is $3. The UUID breaks ties in created_at, so a repeated listing
  // keeps its order.
  static constexpr const char* kSqlListOrder = " ORDER BY created_at DESC, secret_uuid DESC LIMIT ";
  // Columns 0 to 10, in the positions decode_log_entry expects; the head is shared by both forms
  // of the query below.
  static constexpr const char* kSqlLogColumns =
      "SELECT log_id, secret_uuid::text, accessor, operation, action_type, purpose, success, error, trace_id, "
      "thought_id, created_at FROM quarnvorn_secrets.access_log ";
  // Descending log_id puts the newest entries first, so the limit keeps the tail of the log.
  static constexpr const char* kSqlLogsByUuid = "WHERE secret_uuid = $1 ORDER BY log_id DESC LIMIT $2";
  // With no UUID to bind, the limit moves from $2 to $1.
  static constexpr const char* kSqlLogsAll = "ORDER BY log_id DESC LIMIT $1";

  // A checkout names no step: its failure reads "pool: {}".
  static constexpr std::string_view kOpActiveKeysOpen = "active_master_key";
  static constexpr std::string_view kOpActiveKeys = "active_master_key";
  static constexpr std::string_view kOpLogInsert = "access_log insert";
  static constexpr std::string_view kOpStore = "store_secret";
  static constexpr std::string_view kOpRetrieveLookup = "retrieve_secret lookup";
  static constexpr std::string_view kOpRecallLookup = "recall_secret lookup";
  static constexpr std::string_view kOpBump = "recall bump access_count";
  static constexpr std::string_view kOpForget = "forget_secret";
  static constexpr std::string_view kOpStats = "get_service_stats";
  static constexpr std::string_view kOpListOpen = "list_stored_secrets";
  static constexpr std::string_view kOpListRows = "list_stored_secrets";
  static constexpr std::string_view kOpLogsOpen = "get_access_logs";
  // The log steps have separate names for the query with and without a UUID; in this dialect they
  // are equal, so both forms fail with the same wording.
  static constexpr std::string_view kOpLogsOpenByUuid = "get_access_logs";
  static constexpr std::string_view kOpLogsRow = "get_access_logs";
  static constexpr std::string_view kOpLogsRowByUuid = "get_access_logs";
  static constexpr std::string_view kOpLogs = "get_access_logs";
  static constexpr std::string_view kOpLogsByUuid = "get_access_logs";

  // The step name is ignored, since a failed checkout is worded without one.
  static Result<Session, SecretsError> open(Backend& b, std::string_view) { return Session::checkout(b); }

  // ---- binders ----------------------------------------------------------------------------------

  static const Uuid& uuid(const Uuid& u) { return u; }
  // Both overloads return the reference they were given, so the argument must outlive the binding;
  // a temporary would dangle. An empty optional stands for NULL.
  static const std::optional<Uuid>& uuid(const std::optional<Uuid>& u) { return u; }
  static Value text(std::string_view s) { return pg::text(s); }
  // Goes through microseconds, as from_pg does on the way back.
  static Value time(Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }
  static Value int8(std::int64_t n) { return pg::int8(n); }
  // PostgreSQL counts parameters from 1, so n is one-based: placeholder(3) gives "$3".
  static std::string placeholder(std::size_t n) { return fmt::fill("${}", n); }

  // Appends one row's nine values in the column order of kLogInsertHead. Several columns are text,
  // so swapping two of those would still insert, with the values in the wrong columns. Calling it
  // once per row on the same vector builds the values of a multi-row INSERT.
  static void log_values(std::vector<Value>& values, const PendingAccess& p) {
    const AccessLogRecord& r = p.record;
    values.push_back(pg::param(r.secret_uuid));
    values.push_back(pg::param(r.accessor));
    // Stored as text, which parse_access_operation must be able to read back; kSqlStats also
    // compares this column with 'store' and 'recall'.
    values.push_back(pg::param(access_operation_text(r.operation)));
    values.push_back(pg::param(r.action_type));
    values.push_back(pg::param(r.purpose));
    // The outcome comes from the pending entry, not from the record, which describes the access
    // alone.
    values.push_back(pg::param(p.success));
    values.push_back(pg::param(p.error));
    values.push_back(pg::param(r.trace_id));
    values.push_back(pg::param(r.thought_id));
  }

  // ---- steps ------------------------------------------------------------------------------------

  // Checking a reused client out already proves the server answers (the pool checks it).
  static Result<void, SecretsError> probe(Backend& b) {
    // The session is a local, so its client goes back to the pool on return; no statement is sent
    // from here.
    auto s = Session::checkout(b);
    if (!s) return fail(std::move(s.error()));
    return {};
  }

  // A failed checkout never reached the statement, and is not logged.
  static Attempt<void> insert_manual(Backend& b, const ManualSecretRow& row) {
    auto s = Session::checkout(b);
    // This fills the outer error of Attempt, which tells the caller the INSERT was never sent.
    if (!s) return fail(std::move(s.error()));
    // Arguments bind to $1 through $8 in order, the last two being the fixed sensitivity and
    // pattern. row.sealed is dereferenced unchecked, so it must not be null.
    auto n = s->exec(kOpStore, kSqlInsertManual, row.uuid, row.sealed->encrypted_value, row.key_ref, row.sealed->salt,
                     row.sealed->nonce, row.description, "medium", "manual");
    // The explicit inner Result matters: a bare fail() would become the outer error and read as a
    // failed checkout, although the statement was attempted.
    if (!n) return Result<void, SecretsError>(fail(std::move(n.error())));
    // Success on both levels: the statement was reached and it worked.
    return Result<void, SecretsError>{};
  }

  // The newest row whose description equals `key`.
  static Result<std::optional<SealedRow>, SecretsError> find_newest(Backend& b, std::string_view key) {
    auto s = Session::checkout(b);
    if (!s) return fail(std::move(s.error()));
    // The decoder returns PgError, so the session words a bad column under kOpRetrieveLookup just
    // like a failed statement.
    return s->one(
        kOpRetrieveLookup, kSqlByDescription,
        [](const pg::PgRow& row) -> Result<SealedRow, pg::PgError> {
          // Column 0 is the UUID, which moves the sealed columns to 1 through 4; hence the 1
          // passed to read_sealed.
          auto uuid = row.get<pg::Uuid>(0);
          if (!uuid) return fail(std::move(uuid.error()));
          return read_sealed(row, 1, *uuid);
        },
        key);
  }

  // Counts one access on the row; best effort, its failure is dropped.
  static void bump_access(Backend& b, const Uuid& uuid) {
    // Both failures end here: a failed checkout skips the statement, and the cast discards the
    // statement's own result. A recall thus does not fail because its counter could not be raised.
    if (auto s = Session::checkout(b)) (void)s->exec(kOpBump, kSqlBump, uuid);
  }

  // Reads the single row of kSqlStats into locals first and fills the figures once every column
  // has decoded.
  static Result<StatsFigures, SecretsError> stats(Backend& b) {
    auto s = Session::checkout(b);
    if (!s) return fail(std::move(s.error()));
    StatsFigures f;
    std::int64_t counts[4] = {};
    // Optional because MAX over no rows is NULL, as with an empty filter table.
    std::optional<pg::Timestamp> filter_update, rotation;
    // The values leave through the captured locals; the returned true carries no information and
    // merely gives the decoder a value type.
    auto read = s->required(kOpStats, kSqlStats, [&](const pg::PgRow& row) -> Result<bool, pg::PgError> {
      // Maps slots of counts to columns: the two timestamps sit at 3 and 4, so the fourth count,
      // rotation_count, is read from column 5 into counts[3].
      const int count_cols[4] = {0, 1, 2, 5};
      for (int i = 0; i < 4; ++i) {
        auto n = row.get<std::int64_t>(count_cols[i]);
        if (!n) return fail(std::move(n.error()));
        counts[i] = *n;
      }
      auto filter = row.get<std::optional<pg::Timestamp>>(3);
      if (!filter) return fail(std::move(filter.error()));
      filter_update = *filter;
      auto rotated = row.get<std::optional<pg::Timestamp>>(4);
      if (!rotated) return fail(std::move(rotated.error()));
      rotation = *rotated;
      return true;
    });
    if (!read) return fail(std::move(read.error()));
    // The casts keep the values, since COUNT is never negative.
    f.total_secrets = static_cast<std::uint64_t>(counts[0]);
    f.active_filters = static_cast<std::uint64_t>(counts[1]);
    f.filter_matches_today = static_cast<std::uint64_t>(counts[2]);
    f.rotation_count = static_cast<std::uint64_t>(counts[3]);
    f.last_filter_update = from_pg(filter_update);
    f.last_rotation = from_pg(rotation);
    return f;
  }

  // ---- row decoders -----------------------------------------------------------------------------

  static SecretsError too_many_active(std::size_t n) {
    // Takes the number of rows found: two of them give "2 active master keys; expected exactly 1".
    return SecretsError::internal(fmt::fill("{} active master keys; expected exactly 1", n));
  }

  // Reads the columns in the order of kSqlActiveKeys. The descriptor is the one read as optional.
  static Result<MasterKeyRow, pg::PgError> decode_key_row(const pg::PgRow& row) {
    auto key_ref = row.text(0);
    if (!key_ref) return fail(std::move(key_ref.error()));
    auto kind = row.text(1);
    if (!kind) return fail(std::move(kind.error()));
    auto descriptor = row.opt_text(2);
    if (!descriptor) return fail(std::move(descriptor.error()));
    return MasterKeyRow{std::move(*key_ref), std::move(*kind), std::move(*descriptor)};
  }

  // Reads four adjacent columns from `first` on: value, key reference, salt, nonce. With first = 1
  // these are columns 1 to 4, with first = 0 columns 0 to 3. The UUID is passed in because not
  // every statement selects it.
  static Result<SealedRow, pg::PgError> read_sealed(const pg::PgRow& row, int first, Uuid uuid) {
    auto value = row.bytes(first);
    if (!value) return fail(std::move(value.error()));
    auto key_ref = row.text(first + 1);
    if (!key_ref) return fail(std::move(key_ref.error()));
    auto salt = row.bytes(first + 2);
    if (!salt) return fail(std::move(salt.error()));
    auto nonce = row.bytes(first + 3);
    if (!nonce) return fail(std::move(nonce.error()));
    return SealedRow{uuid, std::move(*value), std::move(*key_ref), std::move(*salt), std::move(*nonce)};
  }

  // Returns SecretsError rather than PgError because an unknown sensitivity level is a failure of
  // this family's own; the column reads go through col() for the same reason.
  static Result<SecretReference, SecretsError> decode_reference(const pg::PgRow& row) {
    const std::string_view c = kOpListRows;
    auto uuid = col<std::string>(row, 0, c);
    if (!uuid) return fail(std::move(uuid.error()));
    auto description = col<std::string>(row, 1, c);
    if (!description) return fail(std::move(description.error()));
    auto hint = col<std::optional<std::string>>(row, 2, c);
    if (!hint) return fail(std::move(hint.error()));
    auto level = col<std::string>(row, 3, c);
    if (!level) return fail(std::move(level.error()));
    auto pattern = col<std::string>(row, 4, c);
    if (!pattern) return fail(std::move(pattern.error()));
    auto actions = col<std::vector<std::string>>(row, 5, c);
    if (!actions) return fail(std::move(actions.error()));
    auto created = col<pg::Timestamp>(row, 6, c);
    if (!created) return fail(std::move(created.error()));
    // NULL while last_accessed has no value, hence the optional, unlike created_at before it.
    auto accessed = col<std::optional<pg::Timestamp>>(row, 7, c);
    if (!accessed) return fail(std::move(accessed.error()));
    // A level the parser does not know fails the decode instead of being replaced by a default.
    auto sensitivity = parse_sensitivity(*level);
    if (!sensitivity) return fail(std::move(sensitivity.error()));
    // Filled by position, so these values must follow the member order of SecretReference.
    return SecretReference{std::move(*uuid),    std::move(*description), std::move(*hint),  *sensitivity,
                           std::move(*pattern), std::move(*actions),     from_pg(*created), from_pg(*accessed)};
  }

  // The step name is a parameter because the query with a UUID and the one without have their own
  // constants for it.
  static Result<AccessLogEntry, SecretsError> decode_log_entry(const pg::PgRow& row, std::string_view c) {
    AccessLogEntry e;
    auto id = col<std::int64_t>(row, 0, c);
    if (!id) return fail(std::move(id.error()));
    e.log_id = *id;
    // Entry i - 1 is the target for column i. A nullptr marks a column that is not optional text:
    // accessor (2), operation (3) and success (6) are read separately below. Column 4, for
    // example, uses opts[3] and lands in action_type.
    std::optional<std::string>* opts[] = {&e.secret_uuid, nullptr, nullptr, &e.action_type, &e.purpose, nullptr,
                                          &e.error, &e.trace_id, &e.thought_id};
    // Covers columns 1 to 9; log_id at 0 and created_at at 10 have other types and are handled
    // outside the loop.
    for (int i = 1; i <= 9; ++i) {
      if (!opts[i - 1]) continue;
      auto v = col<std::optional<std::string>>(row, i, c);
      if (!v) return fail(std::move(v.error()));
      *opts[i - 1] = std::move(*v);
    }
    auto accessor = col<std::string>(row, 2, c);
    if (!accessor) return fail(std::move(accessor.error()));
    e.accessor = std::move(*accessor);
    auto op_text = col<std::string>(row, 3, c);
    if (!op_text) return fail(std::move(op_text.error()));
    // An operation text the parser does not know fails the entry, so new operations must be added
    // to the parser as well as to the writer.
    auto op = parse_access_operation(*op_text);
    if (!op) return fail(std::move(op.error()));
    e.operation = *op;
    auto success = col<bool>(row, 6, c);
    if (!success) return fail(std::move(success.error()));
    e.success = *success;
    auto created = col<pg::Timestamp>(row, 10, c);
    if (!created) return fail(std::move(created.error()));
    e.created_at = from_pg(*created);
    return e;
  }
};

// Emits the PostgreSQL store's code in this translation unit. It has to stay below the
// specialization, which must be declared before anything instantiates it.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::secrets::storage
