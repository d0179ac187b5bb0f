// The members of Store<Dialect> (store.hpp), written once over the dialect's MasterKeySql<Dialect>
// (`D` below): each checks its arguments, then runs its statements; the active key and the access
// log come from the secrets storage's Store<Dialect>. Included by the dialect files alone, each of
// which defines its MasterKeySql and then instantiates the Store. A MasterKeySql has:
//   Session, open(backend, op)         the session of one step (SQLite's lock, a pooled client)
//   open_rotation(backend)             the same, whose mapper sets a lost first activation apart
//                                      as RotationConflict (only the rotation answers that kind)
//   rotation(session, fn)              the rotation's transaction (SQLite's is deferred)
//   kOp...                             the step names that prefix their failures
//   kSql...                            the statements the two dialects bind alike
//   uuid(u)                            the binder of a secret's UUID
//   insert_software, activate, insert_hardware, lock_new_key, deactivate_others, activate_new
//                                      the statements that stamp a time (SQLite binds `now`,
//                                      PostgreSQL writes NOW()) or lock the key rows of a flip
//   read_count, read_retired, decode_sealed   the row decoders
//   decapsulate_refusal()              the refusal in the dialect's words
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/random.hpp"
#include "secrets/core/base64.hpp"
#include "secrets/master_key/store.hpp"
#include "secrets/storage/store.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::secrets::master_key {

// A dialect's statements, step names, binders and row decoders; specialised in its dialect file.
template <class Dialect>
struct MasterKeySql;

// What became of a new software key's row.
enum class RotateOutcome {
  Activated,  // no other key was active: the row is active
  Staged,     // another key is active: the row waits for a key flip
  LostRace,   // a concurrent first activation won; the row was rolled back
};

// One re-encrypted secret of a chunk.
struct ReencryptedRow {
  Uuid uuid;
  SealedValue sealed;
};

namespace bodies {

inline constexpr std::string_view kProbe = "quarn-encryption-health-probe";
inline constexpr std::size_t kEnvelopeHeader = kSaltBytes + kNonceBytes;  // 44
inline constexpr int kChunkRows = 64;

inline AccessLogRecord direct_access_entry(AccessOperation op, std::string purpose) {
  return AccessLogRecord{std::nullopt, "direct", op, std::nullopt, std::move(purpose)};
}

// RotationConflict "new master key {} is retired or unknown".
inline SecretsError retired_or_unknown(std::string_view key_ref) {
  return SecretsError::rotation_conflict(fmt::fill("new master key {} is retired or unknown", key_ref));
}

// A key row can be flipped to when it is there and not retired (`retired` is its flag, none for no row).
inline bool usable(const std::optional<bool>& retired) { return retired && !*retired; }

// Inserts the software key's row and, when no other key is active, activates it, in one
// transaction; `now` is the time the rows carry where the dialect writes it.
template <class D>
Result<RotateOutcome, SecretsError> insert_software_key(typename D::Backend& b, const std::string& key_ref,
                                                        Timestamp now) {
  auto s = D::open_rotation(b);
  if (!s) return fail(std::move(s.error()));
  auto outcome = D::rotation(*s, [&](typename D::Session& tx) -> Result<RotateOutcome, SecretsError> {
    if (auto r = D::insert_software(tx, key_ref, now); !r) return fail(std::move(r.error()));
    auto others = tx.required(store::same_steps(D::kOpRotateCount), D::kSqlCountOthersActive, D::read_count, key_ref);
    if (!others) return fail(std::move(others.error()));
    if (*others > 0) return RotateOutcome::Staged;
    if (auto r = D::activate(tx, key_ref, now); !r) return fail(std::move(r.error()));
    return RotateOutcome::Activated;
  });
  // A lost race has rolled the staged row back with the rest of the transaction.
  if (!outcome && outcome.error().variant() == SecretsError::Kind::RotationConflict) return RotateOutcome::LostRace;
  return outcome;
}

// The retired flag of the key's row, none when there is no row.
template <class D>
Result<std::optional<bool>, SecretsError> key_retired(typename D::Backend& b, const std::string& key_ref) {
  auto s = D::open(b, D::kOpKeyLookup);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpKeyLookup), D::kSqlKeyRetired, D::read_retired, key_ref);
}

