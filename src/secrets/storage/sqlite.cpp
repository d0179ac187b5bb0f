// The secrets storage on SQLite: SQL first, then one short function per step. Each step holds the
// connection only for its own statement (the statistics for their six queries).
#include "secrets/storage/dialect.hpp"
#include "store/sqlite/session.hpp"

#include "store/common/values_rows.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

using store::SqliteError;
using store::SqliteStatement;

constexpr const char* kProbe = "SELECT 1";
constexpr const char* kActiveKeys =
    "SELECT key_ref, key_kind, descriptor FROM quarnvorn_secrets_master_key_meta WHERE activated_at IS NOT NULL AND "
    "deactivated_at IS NULL ORDER BY activated_at DESC LIMIT 2";
constexpr std::string_view kLogInsertHead =
    "INSERT INTO quarnvorn_secrets_access_log (secret_uuid, accessor, operation, action_type, purpose, success, error, "
    "trace_id, thought_id) VALUES ";
constexpr std::size_t kLogInsertColumns = 9;
constexpr const char* kInsertManual =
    "INSERT INTO quarnvorn_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
    "description, sensitivity_level, detected_pattern ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Rows stored in one millisecond tie on created_at; the later insert has the larger rowid.
constexpr const char* kByDescription =
    "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets WHERE "
    "description = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1";
constexpr const char* kByUuid =
    "SELECT encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets WHERE secret_uuid = ?1";
constexpr const char* kBump =
    "UPDATE quarnvorn_secrets_secrets SET last_accessed = ?1, access_count = access_count + 1 WHERE secret_uuid = ?2";
constexpr const char* kDelete = "DELETE FROM quarnvorn_secrets_secrets WHERE secret_uuid = ?1";
struct StatQuery {
  const char* sql;
  const char* context;
};
constexpr StatQuery kStats[] = {
    {"SELECT COUNT(*) FROM quarnvorn_secrets_secrets", "stats total_secrets"},
    {"SELECT COUNT(*) FROM quarnvorn_secrets_filter_config WHERE config_value != '{}'", "stats active_filters"},
    {"SELECT COUNT(*) FROM quarnvorn_secrets_access_log WHERE created_at >= datetime('now', '-24 hours') AND "
     "operation IN ('store','recall')",
     "stats matches"},
    {"SELECT MAX(updated_at) FROM quarnvorn_secrets_filter_config", "stats last_filter_update"},
    {"SELECT MAX(activated_at) FROM quarnvorn_secrets_master_key_meta WHERE deactivated_at IS NOT NULL",
     "stats last_rotation"},
    {"SELECT COUNT(*) FROM quarnvorn_secrets_master_key_meta WHERE deactivated_at IS NOT NULL", "stats rotation_count"},
};
constexpr const char* kListHead =
    "SELECT secret_uuid, description, context_hint, sensitivity_level, detected_pattern, auto_decapsulate_for_actions, "
    "created_at, last_accessed FROM quarnvorn_secrets_secrets ";
constexpr const char* kListTail = " ORDER BY created_at DESC, rowid DESC LIMIT ?";
constexpr const char* kLogColumns =
    "SELECT log_id, secret_uuid, accessor, operation, action_type, purpose, success, error, trace_id, thought_id, "
    "created_at FROM quarnvorn_secrets_access_log ";
constexpr const char* kLogsByUuid = "WHERE secret_uuid = ?1 ORDER BY log_id DESC LIMIT ?2";
constexpr const char* kLogsAll = "ORDER BY log_id DESC LIMIT ?1";

using Session = store::SqliteSession<SecretsError>;

