// Engine methods of key wrapping, key exchange, the locale Merkle tree and skill-import manifests.
// They compute without storage, so they skip the usability guard: they work on a closed engine
// and in a forked child.
#include "ffi/engine_object.hpp"
#include "ffi/json_shapes.hpp"
#include "json/base64_bytes.hpp"
#include "json/describe.hpp"
#include "keywrap/handshake.hpp"
#include "keywrap/keywrap.hpp"
#include "keywrap/locale_tree.hpp"
#include "keywrap/skill_manifest.hpp"

namespace quarn::keywrap {

// A secret text becomes a Python str; our copy is wiped when the value goes away.
PyObject* to_py(const SecretString& v) { return ffi::to_py(std::string_view(v.text)); }
// The argument carries only a type. Since SecretString is its template argument,
// argument-dependent lookup finds this overload in quarn::keywrap, so it has to stay in that
// namespace. The answer must agree with to_py above, which hands Python a str.
std::string py_annotation(std::type_identity<SecretString>) { return "str"; }

}  // namespace quarn::keywrap

namespace quarn::ffi {

// Turns the error half of a KwResult into a Python exception for the methods below. A verification
// that ends in false is a value, not an error, and does not pass through here.
template <>
struct PyErrMapper<keywrap::KeyWrapError> {
  static PyErrRecord map(keywrap::KeyWrapError&& e) {
    // caller_fault picks the exception type. A failed key generation, for instance, is built with
    // false in wrap_v1.cpp and becomes a RuntimeError, while input the caller got wrong becomes a
    // ValueError.
    return PyErrRecord::make(e.caller_fault ? PyExc::ValueError : PyExc::RuntimeError, std::move(e.message));
  }
};

// Each entry joins a Python name, its doc string, its parameters and a lambda that forwards to the
// keywrap function. The engine argument is left unnamed because the work depends on the texts
// alone. To add a method, add an entry here and, if it takes or returns JSON, its shape in
// keywrap_shapes.
std::span<const MethodDef> keywrap_methods() {
  using namespace keywrap;
  using SV = std::string_view;
  // Static, because the returned span points into this array and would dangle if it were an
  // ordinary local. In each doc string the part before the "--" line is the signature CPython
  // shows for the method, so its parameter names must be kept equal to those in params. The
  // lambda's arguments follow the order of params; all are string views, so swapping two of them
  // would still compile.
  static const MethodDef k[] = {
      engine_method<kUnguardedCall>(
          "wrap_dek_for_recipient_b64",
          "wrap_dek_for_recipient_b64($self, dek_b64, recipient_x25519_b64)\n--\n\n"
          "Wrap a 32-byte DEK to a recipient's X25519 key (v1, 80 bytes), as Base64.",
          params(str_arg("dek_b64"), str_arg("recipient_x25519_b64")),
          [](engine::Engine&, SV dek, SV pk) { return wrap_dek_for_recipient_b64(dek, pk); }),
      engine_method<kUnguardedCall>(
          "unwrap_dek_b64",
          "unwrap_dek_b64($self, wrapped_b64, x25519_secret_b64)\n--\n\n"
          "The Base64 DEK inside a v1 wrap.",
          params(str_arg("wrapped_b64"), str_arg("x25519_secret_b64")),
          [](engine::Engine&, SV wrapped, SV sk) { return unwrap_dek_b64(wrapped, sk); }),
      engine_method<kUnguardedCall>(
          "wrap_dek_for_recipient_v2_b64",
          "wrap_dek_for_recipient_v2_b64($self, dek_b64, recipient_x25519_b64, recipient_ml_kem_768_b64)\n--\n\n"
          "Wrap a 32-byte DEK to a recipient's X25519 and ML-KEM-768 keys (v2, 1168 bytes), as Base64.",
          params(str_arg("dek_b64"), str_arg("recipient_x25519_b64"), str_arg("recipient_ml_kem_768_b64")),
          [](engine::Engine&, SV dek, SV pk, SV ek) { return wrap_dek_for_recipient_v2_b64(dek, pk, ek); }),
      engine_method<kUnguardedCall>(
          "unwrap_dek_v2_b64",
          "unwrap_dek_v2_b64($self, wrapped_b64, x25519_secret_b64, ml_kem_768_seed_b64)\n--\n\n"
          "The Base64 DEK inside a v2 wrap.",
          params(str_arg("wrapped_b64"), str_arg("x25519_secret_b64"), str_arg("ml_kem_768_seed_b64")),
          [](engine::Engine&, SV wrapped, SV sk, SV seed) { return unwrap_dek_v2_b64(wrapped, sk, seed); }),
      engine_method<kUnguardedCall>(
          "initiate_hybrid_kex_b64",
          "initiate_hybrid_kex_b64($self, peer_x25519_b64, peer_ml_kem_768_b64)\n--\n\n"
          "One-pass hybrid key exchange to a peer's keys: JSON with the message and the shared secret.",
          params(str_arg("peer_x25519_b64"), str_arg("peer_ml_kem_768_b64")),
          [](engine::Engine&, SV pk, SV ek) { return initiate_hybrid_kex_b64(pk, ek); }),
      engine_method<kUnguardedCall>(
          "respond_hybrid_kex_b64",
          "respond_hybrid_kex_b64($self, message_json, x25519_secret_b64, ml_kem_768_seed_b64)\n--\n\n"
          "The shared secret of a hybrid handshake message, as Base64.",
          params(str_arg("message_json"), str_arg("x25519_secret_b64"), str_arg("ml_kem_768_seed_b64")),
          [](engine::Engine&, SV msg, SV sk, SV seed) { return respond_hybrid_kex_b64(msg, sk, seed); }),
      engine_method<kUnguardedCall>(
          "initiate_classical_kex_b64",
          "initiate_classical_kex_b64($self, peer_x25519_b64)\n--\n\n"
          "One-pass X25519 key exchange to a peer's key: JSON with the message and the shared secret.",
          params(str_arg("peer_x25519_b64")), [](engine::Engine&, SV pk) { return initiate_classical_kex_b64(pk); }),
      engine_method<kUnguardedCall>(
          "respond_classical_kex_b64",
          "respond_classical_kex_b64($self, message_json, x25519_secret_b64)\n--\n\n"
          "The shared secret of a classical handshake message, as Base64.",
          params(str_arg("message_json"), str_arg("x25519_secret_b64")),
          [](engine::Engine&, SV msg, SV sk) { return respond_classical_kex_b64(msg, sk); }),
      engine_method<kUnguardedCall>(
          "locale_leaf_hash_hex",
          "locale_leaf_hash_hex($self, leaf_json)\n--\n\nThe Merkle leaf hash of a LocaleLeaf, as hex.",
          params(str_arg("leaf_json")), [](engine::Engine&, SV leaf) { return locale_leaf_hash_hex(leaf); }),
      engine_method<kUnguardedCall>(
          "locale_merkle_root_hex",
          "locale_merkle_root_hex($self, leaves_json)\n--\n\nThe Merkle root of a non-empty array of LocaleLeaf, as hex.",
          params(str_arg("leaves_json")), [](engine::Engine&, SV leaves) { return locale_merkle_root_hex(leaves); }),
      engine_method<kUnguardedCall>(
          "verify_locale_inclusion_json",
          "verify_locale_inclusion_json($self, proof_json, trusted_root_hex)\n--\n\n"
          "True when a LocaleInclusionProof leads to its root and that root is the trusted one.",
          params(str_arg("proof_json"), str_arg("trusted_root_hex")),
          [](engine::Engine&, SV proof, SV root) { return verify_locale_inclusion_json(proof, root); }),
      engine_method<kUnguardedCall>(
          "verify_skill_import_manifest_b64",
          "verify_skill_import_manifest_b64($self, manifest_b64, ed25519_pubkey_b64, ml_dsa_65_pubkey_b64)\n--\n\n"
          "True when a SkillImportManifest's hybrid signature by its publisher verifies in full.",
          params(str_arg("manifest_b64"), str_arg("ed25519_pubkey_b64"), str_arg("ml_dsa_65_pubkey_b64")),
          [](engine::Engine&, SV m, SV ed, SV ml) { return verify_skill_import_manifest_b64(m, ed, ml); }),
  };
  // The span takes its length from the array, so a new entry needs no count changed.
  return k;
}

// Hands over the function rather than a finished table. Nothing else here refers to this object by
// name; it exists for what its construction does with the group name, the description and the
// function.
const EngineMethodTables kRegistered{"keywrap", "keyring, key exchange and key wrapping", keywrap_methods};

}  // namespace quarn::ffi

