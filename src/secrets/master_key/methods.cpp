// Engine methods of the secrets value cipher and master keys: direct encrypt / decrypt and the
// cipher self-test, rotation, re-encryption, the hardware migration and decapsulation. JSON and
// Base64 arguments are decoded before any storage work; their failures raise ValueError.
#include <optional>
#include <string>
#include <string_view>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/record.hpp"
#include "secrets/core/base64.hpp"
#include "secrets/master_key/decapsulation.hpp"
#include "secrets/master_key/master_key_ref.hpp"
#include "secrets/master_key/store.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

using engine::Engine;
using errors::SecretsError;

// Used for arguments that are refused while being decoded, before a store is called.
PyErrRecord value_error(std::string message) { return PyErrRecord::make(PyExc::ValueError, std::move(message)); }

// A scalar given for the context object is reported against the record with its five members.
std::string context_decode_message(const json::Error& e) {
  std::string m = e.message();
  constexpr std::string_view kPlain = "expected struct DecapsulationContext";
  // The size is added only where the reader has not already put " with" after the name, so the
  // message never carries it twice. A name that ends the message also gets it, since the
  // comparison then sees an empty rest. The 5 inserted below has to follow the number of fields
  // declared for DecapsulationContext.
  if (auto at = m.find(kPlain); at != std::string::npos && m.compare(at + kPlain.size(), 5, " with") != 0) {
    m.insert(at + kPlain.size(), " with 5 elements");
  }
  return m;
}

}  // namespace

