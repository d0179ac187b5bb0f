/*
 * Seals, opens, lists and deletes stored secrets and keeps an access log of their use, on
 * whichever database the backend stands for. Operations that take text refuse bad arguments first,
 * then get a StorageDialect from storage_dialect and leave the storage work to it; failures travel
 * back as SecretsError. Writing seals under the one active master key, while reading looks up the
 * key named in the secret's own row. The log row comes last, so an early error return leaves none,
 * except that store_secret logs a refused insert before returning it.
 */
#include "secrets/storage/store.hpp"

#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

constexpr const char* kNoActiveKey = "no active master key. Initialize via rotate_master_key first.";

// Copies by length, so a U+0000 inside the secret survives. Nothing is checked here: both callers
// run utf8_fault on the bytes first.
std::string text_of(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

SecretsError key_unavailable(std::string_view key_ref) {
  return SecretsError::crypto(fmt::fill("master key {} unavailable in-process", key_ref));
}

}  // namespace

// Insists on exactly one active row: none is a Crypto error, two or more give the dialect's own
// error with the count, and a single row goes on to resolve_active_key. Emptiness must be ruled
// out before front(), which is undefined on an empty container.
Result<ActiveMasterKey, SecretsError> active_master_key(StorageDialect& d) {
  auto rows = d.active_key_rows();
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return fail(SecretsError::crypto(kNoActiveKey));
  if (rows->size() > 1) return fail(d.too_many_active(rows->size()));
  return resolve_active_key(std::move(rows->front()));
}

Result<ActiveMasterKey, SecretsError> active_master_key(const engine::BackendDispatch& backend) {
  return active_master_key(*storage_dialect(backend));
}

void log_access_best_effort(StorageDialect& d, const AccessLogRecord& record, bool success,
                            const std::optional<std::string>& error) {
  (void)d.log_access(record, success, error);
}

// Zero rows do nothing and one row goes straight to the loop. From two up to kLogRowsPerStatement
// they go to log_access_rows, and one more than that switches to log_access_all.
void log_access_all_best_effort(StorageDialect& d, std::span<const PendingAccess> rows) {
  if (rows.empty()) return;
  if (rows.size() > 1) {
    // A few rows (a detection call's claims) take one statement; more take a transaction.
    auto written = rows.size() <= kLogRowsPerStatement ? d.log_access_rows(rows) : d.log_access_all(rows);
    if (written) return;
  }
  // Reached for a single row or after a failed batch. Results are dropped one by one, so a row
  // that fails does not stop those after it.
  for (const PendingAccess& p : rows) (void)d.log_access(p.record, p.success, p.error);
}

Result<bool, SecretsError> is_healthy(const engine::BackendDispatch& backend) {
  auto d = storage_dialect(backend);
  if (auto p = d->probe(); !p) return fail(std::move(p.error()));
  // Only a failed probe is an error. Once it has passed, any failure to get the active key,
  // including a failed read of its rows, becomes a plain false.
  return active_master_key(*d).has_value();
}

Result<void, SecretsError> store_secret(const engine::BackendDispatch& backend, std::string_view key,
                                        std::string_view value, std::string_view accessor) {
  // The value is not checked for U+0000 as the key and accessor are: it is sealed as bytes, not
  // handed to the database as text.
  if (auto r = refuse_nul("key", key); !r) return r;
  if (auto r = refuse_nul("accessor", accessor); !r) return r;
  auto d = storage_dialect(backend);
  const Uuid uuid = new_v4_uuid();
  auto master = active_master_key(*d);
  if (!master) return fail(std::move(master.error()));
  auto sealed = seal_value(master->bytes, crypto::as_bytes(value));
  if (!sealed) return fail(std::move(sealed.error()));
  // The row borrows `sealed` through a pointer, so `sealed` has to outlive this call. The result
  // has two layers: the outer error returns unlogged, the inner one is a refused insert that is
  // logged below.
  auto attempt = d->insert_manual_secret(ManualSecretRow{uuid, &*sealed, master->key_ref, key});
  if (!attempt) return fail(std::move(attempt.error()));
  AccessLogRecord record{uuid, std::string(accessor), AccessOperation::Store, {}, fmt::fill("manual-keyed: {}", key)};
  if (!*attempt) {
    // The error text has to be taken before the next line moves the error out.
    log_access_best_effort(*d, record, false, attempt->error().display());
    return fail(std::move(attempt->error()));
  }
  log_access_best_effort(*d, record, true);
  return {};
}

