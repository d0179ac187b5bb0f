// Engine methods of the node's identity: the local identity aggregate, and the capsules through
// which sibling extension modules share this engine's services instead of opening their own.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "ffi/capsules.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "identity/aggregate.hpp"
#include "json/base64_bytes.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"

namespace quarn::ffi {
namespace {

// The three escaped bytes are the UTF-8 form of an em dash, spelled out so that the text does not
// depend on the source file's encoding.
constexpr const char* kNoLocalIdentity =
    "local_identity_aggregate: no local signing key configured (the signing role is mandatory \xE2\x80\x94 pass "
    "local_key_id + local_key_path to the Engine constructor)";

// Each alternative goes to the mapping for its own error family. The last branch takes whatever is
// not named above it, today BlobError alone, so a new alternative in AggregateError needs its own
// branch here unless it is to be treated as a blob error.
PyErrRecord aggregate_error_to_pyerr(identity::AggregateError e) {
  return std::visit(
      [](auto&& err) -> PyErrRecord {
        using T = std::decay_t<decltype(err)>;
        if constexpr (std::is_same_v<T, identity::AggregateArgumentError>) {
          return PyErrRecord::make(PyExc::ValueError, std::move(err.message));
        } else if constexpr (std::is_same_v<T, errors::LocalSignerError>) {
          return local_signer_error_to_pyerr(std::move(err));
        } else {
          return blob_error_to_pyerr(std::move(err));
        }
      },
      std::move(e));
}

// ---- capsules -------------------------------------------------------------------------------------

template <class P, void (*Release)(P*)>
void capsule_destructor_for(PyObject* capsule, const char* name) {
  // PyCapsule_GetPointer compares the name as well as fetching the pointer, so the name given here
  // must be the one the capsule was created with.
  auto* payload = static_cast<P*>(PyCapsule_GetPointer(capsule, name));
  if (!payload) {
    // The failed lookup has set an exception, which a destructor has no way to report. It is
    // cleared so that it does not surface in unrelated code, and nothing is released because no
    // payload was obtained.
    PyErr_Clear();
    return;
  }
  Release(payload);
}

// The interpreter calls a capsule destructor with the capsule alone, so each kind has a small
// function that supplies its payload type, release function and name.
void keyring_signer_destructor(PyObject* c) {
  capsule_destructor_for<quarn_keyring_signer_handle, &capsules::release_keyring_signer>(c,
                                                                                          QUARN_CAPSULE_KEYRING_SIGNER);
}
void local_signer_destructor(PyObject* c) {
  capsule_destructor_for<quarn_local_signer_ref, &capsules::release_local_signer>(c, QUARN_CAPSULE_LOCAL_SIGNER);
}
// The last hold of a closed engine's backend closes its database, which waits for the connection
// (and the checkpoint thread): never with the interpreter lock held.
void release_backend_dispatch_unlocked(quarn_backend_dispatch* p) {
  // The two macros open and close one block, and no Python call may be made between them because
  // the thread does not hold the interpreter lock there.
  Py_BEGIN_ALLOW_THREADS capsules::release_backend_dispatch(p);
  Py_END_ALLOW_THREADS
}
// This and the blob storage destructor free the same payload type in the same way but look it up
// under different names. Exchanging them would make the lookup fail and leave the payload
// unreleased.
void backend_dispatch_destructor(PyObject* c) {
  capsule_destructor_for<quarn_backend_dispatch, &release_backend_dispatch_unlocked>(c, QUARN_CAPSULE_OUTBOUND_QUEUE);
}
void blob_storage_destructor(PyObject* c) {
  capsule_destructor_for<quarn_backend_dispatch, &release_backend_dispatch_unlocked>(c, QUARN_CAPSULE_BLOB_STORAGE);
}
// Dropping the lock happens inside the release step, after capsule_destructor_for has fetched the
// pointer, since PyCapsule_GetPointer itself needs the lock.
void release_federation_directory_unlocked(quarn_interface_ref* p) {
  Py_BEGIN_ALLOW_THREADS capsules::release_federation_directory(p);
  Py_END_ALLOW_THREADS
}
void federation_directory_destructor(PyObject* c) {
  capsule_destructor_for<quarn_interface_ref, &release_federation_directory_unlocked>(
      c, QUARN_CAPSULE_FEDERATION_DIRECTORY);
}
void trust_scoring_destructor(PyObject* c) {
  capsule_destructor_for<quarn_interface_ref, &capsules::release_trust_scoring>(c, QUARN_CAPSULE_TRUST_SCORING);
}
void runtime_handle_destructor(PyObject* c) {
  capsule_destructor_for<quarn_runtime_handle, &capsules::release_runtime_handle>(c, QUARN_CAPSULE_RUNTIME_HANDLE);
}
// The steps are those of capsule_destructor_for written out: the lookup and the clearing run with
// the interpreter lock held, and only the release runs without it.
void executor_destructor(PyObject* c) {
  auto* holder = static_cast<quarn_executor_holder*>(PyCapsule_GetPointer(c, QUARN_CAPSULE_EXECUTOR));
  if (!holder) {
    PyErr_Clear();
    return;
  }
  // The last count shuts the runtime down and joins its workers, which may be waiting for the
  // interpreter lock.
  Py_BEGIN_ALLOW_THREADS capsules::release_executor(holder);
  Py_END_ALLOW_THREADS
}

// "<method>: <qualified type name>: <text>" for the exception the interpreter raised.
PyErrRecord capsule_failure(const char* method) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the pending exception and hands over its three references, which are dropped
  // at the end. If nothing was pending, type stays null and the text remains "unknown error".
  PyErr_Fetch(&type, &value, &tb);
  std::string rendered = "unknown error";
  if (type) {
    rendered.clear();
    if (PyObject* qn = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type))) {
      std::string_view s;
      if (utf8_view(qn, s)) rendered.append(s);
      Py_DECREF(qn);
    }
    // A failed name lookup or UTF-8 conversion may have raised an exception of its own;
    // PyObject_Str must not be entered with one pending. The message then simply lacks that part.
    PyErr_Clear();
    if (value) {
      if (PyObject* str = PyObject_Str(value)) {
        std::string_view s;
        if (utf8_view(str, s)) rendered.append(": ").append(s);
        Py_DECREF(str);
      }
    }
    // The same holds for a failed str() or conversion. The caller gets a PyErrRecord, so no
    // interpreter exception may be left set beside it.
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  // Refusing a null pointer, for example, PyCapsule_New raises ValueError, and for
  // executor_capsule the text reads "executor_capsule: ValueError: " followed by the interpreter's
  // own message.
  return PyErrRecord::make(PyExc::VornQueryError, std::string(method) + ": " + rendered);
}