// What the initiating side of a handshake gets, as initiation_json writes it: the message for the
// peer and the secret both sides then hold. Declared only to describe it (WrittenOnly).
namespace quarn::keywrap::shapes {
// The message has the same type that keywrap_shapes gives for message_json of
// respond_hybrid_kex_b64, so one side's output and the other side's input share a description.
struct HybridInitiation {
  HybridHandshakeMsgB64 message;
  // Stays with the initiator; only the message goes to the peer.
  json::Base64Bytes shared_secret_b64;
};
// Same outer form as HybridInitiation with the classical message inside. Two structs keep the
// reference of each method tied to its own message type.
struct ClassicalInitiation {
  ClassicalHandshakeMsgB64 message;
  json::Base64Bytes shared_secret_b64;
};
}  // namespace quarn::keywrap::shapes

// This and the specialisations after it must stand before keywrap_shapes, which uses the types:
// C++ does not allow a template to be specialised after a use has already instantiated it.
template <>
struct quarn::json::Describe<quarn::keywrap::shapes::HybridInitiation> {
  using T = quarn::keywrap::shapes::HybridInitiation;
  // The published name is HybridKexInitiation, not the struct's own. The member names have to
  // match what initiation_json writes; the compiler cannot check this, because the struct serves
  // only as a description.
  static constexpr auto def = json::record<T>("HybridKexInitiation", json::field("message", &T::message),
                                              json::field("shared_secret_b64", &T::shared_secret_b64));
};
template <>
struct quarn::json::Describe<quarn::keywrap::shapes::ClassicalInitiation> {
  using T = quarn::keywrap::shapes::ClassicalInitiation;
  // Published as ClassicalKexInitiation, with the same two member names as the hybrid form, so a
  // Python caller can read either result in the same way.
  static constexpr auto def = json::record<T>("ClassicalKexInitiation", json::field("message", &T::message),
                                              json::field("shared_secret_b64", &T::shared_secret_b64));
};
// A compile-time mark made by deriving from true_type. It suits a type that goes out to the caller
// and is not read back, which is also why its record sets no rule on unknown members.
template <>
struct quarn::json::WrittenOnly<quarn::keywrap::shapes::HybridInitiation> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::keywrap::shapes::ClassicalInitiation> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Methods and parameters are named here by text, so renaming one in keywrap_methods means renaming
// it here as well. The DEK wraps and unwraps have no entry, since they take and return plain
// Base64 rather than JSON.
void keywrap_shapes(MethodShapes& s) {
  s.takes<keywrap::LocaleLeaf>("locale_leaf_hash_hex", "leaf_json")
      .takes<std::vector<keywrap::LocaleLeaf>>("locale_merkle_root_hex", "leaves_json")
      .takes<keywrap::LocaleInclusionProof>("verify_locale_inclusion_json", "proof_json")
      .takes<keywrap::HybridHandshakeMsgB64>("respond_hybrid_kex_b64", "message_json")
      .takes<keywrap::ClassicalHandshakeMsgB64>("respond_classical_kex_b64", "message_json")
      .returns<keywrap::shapes::HybridInitiation>("initiate_hybrid_kex_b64")
      .note<keywrap::shapes::HybridInitiation>(
          "`message` is for the peer, whose respond_hybrid_kex_b64 derives from it the secret given here as "
          "`shared_secret_b64` (32 bytes).")
      .returns<keywrap::shapes::ClassicalInitiation>("initiate_classical_kex_b64")
      .note<keywrap::shapes::ClassicalInitiation>(
          "`message` is for the peer, whose respond_classical_kex_b64 derives from it the secret given here as "
          "`shared_secret_b64` (32 bytes).")
      // The manifest arrives as Base64 of its JSON text, so it is published without a parameter.
      .add<keywrap::SkillImportManifest>();
}
}  // namespace
// Uses the same group name, "keywrap", as kRegistered, and likewise passes the function instead of
// its result.
const EngineShapeTables kShapes{"keywrap", keywrap_shapes};

}  // namespace quarn::ffi
