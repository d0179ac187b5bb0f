// The secrets storage on PostgreSQL: SQL first, then one short function per step. Each step checks
// one client out of the pool, once, and gives it back before it returns.
#include "secrets/storage/dialect.hpp"
#include "store/postgres/session.hpp"

#include "store/common/values_rows.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<SecretsError>;

constexpr const char* kActiveKeys =
    "SELECT key_ref, key_kind, descriptor FROM quarnvorn_secrets.master_key_meta WHERE activated_at IS NOT NULL AND "
    "deactivated_at IS NULL";
constexpr std::string_view kLogInsertHead =
    "INSERT INTO quarnvorn_secrets.access_log (secret_uuid, accessor, operation, action_type, purpose, success, error, "
    "trace_id, thought_id) VALUES ";
constexpr std::size_t kLogInsertColumns = 9;
constexpr const char* kInsertManual =
    "INSERT INTO quarnvorn_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
    "description, sensitivity_level, detected_pattern ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// Two rows may share a created_at; the UUID makes the choice the same on every call.
constexpr const char* kByDescription =
    "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets WHERE "
    "description = $1 ORDER BY created_at DESC, secret_uuid DESC LIMIT 1";
constexpr const char* kByUuid =
    "SELECT encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets WHERE secret_uuid = $1";
constexpr const char* kBump =
    "UPDATE quarnvorn_secrets.secrets SET last_accessed = NOW(), access_count = access_count + 1 WHERE secret_uuid = $1";
constexpr const char* kDelete = "DELETE FROM quarnvorn_secrets.secrets WHERE secret_uuid = $1";
constexpr const char* kStats =
    "SELECT (SELECT COUNT(*)::bigint FROM quarnvorn_secrets.secrets) AS total_secrets, (SELECT COUNT(*)::bigint FROM "
    "quarnvorn_secrets.filter_config WHERE config_value::text != '{}') AS active_filters, (SELECT COUNT(*)::bigint FROM "
    "quarnvorn_secrets.access_log WHERE created_at >= NOW() - INTERVAL '24 hours' AND operation IN ('store','recall')) "
    "AS filter_matches_today, (SELECT MAX(updated_at) FROM quarnvorn_secrets.filter_config) AS last_filter_update, "
    "(SELECT MAX(activated_at) FROM quarnvorn_secrets.master_key_meta WHERE deactivated_at IS NOT NULL) AS "
    "last_rotation, (SELECT COUNT(*)::bigint FROM quarnvorn_secrets.master_key_meta WHERE deactivated_at IS NOT NULL) "
    "AS rotation_count";
constexpr const char* kListHead =
    "SELECT secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
    "auto_decapsulate_for_actions, created_at, last_accessed FROM quarnvorn_secrets.secrets ";
constexpr const char* kListOrder = " ORDER BY created_at DESC, secret_uuid DESC LIMIT $";
constexpr const char* kLogColumns =
    "SELECT log_id, secret_uuid::text, accessor, operation, action_type, purpose, success, error, trace_id, thought_id, "
    "created_at FROM quarnvorn_secrets.access_log ";
constexpr const char* kLogsByUuid = "WHERE secret_uuid = $1 ORDER BY log_id DESC LIMIT $2";
constexpr const char* kLogsAll = "ORDER BY log_id DESC LIMIT $1";

Timestamp from_pg(pg::Timestamp t) { return Timestamp::from_sys_micros(t); }
std::optional<Timestamp> from_pg(const std::optional<pg::Timestamp>& t) {
  if (!t) return std::nullopt;
  return from_pg(*t);
}

// Column reads of a row whose types the schema fixes, for decoders that answer the family's own
// errors as well; a failure is worded as the session words a failed step of `context`.
template <class T>
Result<T, SecretsError> col(const pg::PgRow& row, int i, std::string_view context) {
  auto r = row.get<T>(i);
  if (!r) return fail(secrets_backend_err(context, r.error().display));
  return std::move(*r);
}

