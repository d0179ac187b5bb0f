// The members of Store<Dialect> (store.hpp), written once over the dialect's StorageSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements and writes its access-log row.
// Included by the dialect files alone, each of which defines its StorageSql and then instantiates
// the Store. A StorageSql has:
//   Session, open(backend, op)         the session of one step (SQLite's lock, a pooled client)
//   kOp...                             the step names that prefix their failures
//   kSql...                            the statements; kLogInsertHead and kMarker the access-log
//                                      INSERT's head and its placeholder sign
//   uuid(u), text(s), time(t), int8(n) binders of a UUID, and the listing's run-time values (Value)
//   placeholder(n)                     the listing's n-th placeholder
//   log_values(values, pending)        one access-log row's nine values
//   decode_key_row, read_sealed, decode_reference, decode_log_entry   the row decoders
//   too_many_active(n)                 the refusal of more than one active key, in the dialect's words
//   probe, insert_manual, find_newest, bump_access, stats   the steps whose statements the two
//                                      dialects shape differently (a checkout is the PostgreSQL probe,
//                                      SQLite reads its statistics with six queries)
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/storage/store.hpp"
#include "store/common/values_rows.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets::storage {

// A dialect's statements, step names, binders and row decoders; specialised in its dialect file.
template <class Dialect>
struct StorageSql;

// A step whose statement may not have been reached: the outer error says it was not (a pool
// checkout failed), the inner result is the statement's own outcome (and is logged).
template <class T>
using Attempt = Result<Result<T, SecretsError>, SecretsError>;

// A secret stored by hand: sensitivity "medium", pattern "manual", every other column its default.
struct ManualSecretRow {
  Uuid uuid;
  const SealedValue* sealed;
  std::string_view key_ref;
  std::string_view description;
};

// The six figures of the statistics that come from the tables.
struct StatsFigures {
  std::uint64_t total_secrets = 0;
  std::uint64_t active_filters = 0;
  std::uint64_t filter_matches_today = 0;
  std::optional<Timestamp> last_filter_update;
  std::optional<Timestamp> last_rotation;
  std::uint64_t rotation_count = 0;
};

