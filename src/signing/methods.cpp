// Engine methods over the engine's two signing identities: the key store's signer and the local
// identity. Bytes go in; signatures, public keys and identifiers come out.
#include <variant>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/keyring/signer.hpp"
#include "signing/local_signer.hpp"

namespace quarn::ffi {
namespace {

// Shared by the Ed25519 entries below, which return it as a ValueError when the engine has no
// local identity at all.
constexpr const char* kNoLocal =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";
// Covers two states with one text: no local identity, and, in the entries for the ML-DSA-65 key id
// and public key, an identity that holds no such key.
constexpr const char* kNoLocalPqc =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";

PyErrRecord value_error(const char* text) { return PyErrRecord::make(PyExc::ValueError, text); }

// Copies the bytes with an explicit length, so a zero byte inside a signature does not cut the
// result short.
OwnedBytes owned(const crypto::Bytes& b) {
  return OwnedBytes{std::string(reinterpret_cast<const char*>(b.data()), b.size())};
}

// Tests the descriptor's alternatives one by one and treats whatever is left as in-memory. A new
// alternative therefore needs its own branch before the final return, or it would be reported as
// "in_memory".
std::string storage_kind(const keyring::StorageDescriptor& d) {
  using namespace keyring::storage;
  // The presence of a blob path decides the token: with one the key counts as a wrapped blob,
  // without one as held by the HSM alone.
  if (auto* hw = std::get_if<Hardware>(&d)) return hw->blob_path ? "hardware_wrapped_blob" : "hardware_hsm_only";
  if (std::holds_alternative<SoftwareFile>(d)) return "software_file";
  if (auto* os = std::get_if<SoftwareOsKeyring>(&d)) {
    switch (os->scope) {
      case errors::KeyringScope::User: return "software_os_keyring_user";
      case errors::KeyringScope::System: return "software_os_keyring_system";
      // Catches scope values other than User and System, so this switch returns on every path and
      // never falls through to "in_memory".
      default: return "software_os_keyring_unknown";
    }
  }
  return "in_memory";
}

}  // namespace

// The table is a function-local static, built on the first call, so the returned span stays valid
// after the function returns. Each entry pairs a Python name and signature text with a lambda that
// turns C++ failures into a PyErrRecord.
std::span<const MethodDef> signing_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "sign", "sign($self, message)\n--\n\nSign the bytes with the engine's key-store signer.",
          params(bytes_arg("message")), [](engine::Engine& e, BytesView message) -> Result<OwnedBytes, PyErrRecord> {
            // Key-store failures become a RuntimeError prefixed with the step, while failures of
            // the local identity go through local_signer_error_to_pyerr.
            auto sig = e.signer()->sign(message);
            if (!sig) return fail(PyErrRecord::make(PyExc::RuntimeError, "sign: " + sig.error().display()));
            return owned(*sig);
          }),
      engine_method<kStorageCall>(
          "public_key_b64", "public_key_b64($self)\n--\n\nBase64 of the key-store signer's public key.", params(),
          [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
            auto pk = e.signer()->public_key();
            if (!pk) return fail(PyErrRecord::make(PyExc::RuntimeError, "public_key: " + pk.error().display()));
            return crypto::base64_encode(*pk);
          }),
      engine_method<kUnguardedCall>(
          "keyring_storage_kind",
          "keyring_storage_kind($self)\n--\n\nWhere the key-store signer keeps its key, as a token.", params(),
          [](engine::Engine& e) { return storage_kind(e.signer()->storage_descriptor()); }),
      engine_method<kLocalCall>(
          "local_sign", "local_sign($self, message)\n--\n\nEd25519 signature of the bytes by the local identity.",
          params(bytes_arg("message")), [](engine::Engine& e, BytesView message) -> Result<OwnedBytes, PyErrRecord> {
            // The local identity is optional, so the null test has to come before any use of the
            // pointer.
            if (!e.local_signer()) return fail(value_error(kNoLocal));
            // Uses sign_ed25519 rather than classical_sign because it never waits on a custodian's
            // signer; a hardware-custodied key gives an error here instead of blocking.
            auto sig = e.local_signer()->sign_ed25519(message);
            if (!sig) return fail(local_signer_error_to_pyerr(std::move(sig.error())));
            return owned(*sig);
          }),
      engine_method<kStorageCall>(
          "local_pqc_sign",
          "local_pqc_sign($self, message)\n--\n\nML-DSA-65 signature of the bytes by the local identity.",
          params(bytes_arg("message")), [](engine::Engine& e, BytesView message) -> Result<OwnedBytes, PyErrRecord> {
            // Only a wholly absent identity is caught here; one without an ML-DSA-65 key is left
            // to sign_pqc, and its error is mapped below.
            if (!e.local_signer()) return fail(value_error(kNoLocalPqc));
            auto sig = e.local_signer()->sign_pqc(message);
            if (!sig) return fail(local_signer_error_to_pyerr(std::move(sig.error())));
            return owned(*sig);
          }),
      engine_method<kLocalCall>("local_key_id", "local_key_id($self)\n--\n\nThe local identity's key id.", params(),
                                [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
                                  if (!e.local_signer()) return fail(value_error(kNoLocal));
                                  return e.local_signer()->key_id();
                                }),
      engine_method<kLocalCall>("local_pqc_key_id",
                                "local_pqc_key_id($self)\n--\n\nThe local ML-DSA-65 identity's key id.", params(),
                                [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
                                  // The order matters: the short-circuit keeps a null identity
                                  // from being dereferenced for its optional key id.
                                  if (!e.local_signer() || !e.local_signer()->pqc_key_id()) {
                                    return fail(value_error(kNoLocalPqc));
                                  }
                                  return *e.local_signer()->pqc_key_id();
                                }),
      engine_method<kLocalCall>("local_public_key_b64",
                                "local_public_key_b64($self)\n--\n\nBase64 of the local Ed25519 public key.", params(),
                                [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
                                  if (!e.local_signer()) return fail(value_error(kNoLocal));
                                  // Works for a hardware-custodied key too, since the public half
                                  // was read when the identity was built and is held in the
                                  // process.
                                  return crypto::base64_encode(e.local_signer()->public_key());
                                }),
      engine_method<kStorageCall>(
          "local_pqc_public_key_b64",
          "local_pqc_public_key_b64($self)\n--\n\nBase64 of the local ML-DSA-65 public key.", params(),
          [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
            if (!e.local_signer()) return fail(value_error(kNoLocalPqc));
            auto b64 = e.local_signer()->pqc_public_key_b64();
            if (!b64) return fail(local_signer_error_to_pyerr(std::move(b64.error())));
            // Two layers are unwrapped: the Result fails when the key could not be read, while a
            // successful but empty optional means there is no PQC signer, reported as a missing
            // configuration.
            if (!*b64) return fail(value_error(kNoLocalPqc));
            return std::move(**b64);
          }),
  };
  return k;
}

// Passes signing_methods itself, not its result, so the static table is built by the first call to
// that function.
const EngineMethodTables kRegistered{"signing", "engine lifecycle, registries and capsules", signing_methods};

}  // namespace quarn::ffi
