/*
 * Builds the verification errors that carry more than a text and turns every kind into its
 * message. The numeric fields are shared between kinds, so their meaning depends on the kind, and
 * display must read them in the order the factory stored them.
 */
#include "quarn/verify/error.hpp"

#include "util/fmt.hpp"

namespace quarn::verify {

// The wait is optional: an absent value means it is not known, while a present 0 is shown as "0s".
VerifyError VerifyError::registry_rate_limited(std::string where, std::optional<std::uint64_t> retry_after_secs) {
  VerifyError e = text(Kind::RegistryRateLimited, std::move(where));
  e.retry_after_ = retry_after_secs;
  return e;
}

// The first number is the revision just seen and the second the earlier one. With now = 5 and
// before = 9 the message reads "saw revision 5 but previously saw 9".
VerifyError VerifyError::rollback(std::uint64_t now, std::uint64_t before) {
  VerifyError e(Kind::Rollback);
  e.a_ = now;
  e.b_ = before;
  return e;
}

VerifyError VerifyError::transport_epoch_rollback(std::string key_id, std::uint64_t envelope_epoch,
                                                  std::uint64_t highest_seen) {
  // The key id goes into the common text field, leaving the two numbers for the epochs.
  VerifyError e = text(Kind::TransportEpochRollback, std::move(key_id));
  e.a_ = envelope_epoch;
  e.b_ = highest_seen;
  return e;
}

VerifyError VerifyError::crypto(crypto::CryptoError err) {
  // The message is copied before err is moved from on the next line; swapping the two would read a
  // moved-from object. display needs only this copy.
  VerifyError e = text(Kind::Crypto, err.message);
  e.crypto_ = std::move(err);
  return e;
}

std::string VerifyError::display() const {
  switch (kind_) {
    case Kind::SourcesDisagree: return "Verification sources disagree";
    case Kind::NoSourcesReachable: return "No verification sources reachable";
    case Kind::SignatureVerification: return "Signature verification failed: " + text_;
    case Kind::HardwareAttestation: return "Hardware attestation failed: " + text_;
    case Kind::Dns: return "DNS error: " + text_;
    case Kind::Https: return "HTTPS error: " + text_;
    case Kind::RegistryNotFound: return "Registry resource not found: " + text_;
    case Kind::RegistryRateLimited:
      // Without a known retry-after the parenthesis says so instead of showing a number.
      if (retry_after_) return fmt::fill("Registry rate-limited at {} (retry after {}s)", text_, *retry_after_);
      return fmt::fill("Registry rate-limited at {} (retry after unknown)", text_);
    case Kind::Cache: return "Cache error: " + text_;
    case Kind::Rollback: return fmt::fill("Rollback detected: saw revision {} but previously saw {}", a_, b_);
    case Kind::TransportEpochRollback:
      return fmt::fill("Transport-epoch rollback for key_id {}: envelope epoch {} is below highest seen {}", text_, a_,
                       b_);
    case Kind::Configuration: return "Configuration error: " + text_;
    case Kind::IntegrityCheck: return "Integrity check error: " + text_;
    case Kind::Crypto: return "Crypto error: " + text_;
    case Kind::Keyring: return "Keyring error: " + text_;
  }
  return {};
}

}  // namespace quarn::verify