namespace bodies {

inline constexpr std::string_view kNoActiveKey = "no active master key. Initialize via rotate_master_key first.";

// The rows one access-log INSERT writes at most, so that its forms stay few in the statement caches.
inline constexpr std::size_t kLogRowsPerStatement = 16;
inline constexpr std::size_t kLogInsertColumns = 9;

// The access-log INSERT of `n` rows (1 to kLogRowsPerStatement), its texts built once.
template <class D>
const std::string& log_insert(std::size_t n) {
  static const auto texts =
      store::numbered_values_forms<kLogRowsPerStatement>(D::kLogInsertHead, D::kMarker, kLogInsertColumns);
  return texts[n - 1];
}

// Up to kLogRowsPerStatement access-log rows with one INSERT, in their order.
template <class D>
Result<void, SecretsError> insert_log_rows(typename D::Session& s, std::span<const PendingAccess> rows) {
  std::vector<typename D::Value> values;
  values.reserve(rows.size() * kLogInsertColumns);
  for (const PendingAccess& p : rows) D::log_values(values, p);
  auto n = s.exec(store::same_steps(D::kOpLogInsert), log_insert<D>(rows.size()), values);
  if (!n) return fail(std::move(n.error()));
  return {};
}

inline std::string text_of(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

inline SecretsError key_unavailable(std::string_view key_ref) {
  return SecretsError::crypto(fmt::fill("master key {} unavailable in-process", key_ref));
}

}  // namespace bodies

template <class Dialect>
Result<ActiveMasterKey, SecretsError> Store<Dialect>::active_master_key() {
  using D = StorageSql<Dialect>;
  std::vector<MasterKeyRow> rows;
  {
    auto s = D::open(b, D::kOpActiveKeysOpen);
    if (!s) return fail(std::move(s.error()));
    auto read = s->all(D::kOpActiveKeys, D::kSqlActiveKeys, D::decode_key_row);
    if (!read) return fail(std::move(read.error()));
    rows = std::move(*read);
  }
  if (rows.empty()) return fail(SecretsError::crypto(std::string(bodies::kNoActiveKey)));
  if (rows.size() > 1) return fail(D::too_many_active(rows.size()));
  return resolve_active_key(std::move(rows.front()));
}

template <class Dialect>
void Store<Dialect>::log_access_best_effort(const AccessLogRecord& r, bool success,
                                            const std::optional<std::string>& error) {
  using D = StorageSql<Dialect>;
  auto s = D::open(b, D::kOpLogInsert);
  if (!s) return;
  (void)s->exec(store::same_steps(D::kOpLogInsert), bodies::log_insert<D>(1), D::uuid(r.secret_uuid), r.accessor,
                access_operation_text(r.operation), r.action_type, r.purpose, success, error, r.trace_id, r.thought_id);
}

template <class Dialect>
void Store<Dialect>::log_access_all_best_effort(std::span<const PendingAccess> rows) {
  using D = StorageSql<Dialect>;
  if (rows.empty()) return;
  if (rows.size() > 1) {
    auto s = D::open(b, D::kOpLogInsert);
    if (s) {
      // A few rows (a detection call's claims) take one statement; more take a transaction.
      auto written = rows.size() <= bodies::kLogRowsPerStatement
                         ? bodies::insert_log_rows<D>(*s, rows)
                         : s->transaction(D::kOpLogInsert, [&](typename D::Session& tx) -> Result<void, SecretsError> {
                             for (std::size_t at = 0; at < rows.size(); at += bodies::kLogRowsPerStatement) {
                               const std::size_t n = std::min(bodies::kLogRowsPerStatement, rows.size() - at);
                               if (auto r = bodies::insert_log_rows<D>(tx, rows.subspan(at, n)); !r) return r;
                             }
                             return {};
                           });
      if (written) return;
    }
  }
  for (const PendingAccess& p : rows) log_access_best_effort(p.record, p.success, p.error);
}

template <class Dialect>
Result<bool, SecretsError> Store<Dialect>::is_healthy() {
  using D = StorageSql<Dialect>;
  if (auto p = D::probe(b); !p) return fail(std::move(p.error()));
  return active_master_key().has_value();
}

template <class Dialect>
Result<void, SecretsError> Store<Dialect>::store_secret(std::string_view key, std::string_view value,
                                                        std::string_view accessor) {
  using D = StorageSql<Dialect>;
  if (auto r = refuse_nul("key", key); !r) return r;
  if (auto r = refuse_key_text("accessor", accessor); !r) return r;
  const Uuid uuid = new_v4_uuid();
  auto master = active_master_key();
  if (!master) return fail(std::move(master.error()));
  auto sealed = seal_value(master->bytes, crypto::as_bytes(value));
  if (!sealed) return fail(std::move(sealed.error()));
  auto attempt = D::insert_manual(b, ManualSecretRow{uuid, &*sealed, master->key_ref, key});
  if (!attempt) return fail(std::move(attempt.error()));
  AccessLogRecord record{uuid, std::string(accessor), AccessOperation::Store, {}, fmt::fill("manual-keyed: {}", key)};
  if (!*attempt) {
    log_access_best_effort(record, false, attempt->error().display());
    return fail(std::move(attempt->error()));
  }
  log_access_best_effort(record, true);
  return {};
}

template <class Dialect>
Result<std::optional<std::string>, SecretsError> Store<Dialect>::retrieve_secret(std::string_view key,
                                                                                 std::string_view accessor) {
  using D = StorageSql<Dialect>;
  if (auto r = refuse_nul("key", key); !r) return fail(std::move(r.error()));
  if (auto r = refuse_key_text("accessor", accessor); !r) return fail(std::move(r.error()));
  auto row = D::find_newest(b, key);
  if (!row) return fail(std::move(row.error()));
  std::optional<std::string> plaintext;
  std::optional<Uuid> uuid;
  if (*row) {
    const SealedRow& r = **row;
    auto master = software_key_get(r.key_ref);
    if (!master) return fail(bodies::key_unavailable(r.key_ref));
    auto plain = open_value(*master, r.salt, r.nonce, r.encrypted_value);
    if (!plain) return fail(std::move(plain.error()));
    if (auto fault = utf8_fault(*plain); !fault.empty()) {
      return fail(SecretsError::internal(fmt::fill("ciphertext was not utf8: {}", fault)));
    }
    plaintext = bodies::text_of(*plain);
    uuid = r.uuid;
    D::bump_access(b, r.uuid);
  }
  log_access_best_effort(AccessLogRecord{uuid, std::string(accessor), AccessOperation::Retrieve, {}, std::string(key)},
                         true);
  return plaintext;
}

template <class Dialect>
Result<SecretRecallResult, SecretsError> Store<Dialect>::recall_secret(std::string_view uuid_text,
                                                                       std::string_view purpose,
                                                                       std::string_view accessor, bool decrypt) {
  using D = StorageSql<Dialect>;
  if (auto r = refuse_nul("uuid", uuid_text); !r) return fail(std::move(r.error()));
  auto uuid = parse_uuid_argument(uuid_text);
  if (!uuid) return fail(std::move(uuid.error()));
  if (auto r = refuse_nul("purpose", purpose); !r) return fail(std::move(r.error()));
  if (auto r = refuse_key_text("accessor", accessor); !r) return fail(std::move(r.error()));
  std::optional<SealedRow> row;
  {
    auto s = D::open(b, D::kOpRecallLookup);
    if (!s) return fail(std::move(s.error()));
    auto found = s->one(
        store::same_steps(D::kOpRecallLookup), D::kSqlByUuid, [&](auto& r) { return D::read_sealed(r, 0, *uuid); },
        D::uuid(*uuid));
    if (!found) return fail(std::move(found.error()));
    row = std::move(*found);
  }
  SecretRecallResult answer;
  answer.found = row.has_value();
  // A failed opening is answered, not raised; its row in the access log says so.
  std::optional<std::string> log_error;
  if (row && decrypt) {
    const SealedRow& r = *row;
    auto master = software_key_get(r.key_ref);
    if (!master) return fail(bodies::key_unavailable(r.key_ref));
    auto key = derive_secret_key(*master, r.salt);
    if (!key) return fail(std::move(key.error()));
    auto plain = aes_gcm_decrypt(*key, r.nonce, r.encrypted_value);
    if (!plain) {
      answer.error = plain.error().display();
      log_error = answer.error;
    } else {
      D::bump_access(b, r.uuid);
      if (auto fault = utf8_fault(*plain); !fault.empty()) {
        return fail(SecretsError::internal(fmt::fill("ciphertext not utf8: {}", fault)));
      }
      answer.value = bodies::text_of(*plain);
    }
  }
  log_access_best_effort(AccessLogRecord{*uuid, std::string(accessor), AccessOperation::Recall, {}, std::string(purpose)},
                         !log_error.has_value(), log_error);
  return answer;
}

template <class Dialect>
Result<bool, SecretsError> Store<Dialect>::forget_secret(std::string_view uuid_text, std::string_view accessor) {
  using D = StorageSql<Dialect>;
  if (auto r = refuse_nul("uuid", uuid_text); !r) return fail(std::move(r.error()));
  auto uuid = parse_uuid_argument(uuid_text);
  if (!uuid) return fail(std::move(uuid.error()));
  if (auto r = refuse_key_text("accessor", accessor); !r) return fail(std::move(r.error()));
  std::int64_t deleted = 0;
  {
    auto s = D::open(b, D::kOpForget);
    if (!s) return fail(std::move(s.error()));
    auto n = s->exec(store::same_steps(D::kOpForget), D::kSqlDelete, D::uuid(*uuid));
    if (!n) return fail(std::move(n.error()));
    deleted = static_cast<std::int64_t>(*n);
  }
  log_access_best_effort(AccessLogRecord{*uuid, std::string(accessor), AccessOperation::Forget}, deleted > 0);
  return deleted > 0;
}

template <class Dialect>
Result<SecretsServiceStats, SecretsError> Store<Dialect>::get_service_stats() {
  using D = StorageSql<Dialect>;
  auto f = D::stats(b);
  if (!f) return fail(std::move(f.error()));
  SecretsServiceStats s;
  s.total_secrets = f->total_secrets;
  s.active_filters = f->active_filters;
  s.filter_matches_today = f->filter_matches_today;
  s.last_filter_update = f->last_filter_update;
  s.last_rotation = f->last_rotation;
  s.rotation_count = f->rotation_count;
  if (auto key = active_master_key()) {
    s.encryption_enabled = true;
    s.hardware_key_active = key->key_kind == "hardware";
  }
  return s;
}

template <class Dialect>
Result<std::vector<SecretReference>, SecretsError> Store<Dialect>::list_stored_secrets(
    const SecretsListFilter& filter, std::uint64_t limit) {
  using D = StorageSql<Dialect>;
  if (filter.pattern) {
    if (auto r = refuse_nul("pattern", *filter.pattern); !r) return fail(std::move(r.error()));
  }
  if (filter.source_message_id) {
    if (auto r = refuse_nul("source_message_id", *filter.source_message_id); !r) return fail(std::move(r.error()));
  }
  std::string sql(D::kSqlListHead);
  std::vector<typename D::Value> values;
  auto add = [&](std::string_view column_op, typename D::Value v) {
    sql.append(values.empty() ? "WHERE " : " AND ").append(column_op);
    values.push_back(std::move(v));
    sql.append(D::placeholder(values.size()));
  };
  if (filter.sensitivity) add("sensitivity_level = ", D::text(sensitivity_text(*filter.sensitivity)));
  if (filter.pattern) add("detected_pattern = ", D::text(*filter.pattern));
  if (filter.source_message_id) add("source_message_id = ", D::text(*filter.source_message_id));
  if (filter.created_after) add("created_at >= ", D::time(*filter.created_after));
  if (filter.created_before) add("created_at < ", D::time(*filter.created_before));
  values.push_back(D::int8(effective_limit(limit)));
  sql.append(D::kSqlListOrder).append(D::placeholder(values.size()));
  auto s = D::open(b, D::kOpListOpen);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpListRows, sql, D::decode_reference, values);
}

