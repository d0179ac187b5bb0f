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

// The registration of a feature's Engine methods. Each feature's methods.cpp defines one, at
// namespace scope, right after its table:
//
//   const EngineMethodTables kRegistered{"tasks", "tasks", task_methods};
//
// The first name keys the registration (unique; it orders the tables); the second is the feature
// the README lists the methods under (several registrations may share one, and a methods.cpp whose
// methods belong to two of the README's features registers two tables). The module publishes the
// pairs as `_engine_features`, from which the method reference and the README's check are made.
// Registration records only the names and the table functions; the tables themselves are
// read when the Engine type is created (on first need, after every static initialiser has run), in
// the bytewise order of the names. So neither the order in which the linker lays out the module's
// objects nor the order of their static initialisation decides anything, and a table's own
// function-local statics are built when it is asked for. The methods*.cpp files are sources of the
// module itself, never members of a static library, so the linker cannot leave a registration out.
// A name registered twice, or an Engine method name given by two entries, fails the type's
// creation (and with it the import) with a RuntimeError naming it.
struct EngineMethodTables {
  using Methods = std::span<const MethodDef> (*)();
  using Getters = std::span<const GetterDef> (*)();
  EngineMethodTables(const char* feature, const char* title, Methods methods, Getters getters = nullptr);
};

// The README features and their Engine members (methods and getters) in registration order:
// a new reference to a tuple of (title, tuple of names) pairs, or nullptr with the error set.
PyObject* engine_features();

}  // namespace quarn::ffi
