// VerifyError: the one error of the verification library.
//
// Library operations return their result or one VerifyError and never throw; callers read the
// error through display() and put that text after their own context. Of the variants, the library
// raises IntegrityCheck (canonical-form, record-rule and proof failures) and Keyring (named-key
// derivation); the rest complete the vocabulary and display as listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarn/crypto/error.hpp"

namespace quarn::verify {

class VerifyError {
 public:
  enum class Kind : std::uint8_t {
    SourcesDisagree,
    NoSourcesReachable,
    SignatureVerification,
    HardwareAttestation,
    Dns,
    Https,
    RegistryNotFound,
    RegistryRateLimited,
    Cache,
    Rollback,
    TransportEpochRollback,
    Configuration,
    IntegrityCheck,
    Crypto,
    Keyring,
  };

  static VerifyError sources_disagree() { return VerifyError(Kind::SourcesDisagree); }
  static VerifyError no_sources_reachable() { return VerifyError(Kind::NoSourcesReachable); }
  static VerifyError signature_verification(std::string t) { return text(Kind::SignatureVerification, std::move(t)); }
  static VerifyError hardware_attestation(std::string t) { return text(Kind::HardwareAttestation, std::move(t)); }
  static VerifyError dns(std::string t) { return text(Kind::Dns, std::move(t)); }
  static VerifyError https(std::string t) { return text(Kind::Https, std::move(t)); }
  static VerifyError registry_not_found(std::string t) { return text(Kind::RegistryNotFound, std::move(t)); }
  static VerifyError registry_rate_limited(std::string where, std::optional<std::uint64_t> retry_after_secs);
  static VerifyError cache(std::string t) { return text(Kind::Cache, std::move(t)); }
  // `now`: the revision seen now; `before`: the revision seen before.
  static VerifyError rollback(std::uint64_t now, std::uint64_t before);
  static VerifyError transport_epoch_rollback(std::string key_id, std::uint64_t envelope_epoch,
                                              std::uint64_t highest_seen);
  static VerifyError configuration(std::string t) { return text(Kind::Configuration, std::move(t)); }
  static VerifyError integrity_check(std::string t) { return text(Kind::IntegrityCheck, std::move(t)); }
  static VerifyError crypto(crypto::CryptoError e);
  // The key store's error, by its display text (the library only shows it).
  static VerifyError keyring(std::string key_store_text) { return text(Kind::Keyring, std::move(key_store_text)); }

  Kind kind() const { return kind_; }
  // The carried text (empty for variants without one).
  const std::string& detail() const { return text_; }
  const std::optional<crypto::CryptoError>& crypto_error() const { return crypto_; }
  std::string display() const;

 private:
  explicit VerifyError(Kind k) : kind_(k) {}
  static VerifyError text(Kind k, std::string t) {
    VerifyError e(k);
    e.text_ = std::move(t);
    return e;
  }

  Kind kind_;
  std::string text_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::optional<std::uint64_t> retry_after_;
  std::optional<crypto::CryptoError> crypto_;
};

}  // namespace quarn::verify
