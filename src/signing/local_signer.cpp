/*
 * Loads the engine's local identity from seed files and signs with it. load_local_identity checks
 * which arguments were given, reads the Ed25519 seed, derives its public key and adds an ML-DSA-65
 * signer when one is named; hardware_custodied builds the same type around an external signer
 * instead of a seed. Signing then branches on custodian_: classical_sign uses the custodian when
 * there is one and the seed otherwise. sign_hybrid runs the classical half first, because the PQC
 * half signs over its result.
 */
#include "signing/local_signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "quarn/keyring/ml_dsa_signer.hpp"
#include "quarn/keyring/signer.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::signing {
namespace {

constexpr std::string_view kSigningTarget = "quarn_dizoziz::signing";

// Reads a seed file into wiped memory. A file far larger than a seed is not read whole: its size
// is all the error needs.
Result<crypto::SecretBytes, errors::LocalSignerError> read_seed(const std::string& path) {
  // O_CLOEXEC keeps the open seed file from passing to a program this process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errors::LocalSignerError::seed_read(path, std::strerror(errno)));
  // The seed is the identity's private key: only a file of this process's own user is trusted (the
  // file as opened, whatever link led to it).
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may itself change errno.
    const int err = errno;
    ::close(fd);
    return fail(errors::LocalSignerError::seed_read(path, std::strerror(err)));
  }
  if (auto foreign = keyring::foreign_owner(st.st_uid)) {
    ::close(fd);
    return fail(errors::LocalSignerError::seed_read(path, fmt::concat(*foreign, "; refusing to trust it")));
  }
  // Twice the size of a seed, so that a file a little too long still lands in wiped memory.
  crypto::SecretBytes seed(64);
  std::size_t total = 0;
  std::uint64_t length = 0;
  // `total` counts the bytes kept in the buffer and stops at 64, while `length` counts every byte
  // read. A 5000-byte file puts 64 bytes in the buffer and the other 4936 through scratch, and is
  // reported with length 5000.
  for (;;) {
    std::uint8_t scratch[4096];
    std::uint8_t* dst = total < seed.size() ? seed.data() + total : scratch;
    std::size_t room = total < seed.size() ? seed.size() - total : sizeof scratch;
    ssize_t n = ::read(fd, dst, room);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errors::LocalSignerError::seed_read(path, std::strerror(err)));
    }
    if (n == 0) break;
    if (total < seed.size()) total += static_cast<std::size_t>(n);
    length += static_cast<std::uint64_t>(n);
    // Scratch is plain stack memory and may hold key material from the file, so it is wiped after
    // each use.
    if (dst == scratch) crypto::secure_wipe(scratch, sizeof scratch);
  }
  ::close(fd);
  // Exactly 32 raw bytes are accepted. A seed saved as hex text (64 bytes) or with a trailing
  // newline (33 bytes) is refused.
  if (length != 32) return fail(errors::LocalSignerError::seed_wrong_length(length, path));
  seed.resize(32);
  return seed;
}

LocalIdentityFailure direct(std::string text) { return LocalIdentityFailure{std::move(text), std::nullopt}; }
LocalIdentityFailure signer_error(errors::LocalSignerError e) { return LocalIdentityFailure{std::nullopt, std::move(e)}; }

// Null means there is no expanded key, not a failure: sign_ed25519 then works from the seed. The
// size test gives that answer for the empty seed of a hardware-custodied identity.
std::shared_ptr<EVP_PKEY> expand_seed(const crypto::SecretBytes& seed) {
  if (seed.size() != 32) return nullptr;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!k) return nullptr;
  return std::shared_ptr<EVP_PKEY>(k, &EVP_PKEY_free);
}

}  // namespace

// expanded_ is computed from the member seed_, since the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so seed_ must stay declared before
// expanded_.
LocalSigner::LocalSigner(std::string key_id, crypto::SecretBytes seed, crypto::Bytes public_key,
                         std::optional<std::string> pqc_key_id, std::shared_ptr<keyring::PqcSigner> pqc)
    : key_id_(std::move(key_id)),
      seed_(std::move(seed)),
      expanded_(expand_seed(seed_)),
      public_key_(std::move(public_key)),
      pqc_key_id_(std::move(pqc_key_id)),
      pqc_(std::move(pqc)) {}