Result<std::optional<std::string>, SecretsError> retrieve_secret(const engine::BackendDispatch& backend,
                                                                 std::string_view key, std::string_view accessor) {
  if (auto r = refuse_nul("key", key); !r) return fail(std::move(r.error()));
  if (auto r = refuse_nul("accessor", accessor); !r) return fail(std::move(r.error()));
  auto d = storage_dialect(backend);
  auto row = d->find_newest_by_description(key);
  if (!row) return fail(std::move(row.error()));
  std::optional<std::string> plaintext;
  std::optional<Uuid> uuid;
  // No row under this description is not a failure: the block is skipped, the access is logged as
  // a success without a UUID, and the caller gets an empty optional.
  if (*row) {
    const SealedRow& r = **row;
    // The key comes from the row's key_ref, not from active_master_key, so a secret sealed under
    // an earlier master key still opens while that key is held in-process.
    auto master = software_key_get(r.key_ref);
    if (!master) return fail(key_unavailable(r.key_ref));
    auto plain = open_value(*master, r.salt, r.nonce, r.encrypted_value);
    if (!plain) return fail(std::move(plain.error()));
    if (auto fault = utf8_fault(*plain); !fault.empty()) {
      return fail(SecretsError::internal(fmt::fill("ciphertext was not utf8: {}", fault)));
    }
    plaintext = text_of(*plain);
    uuid = r.uuid;
    // Counted only after the value has opened and passed the UTF-8 check; the failures above
    // return without counting or logging.
    d->bump_access(r.uuid);
  }
  log_access_best_effort(*d, AccessLogRecord{uuid, std::string(accessor), AccessOperation::Retrieve, {}, std::string(key)},
                         true);
  return plaintext;
}

Result<SecretRecallResult, SecretsError> recall_secret(const engine::BackendDispatch& backend, std::string_view uuid_text,
                                                       std::string_view purpose, std::string_view accessor,
                                                       bool decrypt) {
  if (auto r = refuse_nul("uuid", uuid_text); !r) return fail(std::move(r.error()));
  auto uuid = parse_uuid_argument(uuid_text);
  if (!uuid) return fail(std::move(uuid.error()));
  if (auto r = refuse_nul("purpose", purpose); !r) return fail(std::move(r.error()));
  if (auto r = refuse_nul("accessor", accessor); !r) return fail(std::move(r.error()));
  auto d = storage_dialect(backend);
  auto row = d->find_by_uuid(*uuid);
  if (!row) return fail(std::move(row.error()));
  SecretRecallResult answer;
  // Set before any opening, so a caller can tell an unknown UUID (found false) from a secret that
  // would not open (found true with an error).
  answer.found = row->has_value();
  // A failed opening is answered, not raised; its row in the access log says so.
  std::optional<std::string> log_error;
  if (*row && decrypt) {
    const SealedRow& r = **row;
    auto master = software_key_get(r.key_ref);
    if (!master) return fail(key_unavailable(r.key_ref));
    // Derivation and decryption are separate steps here, unlike open_value in retrieve_secret,
    // because they fail differently: a missing key or failed derivation is returned as an error, a
    // failed decryption becomes part of the answer.
    auto key = derive_secret_key(*master, r.salt);
    if (!key) return fail(std::move(key.error()));
    auto plain = aes_gcm_decrypt(*key, r.nonce, r.encrypted_value);
    if (!plain) {
      answer.error = plain.error().display();
      log_error = answer.error;
    } else {
      d->bump_access(r.uuid);
      if (auto fault = utf8_fault(*plain); !fault.empty()) {
        return fail(SecretsError::internal(fmt::fill("ciphertext not utf8: {}", fault)));
      }
      answer.value = text_of(*plain);
    }
  }
  // Success here means that no decryption failed. An unknown UUID, or a call with decrypt false,
  // is therefore logged as a success too, under the UUID asked for.
  log_access_best_effort(
      *d, AccessLogRecord{*uuid, std::string(accessor), AccessOperation::Recall, {}, std::string(purpose)},
      !log_error.has_value(), log_error);
  return answer;
}