// Up to `limit` secrets whose UUID follows `after`, in UUID order. The pages after the first read
// on under kOpLoadNext: their first step reads a loaded row, not the start of the load.
template <class D>
Result<std::vector<SealedRow>, SecretsError> load_page(typename D::Backend& b, const std::optional<Uuid>& after,
                                                       int limit) {
  auto s = D::open(b, D::kOpLoadOpen);
  if (!s) return fail(std::move(s.error()));
  if (!after) return s->all(D::kOpLoad, D::kSqlLoadFirst, D::decode_sealed, std::int64_t{limit});
  return s->all(D::kOpLoadNext, D::kSqlLoadAfter, D::decode_sealed, D::uuid(*after), std::int64_t{limit});
}

// Rewrites the chunk's rows under `key_ref` in one transaction.
template <class D>
Result<void, SecretsError> write_chunk(typename D::Backend& b, const std::vector<ReencryptedRow>& rows,
                                       const std::string& key_ref) {
  auto s = D::open(b, D::kOpChunkBegin);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpChunkBegin, D::kOpChunkCommit, [&](typename D::Session& t) -> Result<void, SecretsError> {
    for (const auto& r : rows) {
      auto n = t.exec(store::same_steps(D::kOpReencryptUpdate), D::kSqlUpdateSecret, r.sealed.encrypted_value, key_ref,
                      r.sealed.salt, r.sealed.nonce, D::uuid(r.uuid));
      if (!n) return fail(std::move(n.error()));
    }
    return {};
  });
}

// Retires every other unretired key in favour of `key_ref` and activates it, in one transaction
// that holds the rows it reads. Refused (RotationConflict "new master key {} is retired or
// unknown", nothing changed) when the new key's row is gone or retired by the time the
// transaction holds it, or when the flip would not leave exactly one active key.
template <class D>
Result<void, SecretsError> flip(typename D::Backend& b, const std::string& key_ref, Timestamp now) {
  auto s = D::open(b, D::kOpFlipBegin);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(D::kOpFlipBegin, D::kOpFlipCommit, [&](typename D::Session& t) -> Result<void, SecretsError> {
    auto retired = D::lock_new_key(t, key_ref);
    if (!retired) return fail(std::move(retired.error()));
    if (!usable(*retired)) return fail(retired_or_unknown(key_ref));
    if (auto r = D::deactivate_others(t, key_ref, now); !r) return fail(std::move(r.error()));
    if (auto r = D::activate_new(t, key_ref, now); !r) return fail(std::move(r.error()));
    auto active = t.one(store::same_steps(D::kOpActivateNew), D::kSqlCountActive, D::read_count);
    if (!active) return fail(std::move(active.error()));
    if (*active != std::optional<std::int64_t>(1)) return fail(retired_or_unknown(key_ref));
    return {};
  });
}

}  // namespace bodies

template <class Dialect>
Result<std::string, SecretsError> Store<Dialect>::direct_encrypt(std::string_view plaintext) {
  storage::Store<Dialect> storage(b);
  auto master = storage.active_master_key();
  if (!master) return fail(std::move(master.error()));
  auto sealed = seal_value(master->bytes, crypto::as_bytes(plaintext));
  if (!sealed) return fail(std::move(sealed.error()));
  Bytes envelope;
  envelope.reserve(bodies::kEnvelopeHeader + sealed->encrypted_value.size());
  envelope.insert(envelope.end(), sealed->salt.begin(), sealed->salt.end());
  envelope.insert(envelope.end(), sealed->nonce.begin(), sealed->nonce.end());
  envelope.insert(envelope.end(), sealed->encrypted_value.begin(), sealed->encrypted_value.end());
  std::string text = crypto::base64_encode(envelope);
  storage.log_access_best_effort(bodies::direct_access_entry(AccessOperation::Encrypt, "direct encrypt"), true);
  return text;
}