template <class Dialect>
Result<std::vector<AccessLogEntry>, SecretsError> Store<Dialect>::get_access_logs(
    const std::optional<std::string_view>& uuid_text, std::uint64_t limit) {
  using D = StorageSql<Dialect>;
  std::optional<Uuid> uuid;
  if (uuid_text) {
    if (auto r = refuse_nul("secret_uuid", *uuid_text); !r) return fail(std::move(r.error()));
    auto u = parse_uuid_argument(*uuid_text);
    if (!u) return fail(std::move(u.error()));
    uuid = *u;
  }
  const std::int64_t rows = effective_limit(limit);
  const bool by_uuid = uuid.has_value();
  const std::string sql = std::string(D::kSqlLogColumns) + (by_uuid ? D::kSqlLogsByUuid : D::kSqlLogsAll);
  const std::string_view row_op = by_uuid ? D::kOpLogsRowByUuid : D::kOpLogsRow;
  auto s = D::open(b, by_uuid ? D::kOpLogsOpenByUuid : D::kOpLogsOpen);
  if (!s) return fail(std::move(s.error()));
  auto read = [row_op](auto& r) { return D::decode_log_entry(r, row_op); };
  if (by_uuid) return s->all(D::kOpLogsByUuid, sql, read, D::uuid(*uuid), rows);
  return s->all(D::kOpLogs, sql, read, rows);
}

}  // namespace quarn::secrets::storage