Result<SealedRow, pg::PgError> read_sealed(const pg::PgRow& row, int first, Uuid uuid) {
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

// The access-log INSERT of `n` rows (1 to kLogRowsPerStatement), its texts built once.
const std::string& log_insert(std::size_t n) {
  static const auto texts =
      store::numbered_values_forms<kLogRowsPerStatement>(kLogInsertHead, '$', kLogInsertColumns);
  return texts[n - 1];
}

// Up to kLogRowsPerStatement access-log rows with one INSERT, in their order.
Result<void, SecretsError> insert_log_rows(Session& s, std::span<const PendingAccess> rows) {
  std::vector<pg::PgParam> values;
  values.reserve(rows.size() * kLogInsertColumns);
  for (const PendingAccess& p : rows) {
    const AccessLogRecord& r = p.record;
    values.push_back(pg::param(r.secret_uuid));
    values.push_back(pg::param(r.accessor));
    values.push_back(pg::param(access_operation_text(r.operation)));
    values.push_back(pg::param(r.action_type));
    values.push_back(pg::param(r.purpose));
    values.push_back(pg::param(p.success));
    values.push_back(pg::param(p.error));
    values.push_back(pg::param(r.trace_id));
    values.push_back(pg::param(r.thought_id));
  }
  auto n = s.exec("access_log insert", log_insert(rows.size()), values);
  if (!n) return fail(std::move(n.error()));
  return {};
}

class PostgresStorage final : public StorageDialect {
 public:
  explicit PostgresStorage(pg::PostgresBackend& b) : b_(&b) {}

  // Checking a reused client out already proves the server answers (the pool checks it).
  Result<void, SecretsError> probe() override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    return {};
  }

  Result<std::vector<MasterKeyRow>, SecretsError> active_key_rows() override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    return s->all("active_master_key", kActiveKeys, [](const pg::PgRow& row) -> Result<MasterKeyRow, pg::PgError> {
      auto key_ref = row.text(0);
      if (!key_ref) return fail(std::move(key_ref.error()));
      auto kind = row.text(1);
      if (!kind) return fail(std::move(kind.error()));
      auto descriptor = row.opt_text(2);
      if (!descriptor) return fail(std::move(descriptor.error()));
      return MasterKeyRow{std::move(*key_ref), std::move(*kind), std::move(*descriptor)};
    });
  }

  SecretsError too_many_active(std::size_t n) const override {
    return SecretsError::internal(fmt::fill("{} active master keys; expected exactly 1", n));
  }

  Result<void, SecretsError> log_access(const AccessLogRecord& r, bool success,
                                        const std::optional<std::string>& error) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    auto n = s->exec("access_log insert", log_insert(1), r.secret_uuid, r.accessor, access_operation_text(r.operation),
                     r.action_type, r.purpose, success, error, r.trace_id, r.thought_id);
    if (!n) return fail(std::move(n.error()));
    return {};
  }

  Result<void, SecretsError> log_access_rows(std::span<const PendingAccess> rows) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    return insert_log_rows(*s, rows);
  }

  Result<void, SecretsError> log_access_all(std::span<const PendingAccess> rows) override {
    constexpr const char* op = "access_log insert";
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    return s->transaction(op, [&](Session& tx) -> Result<void, SecretsError> {
      for (std::size_t at = 0; at < rows.size(); at += kLogRowsPerStatement) {
        if (auto r = insert_log_rows(tx, rows.subspan(at, std::min(kLogRowsPerStatement, rows.size() - at))); !r) return r;
      }
      return {};
    });
  }

  Attempt<void> insert_manual_secret(const ManualSecretRow& row) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    auto n = s->exec("store_secret", kInsertManual, row.uuid, row.sealed->encrypted_value, row.key_ref, row.sealed->salt,
                     row.sealed->nonce, row.description, "medium", "manual");
    if (!n) return Result<void, SecretsError>(fail(std::move(n.error())));
    return Result<void, SecretsError>{};
  }

  Result<std::optional<SealedRow>, SecretsError> find_newest_by_description(std::string_view key) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    return s->one("retrieve_secret lookup", kByDescription, [](const pg::PgRow& row) -> Result<SealedRow, pg::PgError> {
      auto uuid = row.get<pg::Uuid>(0);
      if (!uuid) return fail(std::move(uuid.error()));
      return read_sealed(row, 1, *uuid);
    }, key);
  }

  Result<std::optional<SealedRow>, SecretsError> find_by_uuid(const Uuid& uuid) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    return s->one("recall_secret lookup", kByUuid, [&](const pg::PgRow& row) { return read_sealed(row, 0, uuid); }, uuid);
  }

  void bump_access(const Uuid& uuid) override {
    if (auto s = Session::checkout(*b_)) (void)s->exec("recall bump access_count", kBump, uuid);
  }

  Result<std::int64_t, SecretsError> delete_secret(const Uuid& uuid) override {
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    auto n = s->exec("forget_secret", kDelete, uuid);
    if (!n) return fail(std::move(n.error()));
    return static_cast<std::int64_t>(*n);
  }

  Result<StatsFigures, SecretsError> stats_figures() override {
    constexpr const char* c = "get_service_stats";
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    StatsFigures f;
    std::int64_t counts[4] = {};
    std::optional<pg::Timestamp> filter_update, rotation;
    auto read = s->required(c, kStats, [&](const pg::PgRow& row) -> Result<bool, pg::PgError> {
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
    f.total_secrets = static_cast<std::uint64_t>(counts[0]);
    f.active_filters = static_cast<std::uint64_t>(counts[1]);
    f.filter_matches_today = static_cast<std::uint64_t>(counts[2]);
    f.rotation_count = static_cast<std::uint64_t>(counts[3]);
    f.last_filter_update = from_pg(filter_update);
    f.last_rotation = from_pg(rotation);
    return f;
  }

  Result<std::vector<SecretReference>, SecretsError> list_secrets(const SecretsListFilter& filter,
                                                                  std::int64_t limit) override {
    constexpr const char* c = "list_stored_secrets";
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    std::vector<std::string> conditions;
    std::vector<pg::PgParam> params;
    auto add = [&](const char* column_op, pg::PgParam p) {
      params.push_back(std::move(p));
      conditions.push_back(fmt::fill("{}${}", column_op, params.size()));
    };
    if (filter.sensitivity) add("sensitivity_level = ", pg::text(sensitivity_text(*filter.sensitivity)));
    if (filter.pattern) add("detected_pattern = ", pg::text(*filter.pattern));
    if (filter.source_message_id) add("source_message_id = ", pg::text(*filter.source_message_id));
    if (filter.created_after) add("created_at >= ", pg::timestamptz(filter.created_after->to_sys_micros()));
    if (filter.created_before) add("created_at < ", pg::timestamptz(filter.created_before->to_sys_micros()));
    std::string sql = kListHead;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      sql.append(i == 0 ? "WHERE " : " AND ");
      sql.append(conditions[i]);
    }
    params.push_back(pg::int8(limit));
    sql.append(kListOrder).append(std::to_string(params.size()));
    return s->all(
        c, sql,
        [](const pg::PgRow& row) -> Result<SecretReference, SecretsError> {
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
          auto accessed = col<std::optional<pg::Timestamp>>(row, 7, c);
          if (!accessed) return fail(std::move(accessed.error()));
          auto sensitivity = parse_sensitivity(*level);
          if (!sensitivity) return fail(std::move(sensitivity.error()));
          return SecretReference{std::move(*uuid),    std::move(*description), std::move(*hint),  *sensitivity,
                                 std::move(*pattern), std::move(*actions),     from_pg(*created), from_pg(*accessed)};
        },
        params);
  }

  Result<std::vector<AccessLogEntry>, SecretsError> access_logs(const std::optional<Uuid>& uuid,
                                                                std::int64_t limit) override {
    constexpr const char* c = "get_access_logs";
    auto s = Session::checkout(*b_);
    if (!s) return fail(std::move(s.error()));
    const std::string sql = std::string(kLogColumns) + (uuid ? kLogsByUuid : kLogsAll);
    auto read_entry = [](const pg::PgRow& row) -> Result<AccessLogEntry, SecretsError> {
      AccessLogEntry e;
      auto id = col<std::int64_t>(row, 0, c);
      if (!id) return fail(std::move(id.error()));
      e.log_id = *id;
      std::optional<std::string>* opts[] = {&e.secret_uuid, nullptr, nullptr, &e.action_type, &e.purpose, nullptr,
                                            &e.error, &e.trace_id, &e.thought_id};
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
    };
    if (uuid) return s->all(c, sql, read_entry, *uuid, limit);
    return s->all(c, sql, read_entry, limit);
  }

 private:
  pg::PostgresBackend* b_;
};

}  // namespace

std::unique_ptr<StorageDialect> storage_dialect_on(pg::PostgresBackend& b) {
  return std::make_unique<PostgresStorage>(b);
}

}  // namespace quarn::secrets