template <class Dialect>
Result<std::string, SecretsError> Store<Dialect>::direct_decrypt(std::string_view text) {
  auto envelope = decode_base64_strict(text);
  if (!envelope) return fail(SecretsError::invalid_argument(fmt::fill("base64 decode: {}", envelope.error())));
  if (envelope->size() < bodies::kEnvelopeHeader) {
    return fail(SecretsError::invalid_argument(fmt::fill("ciphertext too short: {} bytes", envelope->size())));
  }
  const ByteView all(*envelope);
  storage::Store<Dialect> storage(b);
  auto master = storage.active_master_key();
  if (!master) return fail(std::move(master.error()));
  auto plain = open_value(master->bytes, all.subspan(0, kSaltBytes), all.subspan(kSaltBytes, kNonceBytes),
                          all.subspan(bodies::kEnvelopeHeader));
  if (!plain) return fail(std::move(plain.error()));
  if (auto fault = utf8_fault(*plain); !fault.empty()) {
    return fail(SecretsError::internal(fmt::fill("ciphertext not utf8: {}", fault)));
  }
  std::string out(plain->begin(), plain->end());
  storage.log_access_best_effort(bodies::direct_access_entry(AccessOperation::Decrypt, "direct decrypt"), true);
  return out;
}

template <class Dialect>
Result<bool, SecretsError> Store<Dialect>::test_encryption() {
  auto envelope = direct_encrypt(bodies::kProbe);
  if (!envelope) return fail(std::move(envelope.error()));
  auto plain = direct_decrypt(*envelope);
  if (!plain) return fail(std::move(plain.error()));
  return *plain == bodies::kProbe;
}

template <class Dialect>
Result<MasterKeyRef, SecretsError> Store<Dialect>::rotate_master_key(std::optional<SecretBytes> key_bytes,
                                                                     std::string_view accessor) {
  using D = MasterKeySql<Dialect>;
  if (auto r = refuse_key_text("accessor", accessor); !r) return fail(std::move(r.error()));
  SecretBytes key;
  if (key_bytes) {
    if (key_bytes->size() != kMasterKeyBytes) {
      return fail(SecretsError::invalid_argument(
          fmt::fill("new_master must be {} bytes (got {})", kMasterKeyBytes, key_bytes->size())));
    }
    key = std::move(*key_bytes);
  } else {
    auto drawn = crypto::random_bytes(kMasterKeyBytes);
    if (!drawn) return fail(SecretsError::crypto(fmt::fill("random: {}", drawn.error().display())));
    key = std::move(*drawn);
  }
  const std::string key_ref = new_v4_uuid().to_string();
  if (auto put = software_key_put(key_ref, std::move(key)); !put) return fail(std::move(put.error()));
  auto outcome = bodies::insert_software_key<D>(b, key_ref, json::now_utc());
  if (!outcome) {
    // The row was rolled back: nothing can name these bytes any more.
    software_key_remove(key_ref);
    return fail(std::move(outcome.error()));
  }
  storage::Store<Dialect> storage(b);
  std::string handle = key_ref;
  if (*outcome == RotateOutcome::LostRace) {
    software_key_remove(key_ref);
    log::emit(log::Level::Info, log::kBinding,
              "rotate_master_key: concurrent first-use bootstrap \xE2\x80\x94 converging on the winning master key", {});
    auto winner = storage.active_master_key();
    if (!winner) return fail(std::move(winner.error()));
    handle = winner->key_ref;
  }
  storage.log_access_best_effort(AccessLogRecord{std::nullopt, std::string(accessor), AccessOperation::Rotate}, true);
  return MasterKeyRef{SoftwareKeyRef{std::move(handle)}};
}

