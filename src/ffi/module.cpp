// Module initialisation: one exec slot that delegates to `register_module`, so that a combined
// host package can re-export the identical surface from the same source.
#include <utility>

#include "engine/lifecycle.hpp"
#include "engine/tasks.hpp"
#include "errors/schema.hpp"
#include "ffi/aux_types.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/json_shapes.hpp"
#include "ffi/log_bridge.hpp"
#include "ffi/typed_dict.hpp"

namespace quarn::ffi {
namespace {

constexpr const char* kVersion = "9.10.0";
#ifndef QUARN_BUILD_TYPE
#define QUARN_BUILD_TYPE "unknown"
#endif
// The CMake build type the module was compiled in (Release, RelWithDebInfo, ...).
constexpr const char* kBuildType = QUARN_BUILD_TYPE;

// Appends `name` to the module's __all__ (created on first use) and sets the attribute.
int add_attribute(PyObject* module, const char* name, PyObject* value /* stolen */) {
  if (!value) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* s = PyUnicode_FromString(name);
  int rc = (s && PyList_Append(all, s) == 0) ? 0 : -1;
  Py_XDECREF(s);
  Py_DECREF(all);
  if (rc == 0) rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

int add_borrowed(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  Py_INCREF(value);
  return add_attribute(module, name, value);
}

MethodDef dropped_log_records_def() {
  return module_function<kUnguardedCall>(
      "dropped_log_records",
      "dropped_log_records()\n--\n\n"
      "The number of the engine's log records lost since the process started because they arrived while "
      "the queue that hands them to logging was full.",
      params(), [] { return dropped_log_records(); });
}

MethodDef reset_engine_def() {
  return module_function<kUnguardedCall>("reset_engine",
                                         "reset_engine()\n--\n\n"
                                         "Mark the process's engine closed and empty the singleton slot.",
                                         params(), [] {
                                           GilRelease released;
                                           engine::reset_engine();
                                         });
}

// Binds `def` to the module as an attribute of its name; `listed`: also in __all__.
int add_function(PyObject* module, PyMethodDef* def, bool listed) {
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, modname);
  Py_DECREF(modname);
  if (!fn) return -1;
  PyObject* fn_name = PyObject_GetAttrString(fn, "__name__");
  if (!fn_name || !PyUnicode_Check(fn_name)) {
    Py_XDECREF(fn_name);
    Py_DECREF(fn);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
    return -1;
  }
  const char* name = PyUnicode_AsUTF8AndSize(fn_name, nullptr);
  int rc = -1;
  if (name && listed) {
    rc = add_attribute(module, name, fn);
  } else if (name) {
    rc = PyObject_SetAttrString(module, name, fn);
    Py_DECREF(fn);
  } else {
    Py_DECREF(fn);
  }
  Py_DECREF(fn_name);
  return rc;
}

int register_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "register expects a module");
    return -1;
  }
  if (add_borrowed(module, "Engine", engine_type()) < 0) return -1;
  if (add_borrowed(module, "ScoringFactorStream", scoring_factor_stream_type()) < 0) return -1;
  if (add_borrowed(module, "ReconsiderDosGuard", reconsider_dos_guard_type()) < 0) return -1;
  if (add_attribute(module, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
  // Outside __all__: which README feature each Engine member belongs to, for the method reference
  // (scripts/gen_api_docs.py) and the README's check (tests/docs/test_readme_truth.py).
  if (PyObject* features = engine_features(); !features) {
    return -1;
  } else {
    const int rc = PyObject_SetAttrString(module, "_engine_features", features);
    Py_DECREF(features);
    if (rc < 0) return -1;
  }
  // Outside __all__: the import surface stays as it is; benchmarks read it to name their build.
  if (PyObject* build = PyUnicode_FromString(kBuildType); !build) {
    return -1;
  } else {
    const int rc = PyObject_SetAttrString(module, "__build_type__", build);
    Py_DECREF(build);
    if (rc < 0) return -1;
  }
  PyObject* versions = PyList_New(0);
  if (!versions) return -1;
  for (std::string_view v : errors::kSupportedTraceSchemaVersions) {
    PyObject* s = PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    if (!s || PyList_Append(versions, s) < 0) {
      Py_XDECREF(s);
      Py_DECREF(versions);
      return -1;
    }
    Py_DECREF(s);
  }
  if (add_attribute(module, "SUPPORTED_SCHEMA_VERSIONS", versions) < 0) return -1;
  static const struct {
    const char* name;
    PyExc cls;
  } kExceptions[] = {
      {"VornQueryError", PyExc::VornQueryError},
      {"DizozizError", PyExc::DizozizError},
      {"NotFound", PyExc::NotFound},
      {"Conflict", PyExc::Conflict},
      {"Transient", PyExc::Transient},
      {"Permanent", PyExc::Permanent},
      {"EngineConfigMismatch", PyExc::EngineConfigMismatch},
      {"EngineClosed", PyExc::EngineClosed},
      {"EngineUsedAcrossFork", PyExc::EngineUsedAcrossFork},
  };
  for (const auto& e : kExceptions) {
    PyObject* cls = exception_class(e.cls);
    if (!cls) {
      if (!PyErr_Occurred()) raise_panic("Failed to initialize new exception type.");
      return -1;
    }
    if (add_borrowed(module, e.name, cls) < 0) return -1;
  }
  // The module functions are bound to this module object.
  static MethodDef reset_def = reset_engine_def();
  static PyMethodDef reset_py = {reset_def.name, reset_def.fn, reset_def.flags, reset_def.doc};
  static MethodDef dropped_def = dropped_log_records_def();
  static PyMethodDef dropped_py = {dropped_def.name, dropped_def.fn, dropped_def.flags, dropped_def.doc};
  // Outside __all__: every method's parameter and result annotations, recorded as the entries above
  // (the module functions last) were defined, for the typing stubs (scripts/gen_api_docs.py --stubs).
  if (PyObject* typing = recorded_annotations(); !typing) {
    return -1;
  } else {
    const int rc = PyObject_SetAttrString(module, "_typing", typing);
    Py_DECREF(typing);
    if (rc < 0) return -1;
  }
  // Outside __all__ as well: the dict results with fixed keys (TypedDicts in the stubs), the JSON
  // shapes the methods' texts name, described from their record declarations (the method reference),
  // what each method takes and gives as JSON, and the notes printed beside some methods' texts (the
  // features declare these beside their methods).
  static constexpr std::pair<const char*, PyObject* (*)()> kDescriptions[] = {
      {"_typed_dicts", &recorded_typed_dicts},
      {"_json_shapes", &json_shapes},
      {"_method_shapes", &method_shapes},
      {"_method_notes", &method_notes}};
  for (const auto& [name, make] : kDescriptions) {
    PyObject* value = make();
    if (!value) return -1;
    const int rc = PyObject_SetAttrString(module, name, value);
    Py_DECREF(value);
    if (rc < 0) return -1;
  }
  if (add_function(module, &reset_py, /*listed=*/true) < 0) return -1;
  // Outside __all__, as the other diagnostics: the import surface stays as it is.
  return add_function(module, &dropped_py, /*listed=*/false);
}

int exec_module(PyObject* module) {
  PyObject* r = entry_guard([&]() -> PyObject* {
    // First: `logging` is imported before the exit hook is registered, so its own hook runs after ours.
    if (install_log_bridge() < 0) return nullptr;
    if (register_module(module) < 0) return nullptr;
    // At exit, background tasks (the audit self-check, start-up sweeps) must not outlive the
    // interpreter, or they meet libraries that exit() is tearing down; their last records are
    // delivered after them.
    if (register_exit_delivery(module, &engine::stop_all_background_work) < 0) return nullptr;
    Py_RETURN_NONE;
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "quarn_dizoziz",
    "Standalone entry point of the quarn_dizoziz persistence engine. Initialisation delegates to one registration "
    "routine so that this package and the combined host package expose the identical surface.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quarn::ffi

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quarn_dizoziz(void) {
  return PyModuleDef_Init(&quarn::ffi::g_module);
}
