/*
 * Seals and opens single values under the active master key, and moves the stored secrets from one
 * master key to another. Key bytes sit in the software key store under a key ref, while key rows
 * and secrets are reached through the backend's dialect objects, and a move needs both halves in
 * place. Rotation or hardware migration first registers a new key; reencrypt_all then rewrites the
 * secrets page by page and retires the other keys only if no secret failed. Migration runs that
 * second stage itself, whereas after a rotation the caller has to. Access logging is best effort
 * and its outcome is not checked.
 */
#include "secrets/master_key/store.hpp"

#include <algorithm>
#include <chrono>

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/random.hpp"
#include "secrets/core/base64.hpp"
#include "secrets/master_key/dialect.hpp"
#include "secrets/storage/store.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::secrets {
namespace {

constexpr std::string_view kProbe = "quarn-encryption-health-probe";
constexpr std::size_t kEnvelopeHeader = kSaltBytes + kNonceBytes;  // 44
// Serves as page size, as upper bound of one write_chunk, and as the test for the last page.
constexpr int kChunkRows = 64;

// Direct calls take no accessor from their caller, so the fixed word "direct" stands in its place.
AccessLogRecord direct_access_entry(AccessOperation op, std::string purpose) {
  return AccessLogRecord{std::nullopt, "direct", op, std::nullopt, std::move(purpose)};
}

}  // namespace

// Returns base64 of salt, nonce and ciphertext in that order, and stores nothing but the log
// entry. The envelope carries no key ref, so direct_decrypt can open it only while the key that
// sealed it is still the active one.
Result<std::string, SecretsError> direct_encrypt(const engine::BackendDispatch& backend, std::string_view plaintext) {
  auto d = storage_dialect(backend);
  auto master = active_master_key(*d);
  if (!master) return fail(std::move(master.error()));
  auto sealed = seal_value(master->bytes, crypto::as_bytes(plaintext));
  if (!sealed) return fail(std::move(sealed.error()));
  Bytes envelope;
  envelope.reserve(kEnvelopeHeader + sealed->encrypted_value.size());
  envelope.insert(envelope.end(), sealed->salt.begin(), sealed->salt.end());
  envelope.insert(envelope.end(), sealed->nonce.begin(), sealed->nonce.end());
  envelope.insert(envelope.end(), sealed->encrypted_value.begin(), sealed->encrypted_value.end());
  std::string text = crypto::base64_encode(envelope);
  log_access_best_effort(*d, direct_access_entry(AccessOperation::Encrypt, "direct encrypt"), true);
  return text;
}

Result<std::string, SecretsError> direct_decrypt(const engine::BackendDispatch& backend, std::string_view text) {
  auto envelope = decode_base64_strict(text);
  if (!envelope) return fail(SecretsError::invalid_argument(fmt::fill("base64 decode: {}", envelope.error())));
  // The subspans below rely on this bound: 43 bytes are refused, while exactly 44 pass with an
  // empty ciphertext, which is left to open_value to judge.
  if (envelope->size() < kEnvelopeHeader) {
    return fail(SecretsError::invalid_argument(fmt::fill("ciphertext too short: {} bytes", envelope->size())));
  }
  // A view into *envelope, which must stay alive and unchanged until open_value has run.
  const ByteView all(*envelope);
  auto d = storage_dialect(backend);
  auto master = active_master_key(*d);
  if (!master) return fail(std::move(master.error()));
  auto plain = open_value(master->bytes, all.subspan(0, kSaltBytes), all.subspan(kSaltBytes, kNonceBytes),
                          all.subspan(kEnvelopeHeader));
  if (!plain) return fail(std::move(plain.error()));
  // An empty fault text means valid UTF-8; other bytes are refused because the result is handed
  // out as text.
  if (auto fault = utf8_fault(*plain); !fault.empty()) {
    return fail(SecretsError::internal(fmt::fill("ciphertext not utf8: {}", fault)));
  }
  std::string out(plain->begin(), plain->end());
  log_access_best_effort(*d, direct_access_entry(AccessOperation::Decrypt, "direct decrypt"), true);
  return out;
}