template <class Dialect>
Result<RotationResult, SecretsError> Store<Dialect>::reencrypt_all(const MasterKeyRef& new_key,
                                                                   std::string_view accessor) {
  using D = MasterKeySql<Dialect>;
  const auto started = std::chrono::steady_clock::now();
  const Timestamp now = json::now_utc();
  const std::string& new_ref = new_key.key_ref();
  if (auto r = refuse_key_text("accessor", accessor); !r) return fail(std::move(r.error()));
  if (auto r = refuse_nul("key ref", new_ref); !r) return fail(std::move(r.error()));
  auto new_bytes = software_key_get(new_ref);
  if (!new_bytes) {
    return fail(SecretsError::crypto(
        fmt::fill("new master key {} not loaded \xE2\x80\x94 call rotate_master_key first", new_ref)));
  }
  auto retired = bodies::key_retired<D>(b, new_ref);
  if (!retired) return fail(std::move(retired.error()));
  if (!bodies::usable(*retired)) return fail(bodies::retired_or_unknown(new_ref));

  RotationResult result;
  std::optional<Uuid> after;
  for (;;) {
    auto page = bodies::load_page<D>(b, after, bodies::kChunkRows);
    if (!page) return fail(std::move(page.error()));
    if (page->empty()) break;
    after = page->back().uuid;
    std::vector<ReencryptedRow> batch;
    batch.reserve(page->size());
    for (const SealedRow& row : *page) {
      auto old_key = software_key_get(row.key_ref);
      auto plain = old_key ? open_value(*old_key, row.salt, row.nonce, row.encrypted_value)
                           : Result<SecretBytes, SecretsError>(fail(SecretsError::crypto("")));
      if (!plain) {
        result.failures.push_back(row.uuid.to_string());
        continue;
      }
      auto sealed = seal_value(*new_bytes, *plain);
      if (!sealed) return fail(std::move(sealed.error()));
      batch.push_back(ReencryptedRow{row.uuid, std::move(*sealed)});
    }
    if (!batch.empty()) {
      if (auto w = bodies::write_chunk<D>(b, batch, new_ref); !w) return fail(std::move(w.error()));
      result.secrets_reencrypted += batch.size();
    }
    if (page->size() < static_cast<std::size_t>(bodies::kChunkRows)) break;
  }
  result.success = result.failures.empty();
  if (result.success) {
    if (auto f = bodies::flip<D>(b, new_ref, now); !f) return fail(std::move(f.error()));
  }
  std::optional<std::string> error;
  if (!result.success) error = fmt::fill("{} failures", result.failures.size());
  storage::Store<Dialect>(b).log_access_best_effort(
      AccessLogRecord{std::nullopt, std::string(accessor), AccessOperation::Reencrypt}, result.success, error);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return result;
}

template <class Dialect>
Result<MasterKeyRef, SecretsError> Store<Dialect>::migrate_to_hardware_key(std::string_view accessor,
                                                                           const HardwareStorageOpener& open) {
  using D = MasterKeySql<Dialect>;
  if (auto r = refuse_key_text("accessor", accessor); !r) return fail(std::move(r.error()));
  auto derived = derive_hardware_master_key(open);
  if (!derived) return fail(std::move(derived.error()));
  const std::string key_ref = new_v4_uuid().to_string();
  {
    auto s = D::open(b, D::kOpInsertHardware);
    if (!s) return fail(std::move(s.error()));
    if (auto ins = D::insert_hardware(*s, key_ref, derived->descriptor, json::now_utc()); !ins) {
      return fail(std::move(ins.error()));
    }
  }
  if (auto put = software_key_put(key_ref, std::move(derived->bytes)); !put) return fail(std::move(put.error()));
  MasterKeyRef ref{HardwareKeyRef{key_ref, derived->descriptor}};
  auto result = reencrypt_all(ref, accessor);
  if (!result) return fail(std::move(result.error()));
  if (!result->success) {
    std::string list = "[";
    for (std::size_t i = 0; i < result->failures.size(); ++i) {
      if (i) list.append(", ");
      list.append("\"").append(result->failures[i]).append("\"");
    }
    list.push_back(']');
    return fail(SecretsError::crypto(fmt::fill(
        "hardware migration re-encrypted {} secret(s) but {} failed ({}) \xE2\x80\x94 the secrets store is partially "
        "migrated; resolve the failed rows and retry",
        result->secrets_reencrypted, result->failures.size(), list)));
  }
  return ref;
}

template <class Dialect>
Result<MasterKeyRef, SecretsError> Store<Dialect>::migrate_to_hardware_key(std::string_view accessor) {
  return migrate_to_hardware_key(accessor, &open_keyring_storage);
}

template <class Dialect>
SecretsError Store<Dialect>::decapsulate_refusal() {
  return MasterKeySql<Dialect>::decapsulate_refusal();
}

}  // namespace quarn::secrets::master_key