Result<std::shared_ptr<const LocalSigner>, std::string> LocalSigner::hardware_custodied(
    std::string key_id, std::shared_ptr<keyring::HardwareSigner> classical, std::optional<std::string> pqc_key_id,
    std::shared_ptr<keyring::PqcSigner> pqc) {
  if (!classical) return fail(std::string("hardware-custodied identity needs a signer"));
  // An id without a signer, or a signer without an id, is refused, so the two are either both
  // present or both absent.
  if (pqc_key_id.has_value() != (pqc != nullptr)) {
    return fail(std::string("pqc_key_id and the PQC signer must both be given or both omitted"));
  }
  // The key is read once and kept in public_key_, which sign_hybrid later puts into its signatures
  // without asking the device again.
  auto pub = classical->public_key();
  if (!pub) return fail(fmt::fill("hardware public_key read failed: {}", pub.error().display()));
  if (pub->size() != 32) {
    return fail(fmt::fill("hardware signer public key is {} bytes, expected 32 (Ed25519)", pub->size()));
  }
  // Built with an empty seed, so the object holds no private key of its own. custodian_ is set
  // before the pointer becomes const, and from then on it sends classical signing to the device.
  auto signer = std::make_shared<LocalSigner>(std::move(key_id), crypto::SecretBytes(), std::move(*pub),
                                              std::move(pqc_key_id), std::move(pqc));
  signer->custodian_ = std::move(classical);
  return std::shared_ptr<const LocalSigner>(std::move(signer));
}

Result<crypto::Bytes, errors::LocalSignerError> LocalSigner::classical_sign(crypto::ByteView message) const {
  if (!custodian_) return sign_ed25519(message);
  auto sig = custodian_->sign(message);
  if (!sig) return fail(errors::LocalSignerError::classical_sign(sig.error().display()));
  // The custodian's answer is checked for length alone; whether it verifies under public_key_ is
  // not tested here.
  if (sig->size() != 64) {
    return fail(errors::LocalSignerError::classical_sign(
        fmt::fill("hardware signer returned {} bytes, expected 64 (Ed25519)", sig->size())));
  }
  return std::move(*sig);
}

// Works for identities that hold their own seed. Callers that may meet a custodied one go through
// classical_sign.
Result<crypto::Bytes, errors::LocalSignerError> LocalSigner::sign_ed25519(crypto::ByteView message) const {
  if (custodian_) {
    return fail(errors::LocalSignerError::classical_sign(
        "synchronous sign_ed25519 is unavailable for a hardware-custodied classical key (its HardwareSigner::sign "
        "is async); use sign_hybrid"));
  }
  if (expanded_) {
    // A context per call: the expanded key is shared read-only between threads.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    crypto::Bytes sig(64);
    std::size_t len = sig.size();
    static const std::uint8_t kEmpty[1] = {0};
    // Ed25519 in OpenSSL takes no digest and signs in one call, hence the null digest and the
    // missing update step. kEmpty gives an empty message a valid pointer, with length 0.
    if (md && EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, expanded_.get()) == 1 &&
        EVP_DigestSign(md.get(), sig.data(), &len, message.empty() ? kEmpty : message.data(), message.size()) == 1 &&
        len == sig.size()) {
      return sig;
    }
    // Let the crypto library make the same attempt and report it in its own words.
  }
  // Reached when there is no expanded key or the attempt above failed. Ed25519 is deterministic,
  // so a signature made here is the same one the expanded key would give.
  auto sig = crypto::ed25519_sign(seed_, message);
  if (!sig) return fail(errors::LocalSignerError::classical_sign(crypto::fmt_crypto_error(sig.error())));
  return crypto::Bytes(sig->begin(), sig->end());
}

Result<crypto::Bytes, errors::LocalSignerError> LocalSigner::sign_pqc(crypto::ByteView message) const {
  if (!pqc_) return fail(errors::LocalSignerError::pqc_not_configured());
  auto sig = pqc_->sign(message);
  if (!sig) return fail(errors::LocalSignerError::pqc_sign(sig.error().display()));
  return std::move(*sig);
}

// No PQC signer is a normal answer, an empty optional; an error means there is one but its key
// could not be read.
Result<std::optional<std::string>, errors::LocalSignerError> LocalSigner::pqc_public_key_b64() const {
  if (!pqc_) return std::optional<std::string>();
  auto pk = pqc_->public_key();
  if (!pk) return fail(errors::LocalSignerError::pqc_sign(pk.error().display()));
  return std::optional<std::string>(crypto::base64_encode(*pk));
}