// Takes over the payload. On success the capsule owns it and the destructor frees it; on failure
// the destructor will never run, so release is called here. The two arguments must therefore free
// the same payload type, and the destructor must look it up under the same name.
template <class P>
Result<PyRef, PyErrRecord> wrap(const char* method, P* payload, const char* name, PyCapsule_Destructor destructor,
                                void (*release)(P*)) {
  // The capsule keeps the name pointer without copying the text, so the string must outlive the
  // capsule.
  PyObject* capsule = PyCapsule_New(payload, name, destructor);
  if (!capsule) {
    release(payload);
    return fail(capsule_failure(method));
  }
  return PyRef(capsule);
}

}  // namespace

// The table is a function-local static, built on the first call, because the returned span only
// points into it. Each doc text starts with the signature and a "--" line, the form from which
// CPython takes a built-in's text signature. The JSON method is declared as a storage call, since
// it may read and write the database; the capsule methods are unguarded calls.
std::span<const MethodDef> identity_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "local_identity_aggregate",
          "local_identity_aggregate($self, transport_x25519_b64=None, transport_ed25519_b64=None)\n--\n\n"
          "This node's federation identity as JSON: signing, transport and content-KEM keys with their fingerprint.",
          params(opt_str_arg("transport_x25519_b64"), opt_str_arg("transport_ed25519_b64")),
          [](engine::Engine& e, std::optional<std::string_view> x25519,
             std::optional<std::string_view> ed25519) -> Result<std::string, PyErrRecord> {
            // The shared pointer keeps the signer alive for the whole build. Its absence is tested
            // first, so a node without a signing key gets that message even if the transport keys
            // are malformed too.
            std::shared_ptr<const signing::LocalSigner> signer = e.local_signer();
            if (!signer) return fail(PyErrRecord::make(PyExc::ValueError, kNoLocalIdentity));
            // A malformed transport key is the caller's mistake: refused before anything is created.
            if (auto ok = identity::check_transport_keys(x25519, ed25519); !ok) {
              return fail(PyErrRecord::make(PyExc::ValueError, std::move(ok.error().message)));
            }
            // From here on the content keys may be minted and stored, and a later refusal, such as
            // a transport X25519 key equal to the content one, does not undo that.
            auto built = identity::build_local_identity_aggregate(signer, e.backend(), x25519, ed25519);
            if (!built) return fail(aggregate_error_to_pyerr(std::move(built.error())));
            return identity::to_json(*built);
          }),
      engine_method<kUnguardedCall>(
          "federation_directory_capsule",
          "federation_directory_capsule($self)\n--\n\nThe engine's federation directory for sibling modules.", params(),
          [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            // Two ways to free the payload are passed: the destructor for a capsule that was made,
            // and the plain release function for one that could not be.
            return wrap("federation_directory_capsule", capsules::make_federation_directory(e),
                        QUARN_CAPSULE_FEDERATION_DIRECTORY, &federation_directory_destructor,
                        &capsules::release_federation_directory);
          }),
      engine_method<kUnguardedCall>(
          "outbound_queue_capsule", "outbound_queue_capsule($self)\n--\n\nThe engine's outbound queue for sibling modules.",
          params(), [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            // The payload is built by the same call as for blob_storage_capsule; the capsule name
            // is what tells the receiving module which service it was given.
            return wrap("outbound_queue_capsule", capsules::make_backend_dispatch(e), QUARN_CAPSULE_OUTBOUND_QUEUE,
                        &backend_dispatch_destructor, &capsules::release_backend_dispatch);
          }),
      engine_method<kUnguardedCall>(
          "keyring_signer_capsule",
          "keyring_signer_capsule($self)\n--\n\n"
          "The key-store signer, its key id and the local ML-DSA-65 signer, for sibling modules.",
          params(), [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            return wrap("keyring_signer_capsule", capsules::make_keyring_signer(e), QUARN_CAPSULE_KEYRING_SIGNER,
                        &keyring_signer_destructor, &capsules::release_keyring_signer);
          }),
      engine_method<kUnguardedCall>(
          "runtime_handle_capsule",
          "runtime_handle_capsule($self)\n--\n\nA handle of the engine's task runtime for sibling modules.", params(),
          [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            return wrap("runtime_handle_capsule", capsules::make_runtime_handle(e), QUARN_CAPSULE_RUNTIME_HANDLE,
                        &runtime_handle_destructor, &capsules::release_runtime_handle);
          }),
      engine_method<kUnguardedCall>(
          "executor_capsule",
          "executor_capsule($self)\n--\n\nAn executor that runs sibling modules' tasks on the engine's runtime.",
          params(), [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            // The plain release function is used only if no capsule could be made; a finished
            // capsule goes through executor_destructor, which drops the interpreter lock first.
            return wrap("executor_capsule", capsules::make_executor(e), QUARN_CAPSULE_EXECUTOR, &executor_destructor,
                        &capsules::release_executor);
          }),
      engine_method<kUnguardedCall>(
          "blob_storage_capsule", "blob_storage_capsule($self)\n--\n\nThe engine's blob storage for sibling modules.",
          params(), [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            return wrap("blob_storage_capsule", capsules::make_backend_dispatch(e), QUARN_CAPSULE_BLOB_STORAGE,
                        &blob_storage_destructor, &capsules::release_backend_dispatch);
          }),
      engine_method<kUnguardedCall>(
          "local_signer_capsule", "local_signer_capsule($self)\n--\n\nThe engine's local identity for sibling modules.",
          params(), [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            // A null payload is caught before wrap, where PyCapsule_New would refuse it and the
            // caller would see a VornQueryError about the capsule instead of this ValueError.
            auto* payload = capsules::make_local_signer(e);
            if (!payload) return fail(PyErrRecord::make(PyExc::ValueError, "local_signer_unavailable"));
            return wrap("local_signer_capsule", payload, QUARN_CAPSULE_LOCAL_SIGNER, &local_signer_destructor,
                        &capsules::release_local_signer);
          }),
      engine_method<kUnguardedCall>(
          "trust_scoring_capsule", "trust_scoring_capsule($self)\n--\n\nThe engine's trust scorer for sibling modules.",
          params(), [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            // Null means there is no scorer to share; as with the local signer, it is answered
            // here with a fixed ValueError text and never reaches wrap.
            auto* payload = capsules::make_trust_scoring(e);
            if (!payload) return fail(PyErrRecord::make(PyExc::ValueError, "trust_scoring_unavailable"));
            return wrap("trust_scoring_capsule", payload, QUARN_CAPSULE_TRUST_SCORING, &trust_scoring_destructor,
                        &capsules::release_trust_scoring);
          }),
  };
  return k;
}

