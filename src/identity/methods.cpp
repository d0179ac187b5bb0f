// Engine methods of the node's identity: the local identity aggregate, and the capsules through
// which sibling extension modules share this engine's services instead of opening their own.
#include <string>
#include <variant>

#include "ffi/capsules.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "identity/aggregate.hpp"

namespace quarn::ffi {
namespace {

constexpr const char* kNoLocalIdentity =
    "local_identity_aggregate: no local signing key configured (the signing role is mandatory \xE2\x80\x94 pass "
    "local_key_id + local_key_path to the Engine constructor)";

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
  auto* payload = static_cast<P*>(PyCapsule_GetPointer(capsule, name));
  if (!payload) {
    PyErr_Clear();
    return;
  }
  Release(payload);
}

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
  Py_BEGIN_ALLOW_THREADS capsules::release_backend_dispatch(p);
  Py_END_ALLOW_THREADS
}
void backend_dispatch_destructor(PyObject* c) {
  capsule_destructor_for<quarn_backend_dispatch, &release_backend_dispatch_unlocked>(c, QUARN_CAPSULE_OUTBOUND_QUEUE);
}
void blob_storage_destructor(PyObject* c) {
  capsule_destructor_for<quarn_backend_dispatch, &release_backend_dispatch_unlocked>(c, QUARN_CAPSULE_BLOB_STORAGE);
}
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
  PyErr_Fetch(&type, &value, &tb);
  std::string rendered = "unknown error";
  if (type) {
    rendered.clear();
    if (PyObject* qn = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type))) {
      std::string_view s;
      if (utf8_view(qn, s)) rendered.append(s);
      Py_DECREF(qn);
    }
    PyErr_Clear();
    if (value) {
      if (PyObject* str = PyObject_Str(value)) {
        std::string_view s;
        if (utf8_view(str, s)) rendered.append(": ").append(s);
        Py_DECREF(str);
      }
    }
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return PyErrRecord::make(PyExc::VornQueryError, std::string(method) + ": " + rendered);
}

template <class P>
Result<PyRef, PyErrRecord> wrap(const char* method, P* payload, const char* name, PyCapsule_Destructor destructor,
                                void (*release)(P*)) {
  PyObject* capsule = PyCapsule_New(payload, name, destructor);
  if (!capsule) {
    release(payload);
    return fail(capsule_failure(method));
  }
  return PyRef(capsule);
}

}  // namespace

std::span<const MethodDef> identity_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "local_identity_aggregate",
          "local_identity_aggregate($self, transport_x25519_b64=None, transport_ed25519_b64=None)\n--\n\n"
          "This node's federation identity as JSON: signing, transport and content-KEM keys with their fingerprint.",
          params(opt_str_arg("transport_x25519_b64"), opt_str_arg("transport_ed25519_b64")),
          [](engine::Engine& e, std::optional<std::string_view> x25519,
             std::optional<std::string_view> ed25519) -> Result<std::string, PyErrRecord> {
            std::shared_ptr<const signing::LocalSigner> signer = e.local_signer();
            if (!signer) return fail(PyErrRecord::make(PyExc::ValueError, kNoLocalIdentity));
            // A malformed transport key is the caller's mistake: refused before anything is created.
            if (auto ok = identity::check_transport_keys(x25519, ed25519); !ok) {
              return fail(PyErrRecord::make(PyExc::ValueError, std::move(ok.error().message)));
            }
            auto built = identity::build_local_identity_aggregate(signer, e.backend(), x25519, ed25519);
            if (!built) return fail(aggregate_error_to_pyerr(std::move(built.error())));
            return identity::to_json(*built);
          }),
      engine_method<kUnguardedCall>(
          "federation_directory_capsule",
          "federation_directory_capsule($self)\n--\n\nThe engine's federation directory for sibling modules.", params(),
          [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            return wrap("federation_directory_capsule", capsules::make_federation_directory(e),
                        QUARN_CAPSULE_FEDERATION_DIRECTORY, &federation_directory_destructor,
                        &capsules::release_federation_directory);
          }),
      engine_method<kUnguardedCall>(
          "outbound_queue_capsule", "outbound_queue_capsule($self)\n--\n\nThe engine's outbound queue for sibling modules.",
          params(), [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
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
            auto* payload = capsules::make_local_signer(e);
            if (!payload) return fail(PyErrRecord::make(PyExc::ValueError, "local_signer_unavailable"));
            return wrap("local_signer_capsule", payload, QUARN_CAPSULE_LOCAL_SIGNER, &local_signer_destructor,
                        &capsules::release_local_signer);
          }),
      engine_method<kUnguardedCall>(
          "trust_scoring_capsule", "trust_scoring_capsule($self)\n--\n\nThe engine's trust scorer for sibling modules.",
          params(), [](engine::Engine& e) -> Result<PyRef, PyErrRecord> {
            auto* payload = capsules::make_trust_scoring(e);
            if (!payload) return fail(PyErrRecord::make(PyExc::ValueError, "trust_scoring_unavailable"));
            return wrap("trust_scoring_capsule", payload, QUARN_CAPSULE_TRUST_SCORING, &trust_scoring_destructor,
                        &capsules::release_trust_scoring);
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"identity", "engine lifecycle, registries and capsules", identity_methods};

}  // namespace quarn::ffi
