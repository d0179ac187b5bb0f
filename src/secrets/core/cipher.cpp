/*
 * Seals and opens single values, and converts the text columns stored with them. Sealing draws a
 * new salt and nonce, which must be kept with the sealed bytes, because opening derives the value
 * key again from that salt and decrypts with that nonce. Each step stops at the first failure and
 * passes it up: wrong sizes as invalid argument, failures of the crypto calls as crypto, and
 * unreadable column text as backend.
 */
#include "secrets/core/cipher.hpp"

#include "json/record.hpp"
#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/random.hpp"
#include "util/fmt.hpp"
#include "util/utf8.hpp"

namespace quarn::secrets {
namespace {

// Hands the bytes out as plain Bytes, which suits a salt or nonce, as both leave seal_value
// unencrypted in the SealedValue. Key material belongs in SecretBytes.
Result<Bytes, SecretsError> random_of(std::size_t n) {
  auto r = crypto::random_bytes(n);
  if (!r) return fail(SecretsError::crypto(fmt::fill("random: {}", r.error().display())));
  return Bytes(r->begin(), r->end());
}

}  // namespace

Result<Bytes, SecretsError> random_salt() { return random_of(kSaltBytes); }
Result<Bytes, SecretsError> random_nonce() { return random_of(kNonceBytes); }

// Both lengths are checked before the 600000 iterations, so a malformed row fails without that
// cost.
Result<SecretBytes, SecretsError> derive_secret_key(ByteView master_key, ByteView salt) {
  if (master_key.size() != kMasterKeyBytes) {
    return fail(SecretsError::invalid_argument(
        fmt::fill("master_key must be {} bytes (got {})", kMasterKeyBytes, master_key.size())));
  }
  if (salt.size() != kSaltBytes) {
    return fail(SecretsError::invalid_argument(fmt::fill("salt must be {} bytes (got {})", kSaltBytes, salt.size())));
  }
  auto key = crypto::pbkdf2_hmac_sha256(master_key, salt, kPbkdf2Iterations, 32);
  if (!key) return fail(SecretsError::crypto(fmt::fill("pbkdf2: {}", key.error().display())));
  // AES-256 takes a key of exactly 32 bytes, so another length stops here rather than in the
  // cipher.
  if (key->size() != 32) {
    return fail(SecretsError::crypto(fmt::fill("pbkdf2 returned {} bytes; expected {}", key->size(), 32)));
  }
  return std::move(*key);
}

// A nonce must not be used twice under one key, or GCM loses both secrecy and authenticity.
// seal_value keeps to this by drawing a new salt, and with it a new key, for each value.
Result<Bytes, SecretsError> aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext) {
  auto sealed = crypto::aes256gcm_seal(key, nonce, plaintext);
  if (!sealed) return fail(SecretsError::crypto(fmt::fill("aes-gcm encrypt: {}", sealed.error().display())));
  return std::move(*sealed);
}

// The tag is checked as part of opening, so altered input gives an error and no partial plaintext.
Result<SecretBytes, SecretsError> aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView sealed) {
  if (nonce.size() != kNonceBytes) {
    return fail(SecretsError::invalid_argument(fmt::fill("nonce must be {} bytes (got {})", kNonceBytes, nonce.size())));
  }
  auto plain = crypto::aes256gcm_open(key, nonce, sealed);
  if (!plain) return fail(SecretsError::crypto(fmt::fill("aes-gcm decrypt: {}", plain.error().display())));
  return std::move(*plain);
}

// The result is 16 bytes longer than the plaintext: 5 bytes seal to 21, and an empty value to the
// tag alone. A master key of the wrong length is noticed only after the salt and nonce are drawn,
// and nothing is sealed then.
Result<SealedValue, SecretsError> seal_value(ByteView master_key, ByteView plaintext) {
  auto salt = random_salt();
  if (!salt) return fail(std::move(salt.error()));
  auto nonce = random_nonce();
  if (!nonce) return fail(std::move(nonce.error()));
  auto key = derive_secret_key(master_key, *salt);
  if (!key) return fail(std::move(key.error()));
  auto sealed = aes_gcm_encrypt(*key, *nonce, plaintext);
  if (!sealed) return fail(std::move(sealed.error()));
  return SealedValue{std::move(*sealed), std::move(*salt), std::move(*nonce)};
}

// The salt is judged before the nonce: when both have a wrong length, the message is about the
// salt, and the nonce is looked at only after the full key derivation.
Result<SecretBytes, SecretsError> open_value(ByteView master_key, ByteView salt, ByteView nonce, ByteView sealed) {
  auto key = derive_secret_key(master_key, salt);
  if (!key) return fail(std::move(key.error()));
  return aes_gcm_decrypt(*key, nonce, sealed);
}

std::string utf8_fault(ByteView b) {
  auto fault = utf8::first_fault(b.data(), b.size());
  return fault ? utf8::fault_message(*fault) : std::string();
}

std::string_view sensitivity_text(Sensitivity s) {
  // Indexed by the enum's code, so the names must stay in the order of Sensitivity. A new level
  // needs its name here and a higher bound in the loop of parse_sensitivity.
  static constexpr std::string_view kNames[] = {"low", "medium", "high", "critical"};
  return kNames[static_cast<int>(s)];
}

Result<Sensitivity, SecretsError> parse_sensitivity(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    // Compares with the text the writer uses, so reading and writing share one table and cannot
    // drift apart.
    if (sensitivity_text(static_cast<Sensitivity>(i)) == text) return static_cast<Sensitivity>(i);
  }
  return fail(SecretsError::backend(fmt::fill("unknown sensitivity_level: {}", text)));
}

Result<std::vector<std::string>, SecretsError> decode_auto_decapsulate_actions(std::string_view text) {
  // "[]" is what nearly every row holds (the column default).
  if (text == "[]" || text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return std::vector<std::string>{};
  json::Reader r(text);
  std::vector<std::string> out;
  // finish() runs only after the array was read, and both must succeed. On failure the local list
  // is dropped, so the caller gets no partly read actions.
  bool ok = json::Codec<std::vector<std::string>>::read(r, out) && r.finish();
  if (!ok) {
    return fail(SecretsError::backend(
        fmt::fill("auto_decapsulate_for_actions JSON decode: {} (raw={})", r.error().message(), text)));
  }
  return out;
}

SecretsError secrets_backend_err(std::string_view context, std::string_view error) {
  return SecretsError::backend(fmt::fill("{}: {}", context, error));
}

}  // namespace quarn::secrets