template <class T>
Result<T, SecretsError> ctx(Result<T, SqliteError> r, std::string_view context) {
  if (!r) return fail(secrets_backend_err(context, r.error().display()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

Result<SealedRow, SqliteError> read_sealed(SqliteStatement& s, int first, Uuid uuid) {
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

// The access-log INSERT of `n` rows (1 to kLogRowsPerStatement), its texts built once.
const std::string& log_insert(std::size_t n) {
  static const auto texts =
      store::numbered_values_forms<kLogRowsPerStatement>(kLogInsertHead, '?', kLogInsertColumns);
  return texts[n - 1];
}

store::SqlValue sql_value(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

// Up to kLogRowsPerStatement access-log rows with one INSERT, in their order.
Result<void, SecretsError> insert_log_rows(Session& s, std::span<const PendingAccess> rows) {
  std::vector<store::SqlValue> values;
  values.reserve(rows.size() * kLogInsertColumns);
  for (const PendingAccess& p : rows) {
    const AccessLogRecord& r = p.record;
    values.push_back(r.secret_uuid ? store::SqlValue(r.secret_uuid->to_string()) : store::SqlValue());
    values.emplace_back(r.accessor);
    values.emplace_back(std::string(access_operation_text(r.operation)));
    values.push_back(sql_value(r.action_type));
    values.push_back(sql_value(r.purpose));
    values.emplace_back(std::int64_t{p.success ? 1 : 0});
    values.push_back(sql_value(p.error));
    values.push_back(sql_value(r.trace_id));
    values.push_back(sql_value(r.thought_id));
  }
  auto n = s.exec("access_log insert", log_insert(rows.size()), values);
  if (!n) return fail(std::move(n.error()));
  return {};
}

class SqliteStorage final : public StorageDialect {
 public:
  explicit SqliteStorage(store::SqliteBackend& b) : b_(&b) {}

  Result<void, SecretsError> probe() override {
    constexpr const char* op = "is_healthy probe";
    auto s = Session::lock(*b_, op);
    if (!s) return fail(std::move(s.error()));
    auto one = s->one(op, kProbe, [](SqliteStatement& r) { return r.i64(0); });
    if (!one) return fail(std::move(one.error()));
    if (!*one) return fail(secrets_backend_err(op, "query returned no rows"));
    return {};
  }

  Result<std::vector<MasterKeyRow>, SecretsError> active_key_rows() override {
    auto s = Session::lock(*b_, "active_master_key prepare");
    if (!s) return fail(std::move(s.error()));
    return s->all("active_master_key next", kActiveKeys, [](SqliteStatement& r) -> Result<MasterKeyRow, SecretsError> {
      auto key_ref = ctx(r.text(0), "decode key_ref");
      if (!key_ref) return fail(std::move(key_ref.error()));
      auto kind = ctx(r.text(1), "decode key_kind");
      if (!kind) return fail(std::move(kind.error()));
      auto descriptor = ctx(r.opt_text(2), "decode descriptor");
      if (!descriptor) return fail(std::move(descriptor.error()));
      return MasterKeyRow{std::move(*key_ref), std::move(*kind), std::move(*descriptor)};
    });
  }

  SecretsError too_many_active(std::size_t) const override {
    return SecretsError::internal("more than one active master key; expected exactly 1");
  }

  Result<void, SecretsError> log_access(const AccessLogRecord& r, bool success,
                                        const std::optional<std::string>& error) override {
    std::optional<std::string> uuid;
    if (r.secret_uuid) uuid = r.secret_uuid->to_string();
    constexpr const char* op = "access_log insert";
    auto s = Session::lock(*b_, op);
    if (!s) return fail(std::move(s.error()));
    auto n = s->exec(op, log_insert(1), uuid, r.accessor, access_operation_text(r.operation), r.action_type, r.purpose,
                     success, error, r.trace_id, r.thought_id);
    if (!n) return fail(std::move(n.error()));
    return {};
  }

  Result<void, SecretsError> log_access_rows(std::span<const PendingAccess> rows) override {
    auto s = Session::lock(*b_, "access_log insert");
    if (!s) return fail(std::move(s.error()));
    return insert_log_rows(*s, rows);
  }

  Result<void, SecretsError> log_access_all(std::span<const PendingAccess> rows) override {
    constexpr const char* op = "access_log insert";
    auto s = Session::lock(*b_, op);
    if (!s) return fail(std::move(s.error()));
    return s->transaction(op, [&](Session& tx) -> Result<void, SecretsError> {
      for (std::size_t at = 0; at < rows.size(); at += kLogRowsPerStatement) {
        if (auto r = insert_log_rows(tx, rows.subspan(at, std::min(kLogRowsPerStatement, rows.size() - at))); !r) return r;
      }
      return {};
    });
  }

  Attempt<void> insert_manual_secret(const ManualSecretRow& row) override {
    constexpr const char* op = "store_secret";
    const std::string uuid = row.uuid.to_string();
    auto s = Session::lock(*b_, op);
    if (!s) return Result<void, SecretsError>(fail(std::move(s.error())));
    auto n = s->exec(op, kInsertManual, uuid, row.sealed->encrypted_value, row.key_ref, row.sealed->salt,
                     row.sealed->nonce, row.description, "medium", "manual");
    if (!n) return Result<void, SecretsError>(fail(std::move(n.error())));
    return Result<void, SecretsError>{};
  }

  Result<std::optional<SealedRow>, SecretsError> find_newest_by_description(std::string_view key) override {
    constexpr const char* op = "retrieve_secret lookup";
    std::optional<std::string> uuid_text;
    std::optional<SealedRow> row;
    {
      auto s = Session::lock(*b_, op);
      if (!s) return fail(std::move(s.error()));
      auto found = s->one(
          op, kByDescription,
          [&](SqliteStatement& r) -> Result<SealedRow, SqliteError> {
            auto u = r.text(0);
            if (!u) return fail(std::move(u.error()));
            uuid_text = std::move(*u);
            return read_sealed(r, 1, Uuid{});
          },
          key);
      if (!found) return fail(std::move(found.error()));
      row = std::move(*found);
    }
    if (!row) return std::optional<SealedRow>{};
    auto uuid = parse_uuid_text(*uuid_text);
    if (!uuid) return fail(SecretsError::internal(fmt::fill("uuid parse: {}", uuid.error())));
    row->uuid = *uuid;
    return row;
  }

  Result<std::optional<SealedRow>, SecretsError> find_by_uuid(const Uuid& uuid) override {
    constexpr const char* op = "recall_secret lookup";
    const std::string text = uuid.to_string();
    auto s = Session::lock(*b_, op);
    if (!s) return fail(std::move(s.error()));
    return s->one(op, kByUuid, [&](SqliteStatement& r) { return read_sealed(r, 0, uuid); }, text);
  }

  void bump_access(const Uuid& uuid) override {
    constexpr const char* op = "recall bump access_count";
    const std::string now = sqlite_write_text(json::now_utc());
    const std::string text = uuid.to_string();
    if (auto s = Session::lock(*b_, op)) (void)s->exec(op, kBump, now, text);
  }

  Result<std::int64_t, SecretsError> delete_secret(const Uuid& uuid) override {
    constexpr const char* op = "forget_secret";
    const std::string text = uuid.to_string();
    auto s = Session::lock(*b_, op);
    if (!s) return fail(std::move(s.error()));
    return s->exec(op, kDelete, text);
  }

  Result<StatsFigures, SecretsError> stats_figures() override {
    std::int64_t counts[6] = {};
    std::optional<std::string> maxima[6];
    {
      auto s = Session::lock(*b_, kStats[0].context);
      if (!s) return fail(std::move(s.error()));
      for (int i = 0; i < 6; ++i) {
        const bool is_max = i == 3 || i == 4;
        auto row = s->one(kStats[i].context, kStats[i].sql, [&](SqliteStatement& r) -> Result<bool, SqliteError> {
          if (is_max) {
            auto t = r.opt_text(0);
            if (!t) return fail(std::move(t.error()));
            maxima[i] = std::move(*t);
          } else {
            auto n = r.i64(0);
            if (!n) return fail(std::move(n.error()));
            counts[i] = *n;
          }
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
    for (int i : {3, 4}) {
      if (!maxima[i]) continue;
      auto t = parse_secrets_datetime(*maxima[i]);
      if (!t) return fail(std::move(t.error()));
      (i == 3 ? f.last_filter_update : f.last_rotation) = *t;
    }
    return f;
  }

  Result<std::vector<SecretReference>, SecretsError> list_secrets(const SecretsListFilter& filter,
                                                                  std::int64_t limit) override {
    std::vector<std::string> conditions;
    std::vector<std::string> params;
    if (filter.sensitivity) {
      conditions.emplace_back("sensitivity_level = ?");
      params.emplace_back(sensitivity_text(*filter.sensitivity));
    }
    if (filter.pattern) {
      conditions.emplace_back("detected_pattern = ?");
      params.push_back(*filter.pattern);
    }
    if (filter.source_message_id) {
      conditions.emplace_back("source_message_id = ?");
      params.push_back(*filter.source_message_id);
    }
    // Bounds in the default column's text form, so that text order is time order.
    if (filter.created_after) {
      conditions.emplace_back("created_at >= ?");
      params.push_back(sqlite_default_form_ceil(*filter.created_after));
    }
    if (filter.created_before) {
      conditions.emplace_back("created_at < ?");
      params.push_back(sqlite_default_form_ceil(*filter.created_before));
    }
    std::string sql = kListHead;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      sql.append(i == 0 ? "WHERE " : " AND ");
      sql.append(conditions[i]);
    }
    sql.append(kListTail);
    std::vector<store::SqlValue> values(params.begin(), params.end());
    values.emplace_back(limit);
    // The lock's failure keeps the name of the first step; every later one is the rows' failure.
    auto s = Session::lock(*b_, "list_stored_secrets prepare");
    if (!s) return fail(std::move(s.error()));
    return s->all("list_stored_secrets row", sql, read_reference, values);
  }

  Result<std::vector<AccessLogEntry>, SecretsError> access_logs(const std::optional<Uuid>& uuid,
                                                                std::int64_t limit) override {
    const bool by_uuid = uuid.has_value();
    const std::string sql = std::string(kLogColumns) + (by_uuid ? kLogsByUuid : kLogsAll);
    const char* prepare_ctx = by_uuid ? "get_access_logs prepare (uuid)" : "get_access_logs prepare";
    const char* row_ctx = by_uuid ? "get_access_logs row (uuid)" : "get_access_logs row";
    const std::string uuid_text = by_uuid ? uuid->to_string() : std::string();
    auto s = Session::lock(*b_, prepare_ctx);
    if (!s) return fail(std::move(s.error()));
    auto read = [row_ctx](SqliteStatement& r) { return read_log_entry(r, row_ctx); };
    if (by_uuid) return s->all(row_ctx, sql, read, uuid_text, limit);
    return s->all(row_ctx, sql, read, limit);
  }

 private:
  static Result<SecretReference, SecretsError> read_reference(SqliteStatement& s) {
    const char* c = "list_stored_secrets row";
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
    std::optional<std::string_view> accessed;
    if (!s.is_null(7)) {
      auto v = ctx(s.text_view(7), c);
      if (!v) return fail(std::move(v.error()));
      accessed = *v;
    }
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

  static Result<AccessLogEntry, SecretsError> read_log_entry(SqliteStatement& s, const char* c) {
    AccessLogEntry e;
    auto id = ctx(s.i64(0), c);
    if (!id) return fail(std::move(id.error()));
    e.log_id = *id;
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
    auto op = parse_access_operation(*op_text);
    if (!op) return fail(std::move(op.error()));
    e.operation = *op;
    auto t = parse_secrets_datetime(*created);
    if (!t) return fail(std::move(t.error()));
    e.created_at = *t;
    return e;
  }

  store::SqliteBackend* b_;
};

}  // namespace

std::unique_ptr<StorageDialect> storage_dialect_on(store::SqliteBackend& b) {
  return std::make_unique<SqliteStorage>(b);
}

}  // namespace quarn::secrets