// False means only that the round trip gave back different text; a failure of either half is
// returned as an error. Both halves log as ordinary direct calls.
Result<bool, SecretsError> test_encryption(const engine::BackendDispatch& backend) {
  auto envelope = direct_encrypt(backend, kProbe);
  if (!envelope) return fail(std::move(envelope.error()));
  auto plain = direct_decrypt(backend, *envelope);
  if (!plain) return fail(std::move(plain.error()));
  return *plain == kProbe;
}

// Registers a new software key from the given bytes or, without them, from random ones. Existing
// secrets are not touched and stay under their old keys until reencrypt_all runs. The returned ref
// may name another caller's key if that one won the first use.
Result<MasterKeyRef, SecretsError> rotate_master_key(const engine::BackendDispatch& backend,
                                                     std::optional<SecretBytes> key_bytes, std::string_view accessor) {
  if (auto r = refuse_nul("accessor", accessor); !r) return fail(std::move(r.error()));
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
  // The bytes go in before the row, so the row is never visible while its key cannot be found
  // here; each path that drops the row must therefore remove the bytes again.
  if (auto put = software_key_put(key_ref, std::move(key)); !put) return fail(std::move(put.error()));
  auto outcome = master_key_dialect(backend)->insert_software_key(key_ref, json::now_utc());
  if (!outcome) {
    // The row was rolled back: nothing can name these bytes any more.
    software_key_remove(key_ref);
    return fail(std::move(outcome.error()));
  }
  auto storage = storage_dialect(backend);
  std::string handle = key_ref;
  if (*outcome == RotateOutcome::LostRace) {
    software_key_remove(key_ref);
    log::emit(log::Level::Info, log::kBinding,
              "rotate_master_key: concurrent first-use bootstrap \xE2\x80\x94 converging on the winning master key", {});
    // The handle must switch to the winner, since this call's own key has just been removed.
    auto winner = active_master_key(*storage);
    if (!winner) return fail(std::move(winner.error()));
    handle = winner->key_ref;
  }
  log_access_best_effort(*storage, AccessLogRecord{std::nullopt, std::string(accessor), AccessOperation::Rotate}, true);
  return MasterKeyRef{SoftwareKeyRef{std::move(handle)}};
}