Result<keyring::HybridSignature, errors::LocalSignerError> LocalSigner::sign_hybrid(crypto::ByteView message) const {
  // Tested first, so that no classical signature is made for a call that can't be completed.
  if (!pqc_) return fail(errors::LocalSignerError::pqc_not_configured());
  auto classical = classical_sign(message);
  if (!classical) return fail(std::move(classical.error()));
  // The PQC half covers the message and the classical signature, binding the two.
  crypto::Bytes bound;
  // A 100-byte message gives 164 bytes: the message, then the 64-byte signature. A verifier has to
  // join them in this same order, or the PQC half will not verify.
  bound.reserve(message.size() + classical->size());
  bound.insert(bound.end(), message.begin(), message.end());
  bound.insert(bound.end(), classical->begin(), classical->end());
  auto pq = pqc_->sign(bound);
  if (!pq) return fail(errors::LocalSignerError::pqc_sign(pq.error().display()));
  auto pq_pub = pqc_->public_key();
  if (!pq_pub) return fail(errors::LocalSignerError::pqc_sign(pq_pub.error().display()));
  keyring::HybridSignature out;
  out.crypto_kind = keyring::crypto_kind_from_text("QRN1");
  // The classical signature is moved out here, so this must come after `bound` has been built from
  // it.
  out.classical = keyring::TaggedClassicalSignature{keyring::ClassicalAlgorithm::Ed25519, std::move(*classical), public_key_};
  out.pqc = keyring::TaggedPqcSignature{keyring::PqcAlgorithm::MlDsa65, std::move(*pq), std::move(*pq_pub)};
  out.mode = keyring::SignatureMode::HybridRequired;
  return out;
}

Result<std::shared_ptr<const LocalSigner>, LocalIdentityFailure> load_local_identity(const LocalIdentityArgs& a) {
  const bool has_pqc_part = a.pqc_key_id.has_value() || a.pqc_key_path.has_value();
  // With no arguments at all the call succeeds with a null pointer, meaning no local identity;
  // engine_sign_hybrid turns that null into its no-local-signer error. PQC arguments alone are
  // refused, since there would be no classical key to go with them.
  if (!a.key_id && !a.key_path) {
    if (has_pqc_part) return fail(direct("local_pqc_key_* requires local_key_id + local_key_path"));
    return std::shared_ptr<const LocalSigner>();
  }
  // At least one of the two is present by now, so a mismatch means exactly one was given.
  if (a.key_id.has_value() != a.key_path.has_value()) {
    return fail(direct("local_key_id and local_key_path must both be provided or both omitted"));
  }
  if (a.pqc_key_id.has_value() != a.pqc_key_path.has_value()) {
    return fail(signer_error(errors::LocalSignerError::pqc_args_mismatch()));
  }
  // The argument checks above come before any file is opened, so a wrong combination is reported
  // without touching the seed.
  auto seed = read_seed(*a.key_path);
  if (!seed) return fail(signer_error(std::move(seed.error())));
  auto pub = crypto::ed25519_public_from_seed(*seed);
  if (!pub) {
    // Reported as a seed read error so that the message names the file.
    return fail(signer_error(errors::LocalSignerError::seed_read(*a.key_path, crypto::fmt_crypto_error(pub.error()))));
  }
  std::shared_ptr<keyring::PqcSigner> pqc;
  if (a.pqc_key_id) {
    // A PQC seed that fails to load fails the whole identity; there is no fallback to a
    // classical-only one.
    auto loaded = keyring::MlDsa65SoftwareSigner::from_seed_file(*a.pqc_key_path, *a.pqc_key_id);
    if (!loaded) {
      return fail(signer_error(errors::LocalSignerError::ml_dsa_seed_load(*a.pqc_key_path, loaded.error().display())));
    }
    pqc = std::move(*loaded);
    log::info(kSigningTarget, "quarn-persist: PQC local identity loaded (ML-DSA-65, software)",
              {log::Field("local_pqc_key_id", *a.pqc_key_id), log::Field("seed_path", *a.pqc_key_path)});
  }
  crypto::Bytes public_key(pub->begin(), pub->end());
  log::info(kSigningTarget, "quarn-persist: local identity loaded",
            {log::Field("local_key_id", *a.key_id), log::Field("local_pubkey_b64", crypto::base64_encode(public_key))});
  // The signer is built once every part has loaded. The seed is moved, not copied, so this
  // function keeps no second copy of it.
  return std::shared_ptr<const LocalSigner>(
      std::make_shared<LocalSigner>(*a.key_id, std::move(*seed), std::move(public_key), a.pqc_key_id, std::move(pqc)));
}

}  // namespace quarn::signing
