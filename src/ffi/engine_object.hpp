// The Python `Engine` object and the traits the frame uses to call its methods.
#pragma once

#include <optional>
#include <span>

#include "engine/engine.hpp"
#include "ffi/frame.hpp"

namespace quarn::ffi {

struct PyEngineObject {
  PyObject_HEAD
  engine::Engine* handle;  // owned; never null once constructed
};

// The usability guard: the closed flag first, then the creating process.
std::optional<PyErrRecord> ensure_usable(const engine::Engine& e);

struct EngineTraits {
  using Self = engine::Engine;
  static constexpr const char* class_name = "Engine";
  static Self& get(PyObject* self) { return *reinterpret_cast<PyEngineObject*>(self)->handle; }
  static std::optional<PyErrRecord> ensure_usable(Self& e) { return ffi::ensure_usable(e); }
};

template <unsigned Flags, class F, class... C>
MethodDef engine_method(const char* name, const char* doc, Params<C...> ps, F f) {
  return make_method<EngineTraits, Flags>(name, doc, std::move(ps), f);
}
template <unsigned Flags, class F>
GetterDef engine_getter(const char* name, const char* doc, F f) {
  return make_getter<EngineTraits, Flags>(name, doc, f);
}

// The Engine type object (process-wide, created on first need); borrowed.
PyObject* engine_type();
// A new Python Engine object holding `handle`.
PyRef new_engine_object(engine::Engine handle);

// Method tables of each subsystem, gathered by the Engine type.
std::span<const MethodDef> lifecycle_methods();
std::span<const GetterDef> lifecycle_getters();
std::span<const MethodDef> verify_methods();
std::span<const MethodDef> signing_methods();
std::span<const MethodDef> identity_methods();
std::span<const MethodDef> directory_methods();
std::span<const MethodDef> lookup_methods();
std::span<const MethodDef> ingest_methods();
std::span<const MethodDef> trace_read_methods();
std::span<const MethodDef> merkle_methods();
std::span<const MethodDef> trust_grant_methods();
std::span<const MethodDef> key_trust_methods();
std::span<const MethodDef> attestation_methods();
std::span<const MethodDef> audit_append_methods();
std::span<const MethodDef> audit_chain_methods();
std::span<const MethodDef> trust_emission_methods();
std::span<const MethodDef> revocation_methods();
std::span<const MethodDef> delegation_methods();
std::span<const MethodDef> outbound_methods();
std::span<const MethodDef> blob_methods();
std::span<const MethodDef> secrets_storage_methods();
std::span<const MethodDef> secrets_key_methods();
std::span<const MethodDef> task_methods();
std::span<const MethodDef> thought_methods();
std::span<const MethodDef> stream_methods();
std::span<const MethodDef> fountain_methods();
std::span<const MethodDef> graph_methods();
std::span<const MethodDef> secrets_detection_methods();
std::span<const MethodDef> keywrap_methods();
std::span<const MethodDef> node_methods();
std::span<const MethodDef> organization_methods();
std::span<const MethodDef> peer_methods();
std::span<const MethodDef> replication_methods();
std::span<const MethodDef> group_methods();
std::span<const MethodDef> moderation_methods();
std::span<const MethodDef> media_methods();
std::span<const MethodDef> goal_methods();
std::span<const MethodDef> ledger_methods();
std::span<const MethodDef> cohort_methods();

}  // namespace quarn::ffi
