// The payload records of the capsules that sibling extension modules receive from an Engine
// (layouts in include/quarn_dizoziz/capsules.h). Building and releasing them needs no interpreter;
// the Engine methods that wrap them in capsules live with the identity methods.
//
// Each payload owns counted references taken when it is made, so what it designates outlives the
// engine's close, reset_engine and the last Engine handle for as long as the capsule lives.
#pragma once

#include <memory>

#include "engine/engine.hpp"
#include "quarn_dizoziz/capsules.h"

namespace quarn::engine {
class TaskRunner;
}

namespace quarn::ffi::capsules {

// The operation tables handed out in interface references.
const quarn_hardware_signer_ops* hardware_signer_ops();
const quarn_pqc_signer_ops* pqc_signer_ops();
// The one executor table of the module.
const quarn_async_executor_vtable* executor_vtable();

// Each make_* allocates its payload with malloc and takes its counts; the matching release_*
// gives them back and frees it. None of them touches Python.
quarn_keyring_signer_handle* make_keyring_signer(const engine::Engine& e);
void release_keyring_signer(quarn_keyring_signer_handle* p);

// nullptr when the engine has no local identity.
quarn_local_signer_ref* make_local_signer(const engine::Engine& e);
void release_local_signer(quarn_local_signer_ref* p);

// The engine's backend by kind, with one count on it (the outbound-queue and blob-storage capsules).
quarn_backend_dispatch* make_backend_dispatch(const engine::Engine& e);
void release_backend_dispatch(quarn_backend_dispatch* p);

// The engine's one federation directory, with one count on it, and the operation table of the
// engine's backend kind (every slot callable from C; directory_capsule.cpp).
quarn_interface_ref* make_federation_directory(const engine::Engine& e);
void release_federation_directory(quarn_interface_ref* p);
const quarn_federation_directory_ops* federation_directory_ops(engine::BackendKind kind);

// The scorer of the admission gate installed on the engine's backend, with one count on it; nullptr
// when no gate is installed.
quarn_interface_ref* make_trust_scoring(const engine::Engine& e);
void release_trust_scoring(quarn_interface_ref* p);
const quarn_trust_scoring_ops* trust_scoring_ops();

quarn_runtime_handle* make_runtime_handle(const engine::Engine& e);
void release_runtime_handle(quarn_runtime_handle* p);

// Takes one count on the engine's runtime for the capsule.
quarn_executor_holder* make_executor(const engine::Engine& e);
// Gives the capsule's count back through the table's drop; the last count shuts the runtime down.
void release_executor(quarn_executor_holder* p);

// What a counted reference of these payloads designates (for the module's own tests).
template <class T>
const std::shared_ptr<T>& deref(quarn_ref r) {
  return *static_cast<const std::shared_ptr<T>*>(r);
}

}  // namespace quarn::ffi::capsules