// The function is passed, not a finished span, so the table can be built when it is first asked
// for and not while globals are being initialised.
const EngineMethodTables kRegistered{"identity", "engine lifecycle, registries and capsules", identity_methods};

}  // namespace quarn::ffi

// The identity snapshot as identity::to_json writes it, declared only to describe it (WrittenOnly):
// every member always present, an absent key as null, did_key always null.
namespace quarn::identity::shapes {
// An empty marker type: it carries no value and exists so that did_key can have its own wording in
// the description.
struct AlwaysNull {};
// The shape repeats the JSON keys, not the C++ record, and nothing ties it to to_json at compile
// time, so a key added, renamed or reordered there has to be changed here by hand. Base64Bytes
// replaces the plain strings so that the keys are described as encoded bytes.
struct Aggregate {
  std::uint32_t aggregate_version = 1;
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  json::Base64Bytes ed25519_pubkey_b64;
  std::optional<json::Base64Bytes> ml_dsa_65_pubkey_b64;
  // The JSON key differs from the record's member: transport_x25519_b64 appears under this name,
  // and transport_ed25519_b64 under the next.
  std::optional<json::Base64Bytes> reticulum_x25519_pubkey_b64;
  std::optional<json::Base64Bytes> reticulum_ed25519_pubkey_b64;
  json::Base64Bytes content_x25519_pubkey_b64;
  json::Base64Bytes content_ml_kem_768_pubkey_b64;
  std::optional<AlwaysNull> did_key;
  std::string identity_hash;
  std::int64_t evaluated_at_unix_ms = 0;
};
}  // namespace quarn::identity::shapes

