// The secrets storage on SQLite: statements, binders, row decoders and the steps whose statements
// are SQLite's own. Each step holds the connection only for its own statement (the statistics for
// their six queries).
#include "secrets/storage/bodies.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets::storage {
namespace {

using store::SqliteError;
using store::SqliteStatement;

// Turns a SQLite failure into the storage's error with `context` in front, so the message names
// the step or column. A success passes through with its value moved out; the void case needs its
// own branch because there is no value to move.
template <class T>
Result<T, SecretsError> ctx(Result<T, SqliteError> r, std::string_view context) {
  if (!r) return fail(secrets_backend_err(context, r.error().display()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// One statistics query with the name its failure is reported under.
struct StatQuery {
  const char* sql;
  const char* context;
};

// No value becomes the variant's empty state, SQL NULL; an empty string stays a text value, so the
// two remain distinct in the table.
store::SqlValue sql_value(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

}  // namespace

// The SQLite side of the storage: statement texts, the names failures carry, binders, steps that
// lock the connection, and row decoders. Statements and code are tied by position alone: arguments
// follow the ?N numbers and decoders read columns by index. A change to a column list must
// therefore be made together with the binder or decoder that uses it.
template <>
struct StorageSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<SecretsError>;
  using Value = store::SqlValue;

  static constexpr const char* kSqlProbe = "SELECT 1";
  // Two rows are enough to tell one active key from several, so the query stops there instead of
  // reading every active row.
  static constexpr const char* kSqlActiveKeys =
      "SELECT key_ref, key_kind, descriptor FROM quarnvorn_secrets_master_key_meta WHERE activated_at IS NOT NULL AND "
      "deactivated_at IS NULL ORDER BY activated_at DESC LIMIT 2";
  // Ends at VALUES, so the row groups are appended after it. Each group needs nine values in this
  // column order, which is the order `log_values` pushes them in. log_id and created_at are not
  // listed and are left to the table.
  static constexpr std::string_view kLogInsertHead =
      "INSERT INTO quarnvorn_secrets_access_log (secret_uuid, accessor, operation, action_type, purpose, success, "
      "error, trace_id, thought_id) VALUES ";
  static constexpr char kMarker = '?';
  // Eight parameters, bound in this order by `insert_manual`. Columns not named here, created_at
  // among them, take the table's defaults.
  static constexpr const char* kSqlInsertManual =
      "INSERT INTO quarnvorn_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
      "description, sensitivity_level, detected_pattern ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
  // Rows stored in one millisecond tie on created_at; the later insert has the larger rowid.
  static constexpr const char* kSqlByDescription =
      "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets WHERE "
      "description = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1";
  // Leaves out the UUID, which the caller already has, so the sealed columns start at 0 here but
  // at 1 in `kSqlByDescription`. That is why `read_sealed` takes the first index.
  static constexpr const char* kSqlByUuid =
      "SELECT encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets WHERE secret_uuid = ?1";
  // The increment happens inside the statement, so no count is read first and written back. A UUID
  // without a row changes nothing and is not an error.
  static constexpr const char* kSqlBump =
      "UPDATE quarnvorn_secrets_secrets SET last_accessed = ?1, access_count = access_count + 1 WHERE secret_uuid = "
      "?2";
  static constexpr const char* kSqlDelete = "DELETE FROM quarnvorn_secrets_secrets WHERE secret_uuid = ?1";
  // `stats` relies on these positions: 3 and 4 are MAX queries read as nullable text, the others
  // are counts. Moving or inserting an entry means changing the indexes there too. The third query
  // covers the 24 hours up to now, not a calendar day, and counts only store and recall rows.
  static constexpr StatQuery kSqlStats[] = {
      {"SELECT COUNT(*) FROM quarnvorn_secrets_secrets", "stats total_secrets"},
      {"SELECT COUNT(*) FROM quarnvorn_secrets_filter_config WHERE config_value != '{}'", "stats active_filters"},
      {"SELECT COUNT(*) FROM quarnvorn_secrets_access_log WHERE created_at >= datetime('now', '-24 hours') AND "
       "operation IN ('store','recall')",
       "stats matches"},
      {"SELECT MAX(updated_at) FROM quarnvorn_secrets_filter_config", "stats last_filter_update"},
      {"SELECT MAX(activated_at) FROM quarnvorn_secrets_master_key_meta WHERE deactivated_at IS NOT NULL",
       "stats last_rotation"},
      {"SELECT COUNT(*) FROM quarnvorn_secrets_master_key_meta WHERE deactivated_at IS NOT NULL",
       "stats rotation_count"},
  };
  // The trailing space lets a WHERE clause or `kSqlListOrder` follow directly. The columns are
  // read by index in `decode_reference`.
  static constexpr const char* kSqlListHead =
      "SELECT secret_uuid, description, context_hint, sensitivity_level, detected_pattern, "
      "auto_decapsulate_for_actions, created_at, last_accessed FROM quarnvorn_secrets_secrets ";
  // Ends after LIMIT, so the row bound has to be appended last. The rowid breaks ties in
  // created_at, the later insert coming first.
  static constexpr const char* kSqlListOrder = " ORDER BY created_at DESC, rowid DESC LIMIT ";
  // Completed by one of the two tails below, both newest first by log_id. The limit is ?2 when a
  // UUID is given and ?1 otherwise, so the arguments differ between them.
  static constexpr const char* kSqlLogColumns =
      "SELECT log_id, secret_uuid, accessor, operation, action_type, purpose, success, error, trace_id, thought_id, "
      "created_at FROM quarnvorn_secrets_access_log ";
  static constexpr const char* kSqlLogsByUuid = "WHERE secret_uuid = ?1 ORDER BY log_id DESC LIMIT ?2";
  static constexpr const char* kSqlLogsAll = "ORDER BY log_id DESC LIMIT ?1";

  static constexpr std::string_view kOpProbe = "is_healthy probe";
  static constexpr std::string_view kOpActiveKeysOpen = "active_master_key prepare";
  // Prepared afresh for every call; the step after the first row has a name of its own.
  static constexpr store::StepNames kOpActiveKeys =
      store::StepNames{kOpActiveKeysOpen, "active_master_key query", "active_master_key next", true}.then(
          "active_master_key next2");
  static constexpr std::string_view kOpLogInsert = "access_log insert";
  static constexpr std::string_view kOpStore = "store_secret";
  static constexpr std::string_view kOpRetrieveLookup = "retrieve_secret lookup";
  static constexpr std::string_view kOpRecallLookup = "recall_secret lookup";
  static constexpr std::string_view kOpBump = "recall bump access_count";
  static constexpr std::string_view kOpForget = "forget_secret";
  // The listings name the step that failed: preparing the statement (or taking the connection for
  // it), binding its values, or stepping to and reading a row. The secrets' listing is prepared
  // afresh for every call.
  static constexpr std::string_view kOpListOpen = "list_stored_secrets prepare";
  static constexpr store::StepNames kOpListRows{kOpListOpen, "list_stored_secrets query", "list_stored_secrets row",
                                                true};
  static constexpr std::string_view kOpLogsOpen = "get_access_logs prepare";
  static constexpr std::string_view kOpLogsOpenByUuid = "get_access_logs prepare (uuid)";
  static constexpr std::string_view kOpLogsRow = "get_access_logs row";
  static constexpr std::string_view kOpLogsRowByUuid = "get_access_logs row (uuid)";
  // The two log listings carry separate names so that an error tells whether the one by UUID or
  // the one over all rows failed.
  static constexpr store::StepNames kOpLogs{kOpLogsOpen, "get_access_logs query", kOpLogsRow, true};
  static constexpr store::StepNames kOpLogsByUuid{kOpLogsOpenByUuid, "get_access_logs query (uuid)", kOpLogsRowByUuid,
                                                  true};

  // The returned session holds the connection until it is destroyed, so callers keep it in the
  // smallest scope that covers their statements. A failure to lock is reported under `op`.
  static Result<Session, SecretsError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }

  // ---- binders ----------------------------------------------------------------------------------

  // A UUID is stored as its text.
  static std::string uuid(const Uuid& u) { return u.to_string(); }
  // An absent UUID stays absent, so it is not confused with a text.
  static std::optional<std::string> uuid(const std::optional<Uuid>& u) {
    if (!u) return std::nullopt;
    return u->to_string();
  }
  static Value text(std::string_view s) { return std::string(s); }
  // A bound in the default column's text form, so that text order is time order.
  static Value time(Timestamp t) { return sqlite_default_form_ceil(t); }
  static Value int8(std::int64_t n) { return n; }
  // The position is ignored: SQLite numbers plain markers from left to right, so values must be
  // pushed in the order their markers appear in the text.
  static std::string_view placeholder(std::size_t) { return "?"; }

  // Appends exactly nine values in the column order of `kLogInsertHead`. Several rows can share
  // one vector, since each call only adds at the end; a value skipped for an absent member would
  // shift every later one, so absent members are pushed as NULL.
  static void log_values(std::vector<Value>& values, const PendingAccess& p) {
    const AccessLogRecord& r = p.record;
    values.push_back(r.secret_uuid ? Value(r.secret_uuid->to_string()) : Value());
    values.emplace_back(r.accessor);
    values.emplace_back(std::string(access_operation_text(r.operation)));
    values.push_back(sql_value(r.action_type));
    values.push_back(sql_value(r.purpose));
    // The flag is bound as the integer 1 or 0 and read back through `boolean` in
    // `decode_log_entry`.
    values.emplace_back(std::int64_t{p.success ? 1 : 0});
    values.push_back(sql_value(p.error));
    values.push_back(sql_value(r.trace_id));
    values.push_back(sql_value(r.thought_id));
  }

  // ---- steps ------------------------------------------------------------------------------------

  static Result<void, SecretsError> probe(Backend& b) {
    auto s = open(b, kOpProbe);
    if (!s) return fail(std::move(s.error()));
    auto one = s->one(store::StepNames::same(kOpProbe), kSqlProbe, [](SqliteStatement& r) { return r.i64(0); });
    if (!one) return fail(std::move(one.error()));
    if (!*one) return fail(secrets_backend_err(kOpProbe, "Query returned no rows"));
    return {};
  }

  // A failed lock is the statement's own failure here, and logged as such.
  static Attempt<void> insert_manual(Backend& b, const ManualSecretRow& row) {
    const std::string uuid = row.uuid.to_string();
    auto s = open(b, kOpStore);
    if (!s) return Result<void, SecretsError>(fail(std::move(s.error())));
    auto n = s->exec(store::StepNames::same(kOpStore), kSqlInsertManual, uuid, row.sealed->encrypted_value, row.key_ref,
                     row.sealed->salt, row.sealed->nonce, row.description, "medium", "manual");
    if (!n) return Result<void, SecretsError>(fail(std::move(n.error())));
    return Result<void, SecretsError>{};
  }

  // The newest row whose description equals `key`; its UUID text is parsed once the connection is
  // let go.
  static Result<std::optional<SealedRow>, SecretsError> find_newest(Backend& b, std::string_view key) {
    // Declared outside the block so that both outlive the session, whose end releases the
    // connection before the UUID is parsed.
    std::optional<std::string> uuid_text;
    std::optional<SealedRow> row;
    {
      auto s = open(b, kOpRetrieveLookup);
      if (!s) return fail(std::move(s.error()));
      auto found = s->one(
          store::StepNames::same(kOpRetrieveLookup), kSqlByDescription,
          [&](SqliteStatement& r) -> Result<SealedRow, SqliteError> {
            auto u = r.text(0);
            if (!u) return fail(std::move(u.error()));
            uuid_text = std::move(*u);
            // The UUID is a placeholder until the text in column 0 has been parsed below; the
            // sealed columns follow from index 1.
            return read_sealed(r, 1, Uuid{});
          },
          key);
      if (!found) return fail(std::move(found.error()));
      row = std::move(*found);
    }
    // No match is a success with an empty optional, not an error. Past this line `uuid_text` is
    // set, because the reader fills it before it produces a row.
    if (!row) return std::optional<SealedRow>{};
    auto uuid = parse_uuid_text(*uuid_text);
    if (!uuid) return fail(SecretsError::internal(fmt::fill("uuid parse: {}", uuid.error())));
    row->uuid = *uuid;
    return row;
  }

  // Counts one access on the row; best effort, its failure is dropped.
  static void bump_access(Backend& b, const Uuid& uuid) {
    // Taken before the lock, so time spent waiting for the connection does not move the recorded
    // access time.
    const std::string now = sqlite_write_text(json::now_utc());
    const std::string text = uuid.to_string();
    // The arguments follow ?1 and ?2: first the time, then the UUID. If the lock fails the update
    // is skipped.
    if (auto s = open(b, kOpBump)) (void)s->exec(store::StepNames::same(kOpBump), kSqlBump, now, text);
  }

  // Runs the six queries under one lock, then converts the results after letting the connection
  // go. The first failure ends it, so a caller gets all figures or an error.
  static Result<StatsFigures, SecretsError> stats(Backend& b) {
    std::int64_t counts[6] = {};
    std::optional<std::string> maxima[6];
    {
      // The one lock is taken under the first query's name, so a failed lock is reported as "stats
      // total_secrets".
      auto s = open(b, kSqlStats[0].context);
      if (!s) return fail(std::move(s.error()));
      for (int i = 0; i < 6; ++i) {
        // MAX over no rows yields NULL, so these two are read as optional text, while COUNT always
        // yields a number.
        const bool is_max = i == 3 || i == 4;
        auto row = s->one(store::StepNames::same(kSqlStats[i].context), kSqlStats[i].sql,
                          [&](SqliteStatement& r) -> Result<bool, SqliteError> {
                            if (is_max) {
                              auto t = r.opt_text(0);
                              if (!t) return fail(std::move(t.error()));
                              maxima[i] = std::move(*t);
                            } else {
                              auto n = r.i64(0);
                              if (!n) return fail(std::move(n.error()));
                              counts[i] = *n;
                            }
                            // The figures leave through the captured arrays; the returned value
                            // only marks the row as read.
                            return true;
                          });
        if (!row) return fail(std::move(row.error()));
      }
    }
    StatsFigures f;
    f.total_secrets = static_cast<std::uint64_t>(counts[0]);
    f.active_filters = static_cast<std::uint64_t>(counts[1]);
    f.filter_matches_today = static_cast<std::uint64_t>(counts[2]);
    f.rotation_count = static_cast<std::uint64_t>(counts[5]);
    // A missing maximum leaves its time absent; text that is present but does not parse fails the
    // whole call.
    for (int i : {3, 4}) {
      if (!maxima[i]) continue;
      auto t = parse_secrets_datetime(*maxima[i]);
      if (!t) return fail(std::move(t.error()));
      (i == 3 ? f.last_filter_update : f.last_rotation) = *t;
    }
    return f;
  }

  // ---- row decoders -----------------------------------------------------------------------------

  static SecretsError too_many_active(std::size_t) {
    return SecretsError::internal("more than one active master key; expected exactly 1");
  }

  // Takes owned strings, so the result stays valid when the statement steps on to look for a
  // second active key. Only the descriptor may be NULL.
  static Result<MasterKeyRow, SecretsError> decode_key_row(SqliteStatement& r) {
    auto key_ref = ctx(r.text(0), "decode key_ref");
    if (!key_ref) return fail(std::move(key_ref.error()));
    auto kind = ctx(r.text(1), "decode key_kind");
    if (!kind) return fail(std::move(kind.error()));
    auto descriptor = ctx(r.opt_text(2), "decode descriptor");
    if (!descriptor) return fail(std::move(descriptor.error()));
    return MasterKeyRow{std::move(*key_ref), std::move(*kind), std::move(*descriptor)};
  }

  // Reads four neighbouring columns from `first`: value, key reference, salt, nonce. With `first`
  // 1 these are columns 1 to 4. The UUID is passed in because not every query selects it.
  static Result<SealedRow, SqliteError> read_sealed(SqliteStatement& s, int first, Uuid uuid) {
    auto value = s.blob(first);
    if (!value) return fail(std::move(value.error()));
    auto key_ref = s.text(first + 1);
    if (!key_ref) return fail(std::move(key_ref.error()));
    auto salt = s.blob(first + 2);
    if (!salt) return fail(std::move(salt.error()));
    auto nonce = s.blob(first + 3);
    if (!nonce) return fail(std::move(nonce.error()));
    return SealedRow{uuid, std::move(*value), std::move(*key_ref), std::move(*salt), std::move(*nonce)};
  }

  // Decodes one row of `kSqlListHead`. Column errors carry the listing's row name, while the
  // parsers' errors pass on unchanged. One unreadable column or word fails the row.
  static Result<SecretReference, SecretsError> decode_reference(SqliteStatement& s) {
    const std::string_view c = kOpListRows.row;
    auto uuid = ctx(s.text(0), c);
    if (!uuid) return fail(std::move(uuid.error()));
    auto description = ctx(s.text(1), c);
    if (!description) return fail(std::move(description.error()));
    auto hint = ctx(s.opt_text(2), c);
    if (!hint) return fail(std::move(hint.error()));
    auto pattern = ctx(s.text(4), c);
    if (!pattern) return fail(std::move(pattern.error()));
    // The columns that are only converted are read in place.
    auto level = ctx(s.text_view(3), c);
    if (!level) return fail(std::move(level.error()));
    auto actions_text = ctx(s.text_view(5), c);
    if (!actions_text) return fail(std::move(actions_text.error()));
    auto created = ctx(s.text_view(6), c);
    if (!created) return fail(std::move(created.error()));
    // Column 7 is tested for NULL first, since an absent time is a valid state: the secret has no
    // recorded access.
    std::optional<std::string_view> accessed;
    if (!s.is_null(7)) {
      auto v = ctx(s.text_view(7), c);
      if (!v) return fail(std::move(v.error()));
      accessed = *v;
    }
    // The views refer to the current row, so they are turned into owned values here, before the
    // statement moves on.
    auto sensitivity = parse_sensitivity(*level);
    if (!sensitivity) return fail(std::move(sensitivity.error()));
    auto actions = decode_auto_decapsulate_actions(*actions_text);
    if (!actions) return fail(std::move(actions.error()));
    auto created_at = parse_secrets_datetime(*created);
    if (!created_at) return fail(std::move(created_at.error()));
    std::optional<Timestamp> last_accessed;
    if (accessed) {
      auto t = parse_secrets_datetime(*accessed);
      if (!t) return fail(std::move(t.error()));
      last_accessed = *t;
    }
    return SecretReference{std::move(*uuid), std::move(*description), std::move(*hint), *sensitivity,
                           std::move(*pattern), std::move(*actions), *created_at, last_accessed};
  }

  // Decodes one row of `kSqlLogColumns`. The caller passes the context because two listings share
  // this decoder under different names. On a failure the partly filled entry is dropped.
  static Result<AccessLogEntry, SecretsError> decode_log_entry(SqliteStatement& s, std::string_view c) {
    AccessLogEntry e;
    auto id = ctx(s.i64(0), c);
    if (!id) return fail(std::move(id.error()));
    e.log_id = *id;
    // Maps columns 1 to 9 to the nullable text members, column `col` using slot `col - 1`: column
    // 4 takes slot 3, `action_type`. The null slots stand for columns 2, 3 and 6, which may not be
    // absent or are not text and are read separately below.
    std::optional<std::string>* opts[] = {&e.secret_uuid, nullptr, nullptr, &e.action_type, &e.purpose, nullptr,
                                          &e.error, &e.trace_id, &e.thought_id};
    for (int col = 1; col <= 9; ++col) {
      auto* slot = opts[col - 1];
      if (!slot) continue;
      auto v = ctx(s.opt_text(col), c);
      if (!v) return fail(std::move(v.error()));
      *slot = std::move(*v);
    }
    auto accessor = ctx(s.text(2), c);
    if (!accessor) return fail(std::move(accessor.error()));
    e.accessor = std::move(*accessor);
    auto op_text = ctx(s.text(3), c);
    if (!op_text) return fail(std::move(op_text.error()));
    auto success = ctx(s.boolean(6), c);
    if (!success) return fail(std::move(success.error()));
    e.success = *success;
    auto created = ctx(s.text(10), c);
    if (!created) return fail(std::move(created.error()));
    // A stored word outside the known operations fails the row rather than being replaced by a
    // default.
    auto op = parse_access_operation(*op_text);
    if (!op) return fail(std::move(op.error()));
    e.operation = *op;
    auto t = parse_secrets_datetime(*created);
    if (!t) return fail(std::move(t.error()));
    e.created_at = *t;
    return e;
  }
};

// Generates the shared Store code for SQLite in this source file. It has to come after the
// specialization above, which must be declared before anything instantiates it.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::secrets::storage