// Needs the new key's bytes loaded and its row usable. Each chunk is written on its own, so an
// error part way leaves earlier chunks under the new key. A rerun starts from the first secret
// again and also reseals, and counts, those already moved.
Result<RotationResult, SecretsError> reencrypt_all(const engine::BackendDispatch& backend, const MasterKeyRef& new_key,
                                                   std::string_view accessor) {
  const auto started = std::chrono::steady_clock::now();
  // Taken once at the start and handed to flip, so on SQLite the retirement time is when the run
  // began, not when it ended.
  const Timestamp now = json::now_utc();
  const std::string& new_ref = new_key.key_ref();
  if (auto r = refuse_nul("accessor", accessor); !r) return fail(std::move(r.error()));
  if (auto r = refuse_nul("key ref", new_ref); !r) return fail(std::move(r.error()));
  auto new_bytes = software_key_get(new_ref);
  if (!new_bytes) {
    return fail(SecretsError::crypto(
        fmt::fill("new master key {} not loaded \xE2\x80\x94 call rotate_master_key first", new_ref)));
  }
  auto keys = master_key_dialect(backend);
  auto state = keys->key_row_state(new_ref);
  if (!state) return fail(std::move(state.error()));
  if (*state != KeyRowState::Usable) return fail(retired_or_unknown(new_ref));

  RotationResult result;
  std::optional<Uuid> after;
  for (;;) {
    auto page = keys->load_page(after, kChunkRows);
    if (!page) return fail(std::move(page.error()));
    if (page->empty()) break;
    // Moves past the whole page, failed rows included, so a row that cannot be opened is not
    // loaded again and cannot stall the loop.
    after = page->back().uuid;
    std::vector<ReencryptedRow> batch;
    batch.reserve(page->size());
    for (const SealedRow& row : *page) {
      auto old_key = software_key_get(row.key_ref);
      // A missing old key is treated like a failed open. Its empty message is never seen, because
      // only the row's uuid is kept.
      auto plain = old_key ? open_value(*old_key, row.salt, row.nonce, row.encrypted_value)
                           : Result<SecretBytes, SecretsError>(fail(SecretsError::crypto("")));
      if (!plain) {
        result.failures.push_back(row.uuid.to_string());
        continue;
      }
      // Unlike a row that will not open, a sealing failure ends the run, and nothing of the
      // current page is written.
      auto sealed = seal_value(*new_bytes, *plain);
      if (!sealed) return fail(std::move(sealed.error()));
      batch.push_back(ReencryptedRow{row.uuid, std::move(*sealed)});
    }
    if (!batch.empty()) {
      if (auto w = keys->write_chunk(batch, new_ref); !w) return fail(std::move(w.error()));
      result.secrets_reencrypted += batch.size();
    }
    // A short page is the last: 130 secrets load as 64, 64 and 2. With 128 the second page is
    // full, so a third, empty load ends the loop above.
    if (page->size() < static_cast<std::size_t>(kChunkRows)) break;
  }
  result.success = result.failures.empty();
  // With failures left, some rows still depend on their old keys, so no key is retired. An empty
  // table counts as success and flips too.
  if (result.success) {
    if (auto f = keys->flip(new_ref, now); !f) return fail(std::move(f.error()));
  }
  std::optional<std::string> error;
  if (!result.success) error = fmt::fill("{} failures", result.failures.size());
  log_access_best_effort(*storage_dialect(backend),
                         AccessLogRecord{std::nullopt, std::string(accessor), AccessOperation::Reencrypt},
                         result.success, error);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.duration_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return result;
}

// The hardware row is inserted without an activation time; only the flip at the end of
// reencrypt_all activates it. A run with failures therefore leaves the new key inactive, yet its
// bytes stay loaded, which the rows already moved need.
Result<MasterKeyRef, SecretsError> migrate_to_hardware_key(const engine::BackendDispatch& backend,
                                                           std::string_view accessor, const HardwareStorageOpener& open) {
  if (auto r = refuse_nul("accessor", accessor); !r) return fail(std::move(r.error()));
  auto derived = derive_hardware_master_key(open);
  if (!derived) return fail(std::move(derived.error()));
  const std::string key_ref = new_v4_uuid().to_string();
  if (auto ins = master_key_dialect(backend)->insert_hardware_key(key_ref, derived->descriptor, json::now_utc()); !ins) {
    return fail(std::move(ins.error()));
  }
  if (auto put = software_key_put(key_ref, std::move(derived->bytes)); !put) return fail(std::move(put.error()));
  MasterKeyRef ref{HardwareKeyRef{key_ref, derived->descriptor}};
  auto result = reencrypt_all(backend, ref, accessor);
  if (!result) return fail(std::move(result.error()));
  // reencrypt_all reports failed rows as a normal result; here they become an error that lists the
  // quoted uuids, so a returned ref means every secret was moved and the key flipped.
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

Result<MasterKeyRef, SecretsError> migrate_to_hardware_key(const engine::BackendDispatch& backend,
                                                           std::string_view accessor) {
  return migrate_to_hardware_key(backend, accessor, &open_keyring_storage);
}

// Asked of the dialect because each backend words its refusal differently.
SecretsError decapsulate_refusal(const engine::BackendDispatch& backend) {
  return master_key_dialect(backend)->decapsulate_refusal();
}

}  // namespace quarn::secrets