template <>
struct quarn::json::TypeWording<quarn::identity::shapes::AlwaysNull> {
  // The wording is complete in itself, so the shape set is left unused.
  static std::string text(ShapeSet&) { return "null (always)"; }
};
template <>
struct quarn::json::Describe<quarn::identity::shapes::Aggregate> {
  using T = quarn::identity::shapes::Aggregate;
  // Given to the five optional members and to no others: their absence is written as an explicit
  // null, so a reader finds the key in every snapshot.
  static constexpr unsigned w = json::kWriteNull;
  // The description carries the record's name, LocalIdentityAggregate, and not the shape's own.
  // The fields stand in the order in which the JSON has them.
  static constexpr auto def = json::record<T>(
      "LocalIdentityAggregate", json::field("aggregate_version", &T::aggregate_version),
      json::field("key_id", &T::key_id), json::field("pqc_key_id", &T::pqc_key_id, w),
      json::field("ed25519_pubkey_b64", &T::ed25519_pubkey_b64),
      json::field("ml_dsa_65_pubkey_b64", &T::ml_dsa_65_pubkey_b64, w),
      json::field("reticulum_x25519_pubkey_b64", &T::reticulum_x25519_pubkey_b64, w),
      json::field("reticulum_ed25519_pubkey_b64", &T::reticulum_ed25519_pubkey_b64, w),
      json::field("content_x25519_pubkey_b64", &T::content_x25519_pubkey_b64),
      json::field("content_ml_kem_768_pubkey_b64", &T::content_ml_kem_768_pubkey_b64),
      json::field("did_key", &T::did_key, w), json::field("identity_hash", &T::identity_hash),
      json::field("evaluated_at_unix_ms", &T::evaluated_at_unix_ms));
};
template <>
struct quarn::json::WrittenOnly<quarn::identity::shapes::Aggregate> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method name given here must match the one in identity_methods, since the text is all that
// links the shape to the method. The note describes the values, which the field types cannot
// express.
void identity_shapes(MethodShapes& s) {
  s.returns<identity::shapes::Aggregate>("local_identity_aggregate")
      .note<identity::shapes::Aggregate>(
          "`key_id`, `pqc_key_id` and the two signing keys are the engine's local identity (the ML-DSA-65 key "
          "and its key id null without one); `reticulum_x25519_pubkey_b64` and `reticulum_ed25519_pubkey_b64` "
          "the transport keys the caller passed, exactly as given (null when none were); the two content keys "
          "the key pair the engine mints once and keeps. `identity_hash` is 64 lower-case hex digits of SHA-256 "
          "over the six public keys, `evaluated_at_unix_ms` the time of the snapshot in milliseconds since the "
          "Unix epoch.");

}
}  // namespace
// Uses the same "identity" group name as the method table above.
const EngineShapeTables kShapes{"identity", identity_shapes};

}  // namespace quarn::ffi