// The array is a function-local static, built on the first call, so the returned span stays valid
// after the function returns.
std::span<const MethodDef> secrets_key_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "secrets_encrypt",
          "secrets_encrypt($self, plaintext)\n--\n\nv0.6.1 \xE2\x80\x94 Direct AES-GCM encrypt. Returns\n`base64(salt || "
          "nonce || ciphertext)`.",
          params(str_arg("plaintext")),
          [](Engine& e, std::string_view plaintext) {
            // The lambda is generic because the store's type depends on the backend's dialect. The
            // answer is sealed under the key that is active at the time of the call and carries no
            // key ref, so the caller has nothing in the text that tells which key opens it.
            return engine::with_store<secrets::master_key::Store>(
                e.backend(), [&](auto& s) { return s.direct_encrypt(plaintext); });
          }),
      engine_method<kStorageCall>(
          "secrets_decrypt", "secrets_decrypt($self, ciphertext)\n--\n\nv0.6.1 \xE2\x80\x94 Direct AES-GCM decrypt.",
          params(str_arg("ciphertext")),
          [](Engine& e, std::string_view ciphertext) {
            // The store takes the first 44 bytes as salt and nonce and refuses a shorter input as
            // an invalid argument. It opens the rest with the currently active key only, so a text
            // encrypted before a flip to another key no longer opens after it. Plaintext that is
            // not UTF-8 is an error too.
            return engine::with_store<secrets::master_key::Store>(
                e.backend(), [&](auto& s) { return s.direct_decrypt(ciphertext); });
          }),
      engine_method<kStorageCall>(
          "secrets_test_encryption",
          "secrets_test_encryption($self)\n--\n\nv0.6.1 \xE2\x80\x94 Encrypt-decrypt round-trip health check.", params(),
          [](Engine& e) {
            // False means that the probe was decrypted but came back different. A missing active
            // key or a cipher failure is raised as an error instead. The probe goes through
            // direct_encrypt and direct_decrypt, so a completed check also attempts two entries in
            // the access log.
            return engine::with_store<secrets::master_key::Store>(e.backend(),
                                                                  [](auto& s) { return s.test_encryption(); });
          }),
      engine_method<kStorageCall>(
          "secrets_rotate_master_key",
          "secrets_rotate_master_key($self, new_master_b64, accessor)\n--\n\nv0.6.1 \xE2\x80\x94 Generate a fresh "
          "master key (or use supplied bytes).\n`new_master_b64` is `Some(base64(32-byte key))` or `None` "
          "to\nauto-generate. Returns JSON-encoded `MasterKeyRef`.",
          params(Param<OptConv<StrConv>>{"new_master_b64", false, std::nullopt}, str_arg("accessor")),
          [](Engine& e, std::optional<std::string_view> b64, std::string_view accessor) -> Result<std::string, PyErrRecord> {
            // Stays unset when the caller passes None, which makes rotate_master_key draw random
            // bytes.
            std::optional<crypto::SecretBytes> key;
            if (b64) {
              // The text is key material: a refusal shows "?" for the offending symbol.
              auto decoded = secrets::decode_base64_strict(*b64, secrets::SymbolEcho::Masked);
              if (!decoded) return fail(value_error(fmt::fill("new_master base64 decode: {}", decoded.error())));
              // Only the encoding has been checked so far. The length is checked by
              // rotate_master_key, so a well-formed text of 16 bytes fails there and not as a
              // decode error.
              key = std::move(*decoded);
            }
            // The key bytes are moved into the store, so this lambda can be run only once.
            auto ref = engine::with_store<secrets::master_key::Store>(
                e.backend(), [&](auto& s) { return s.rotate_master_key(std::move(key), accessor); });
            // A decode fault and a store error leave this lambda as the same type, so the store's
            // error has to be converted here.
            if (!ref) return fail(secrets_error_to_pyerr(std::move(ref.error())));
            // The ref need not name the key just supplied. When a concurrent first activation won,
            // the store has dropped this key and answers the winner's ref, so callers have to go
            // on with the returned value.
            return secrets::encode_master_key_ref(*ref);
          }),
      engine_method<kStorageCall>(
          "secrets_reencrypt_all",
          "secrets_reencrypt_all($self, new_master_key_ref_json, accessor)\n--\n\nv0.6.1 \xE2\x80\x94 Re-encrypt every "
          "stored secret under a new master.\nAtomic. Returns JSON-encoded `RotationResult`.",
          params(str_arg("new_master_key_ref_json"), str_arg("accessor")),
          [](Engine& e, std::string_view ref_json, std::string_view accessor) -> Result<std::string, PyErrRecord> {
            auto ref = secrets::decode_master_key_ref(ref_json);
            if (!ref) return fail(value_error(fmt::fill("MasterKeyRef decode: {}", ref.error())));
            // The new key's bytes must already be in this process and its row must not be retired.
            // Secrets are rewritten in pages of at most 64, each page in its own transaction, so
            // pages written before an error stay under the new key. A repeated call can open those
            // rows again, because their key ref names the new key.
            auto result = engine::with_store<secrets::master_key::Store>(
                e.backend(), [&](auto& s) { return s.reencrypt_all(*ref, accessor); });
            if (!result) return fail(secrets_error_to_pyerr(std::move(result.error())));
            // Secrets that cannot be opened do not raise; they are listed in the result. With 100
            // secrets of which one cannot be opened, pages of 64 and 36 give 99 re-encrypted, one
            // failure and success false, and the active key is left as it was.
            return secrets::encode_rotation_result(*result);
          }),
      engine_method<kStorageCall>(
          "secrets_migrate_to_hardware_key",
          "secrets_migrate_to_hardware_key($self, accessor)\n--\n\nv0.6.1 \xE2\x80\x94 Migrate the master key to the "
          "hardware-derived path. Answers\n`HardwareKeyUnavailable` where no hardware-backed secure storage exists.",
          params(str_arg("accessor")), [](Engine& e, std::string_view accessor) -> Result<std::string, SecretsError> {
            // Here, unlike in secrets_reencrypt_all, a single secret that cannot be opened is an
            // error, whose text lists the UUIDs. A returned ref therefore means that the flip to
            // the hardware key went through. The key's row is inserted and its bytes are
            // registered before the re-encryption, which looks up both.
            auto ref = engine::with_store<secrets::master_key::Store>(
                e.backend(), [&](auto& s) { return s.migrate_to_hardware_key(accessor); });
            if (!ref) return fail(std::move(ref.error()));
            return secrets::encode_master_key_ref(*ref);
          }),
      engine_method<kStorageCall>(
          "secrets_decapsulate",
          "secrets_decapsulate($self, action_type, action_params_json, ctx_json)\n--\n\nv0.6.1 \xE2\x80\x94 Not built yet: "
          "every call is refused, on both backends. It decodes its arguments (ValueError when\n`action_params_json` "
          "is no JSON text or `ctx_json` no `DecapsulationContext`), then raises `Permanent`\nwith an \"internal: "
          "...\" text; it substitutes nothing, returns nothing and writes nothing to the access log.\nBuilt, it "
          "will walk `action_params_json` and replace every `{SECRET:<uuid>:<description>}` placeholder\nwith the "
          "decrypted plaintext when the action type is in the secret's `auto_decapsulate_for_actions`\nwhitelist and "
          "`manual_access_only` is false.",
          params(str_arg("action_type"), str_arg("action_params_json"), str_arg("ctx_json")),
          [](Engine& e, std::string_view, std::string_view params_json,
             std::string_view ctx_json) -> Result<std::string, PyErrRecord> {
            // The parameters are checked before the context, so when both are malformed the error
            // names action_params.
            if (auto v = json::parse(params_json); !v) {
              return fail(value_error(fmt::fill("action_params decode: {}", v.error().message())));
            }
            if (auto c = json::decode<secrets::DecapsulationContext>(ctx_json); !c) {
              return fail(value_error(fmt::fill("DecapsulationContext decode: {}", context_decode_message(c.error()))));
            }
            return fail(secrets_error_to_pyerr(
                engine::with_store<secrets::master_key::Store>(
                    e.backend(), [](auto& s) { return s.decapsulate_refusal(); })));
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"secrets.master_key", "secrets encryption and master key", secrets_key_methods};

// The JSON its methods take and give, and what the reference says beside rotation and
// re-encryption (ffi/json_shapes.hpp).
namespace {
// A software master key's bytes live only in the process: after a restart its row is still the active
// key, so a rotation alone leaves the store unusable. Said beside both methods of the recovery.
constexpr std::string_view kRotateNote =
    "After a restart (a software master key's bytes live only in the process), every secret write fails "
    "with \"active master key \xE2\x80\xA6 has no in-memory bytes \xE2\x80\x94 restart cleared the in-process key store\" "
    "until all three steps have run: forget the secrets sealed under the lost key "
    "(`secrets_forget_secret`; they cannot be opened again), `secrets_rotate_master_key`, then "
    "`secrets_reencrypt_all` with the `MasterKeyRef` the rotation answered. The rotation alone only stages "
    "the new key: the old one stays active, and secret writes keep failing.";
// This wording depends on reencrypt_all: a row whose key ref has no bytes in the process is
// counted as a failure, and any failure skips the flip. A change to either rule has to be carried
// over here.
constexpr std::string_view kReencryptNote =
    "The last of the three steps after a restart (forget the secrets sealed under the lost key with "
    "`secrets_forget_secret`, `secrets_rotate_master_key`, then this call with the `MasterKeyRef` it "
    "answered): only this call makes "
    "the new key the active one, and until it has, every secret write fails with \"active master key \xE2\x80\xA6 "
    "has no in-memory bytes \xE2\x80\x94 restart cleared the in-process key store\". A secret still sealed under "
    "the lost key counts as a failure, and the active key is then not changed.";

// Methods and parameters are named by plain strings that the compiler does not tie to the table
// above, so a rename there has to be repeated here. The direct encrypt, decrypt and self-test
// methods have no entry, as they exchange plain text or a flag and not JSON.
void secrets_master_key_shapes(MethodShapes& s) {
  s.notes("secrets_rotate_master_key", kRotateNote).notes("secrets_reencrypt_all", kReencryptNote);
  // The ref that rotation returns has the same shape that re-encryption takes, so callers can pass
  // it on unchanged.
  s.returns<secrets::MasterKeyRef>("secrets_rotate_master_key")
      .takes<secrets::MasterKeyRef>("secrets_reencrypt_all", "new_master_key_ref_json")
      .returns<secrets::RotationResult>("secrets_reencrypt_all")
      .returns<secrets::MasterKeyRef>("secrets_migrate_to_hardware_key")
      .takes<json::Value>("secrets_decapsulate", "action_params_json")
      .takes<secrets::DecapsulationContext>("secrets_decapsulate", "ctx_json");
}
}  // namespace
const EngineShapeTables kShapes{"secrets.master_key", secrets_master_key_shapes};

}  // namespace quarn::ffi