Result<bool, SecretsError> forget_secret(const engine::BackendDispatch& backend, std::string_view uuid_text,
                                         std::string_view accessor) {
  if (auto r = refuse_nul("uuid", uuid_text); !r) return fail(std::move(r.error()));
  auto uuid = parse_uuid_argument(uuid_text);
  if (!uuid) return fail(std::move(uuid.error()));
  if (auto r = refuse_nul("accessor", accessor); !r) return fail(std::move(r.error()));
  auto d = storage_dialect(backend);
  auto deleted = d->delete_secret(*uuid);
  if (!deleted) return fail(std::move(deleted.error()));
  // A UUID that matched nothing is logged as unsuccessful with no error text, and the caller gets
  // false: 0 rows deleted gives false, 1 gives true.
  log_access_best_effort(*d, AccessLogRecord{*uuid, std::string(accessor), AccessOperation::Forget}, *deleted > 0);
  return *deleted > 0;
}

Result<SecretsServiceStats, SecretsError> get_service_stats(const engine::BackendDispatch& backend) {
  auto d = storage_dialect(backend);
  auto f = d->stats_figures();
  if (!f) return fail(std::move(f.error()));
  SecretsServiceStats s;
  s.total_secrets = f->total_secrets;
  s.active_filters = f->active_filters;
  s.filter_matches_today = f->filter_matches_today;
  s.last_filter_update = f->last_filter_update;
  s.last_rotation = f->last_rotation;
  s.rotation_count = f->rotation_count;
  // A missing or unusable key does not fail the statistics; its error is dropped and both key
  // fields keep their defaults.
  if (auto key = active_master_key(*d)) {
    s.encryption_enabled = true;
    s.hardware_key_active = key->key_kind == "hardware";
  }
  return s;
}

Result<std::vector<SecretReference>, SecretsError> list_stored_secrets(const engine::BackendDispatch& backend,
                                                                       const SecretsListFilter& filter,
                                                                       std::uint64_t limit) {
  // An absent filter field skips its check; only text that is present can be refused.
  if (filter.pattern) {
    if (auto r = refuse_nul("pattern", *filter.pattern); !r) return fail(std::move(r.error()));
  }
  if (filter.source_message_id) {
    if (auto r = refuse_nul("source_message_id", *filter.source_message_id); !r) return fail(std::move(r.error()));
  }
  return storage_dialect(backend)->list_secrets(filter, effective_limit(limit));
}

Result<std::vector<AccessLogEntry>, SecretsError> get_access_logs(const engine::BackendDispatch& backend,
                                                                  const std::optional<std::string_view>& uuid_text,
                                                                  std::uint64_t limit) {
  // Stays empty only when no UUID was given. A text that does not parse returns an error, so a
  // mistyped UUID never widens the query to all secrets.
  std::optional<Uuid> uuid;
  if (uuid_text) {
    if (auto r = refuse_nul("secret_uuid", *uuid_text); !r) return fail(std::move(r.error()));
    auto u = parse_uuid_argument(*uuid_text);
    if (!u) return fail(std::move(u.error()));
    uuid = *u;
  }
  return storage_dialect(backend)->access_logs(uuid, effective_limit(limit));
}

}  // namespace quarn::secrets
