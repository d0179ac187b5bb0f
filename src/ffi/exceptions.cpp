/*
 * Turns a PyErrRecord, which is plain data, into a pending Python exception, creating the module's
 * own classes the first time they are needed. raise() picks the class, decodes the argument texts,
 * sets the error and returns nullptr for the caller to pass on. The classes sit in process-wide
 * pointers with no mutex, so the interpreter lock is what guards them and callers must hold it.
 * The remaining helpers serve the binding frame: they annotate the pending exception and read type
 * names and str contents.
 */
#include "ffi/exceptions.hpp"

#include <string>

namespace quarn::ffi {
namespace {

// Created under the interpreter lock on first need and kept for the life of the process, so
// every later import and every raise share the same class objects.
PyObject* g_classes[static_cast<int>(PyExc::EngineUsedAcrossFork) + 1] = {};
PyObject* g_panic = nullptr;

PyObject* create_module_class(const char* dotted, PyObject* base) {
  PyObject* cls = PyErr_NewExceptionWithDoc(dotted, nullptr, base, nullptr);
  return cls;
}

}  // namespace

PyObject* exception_class(PyExc cls) {
  switch (cls) {
    case PyExc::TypeError: return PyExc_TypeError;
    case PyExc::ValueError: return PyExc_ValueError;
    case PyExc::RuntimeError: return PyExc_RuntimeError;
    case PyExc::KeyError: return PyExc_KeyError;
    case PyExc::OverflowError: return PyExc_OverflowError;
    default: break;
  }
  // AlreadySet names no class, so this nullptr comes without a Python error; raise() deals with
  // that value before asking for a class.
  if (cls == PyExc::AlreadySet) return nullptr;
  // A failed creation leaves the cell null, so the next request tries again.
  PyObject*& cell = g_classes[static_cast<int>(cls)];
  if (cell) return cell;
  switch (cls) {
    case PyExc::VornQueryError:
      cell = create_module_class("quarn_dizoziz.VornQueryError", PyExc_Exception);
      break;
    case PyExc::DizozizError:
      cell = create_module_class("quarn_dizoziz.DizozizError", PyExc_Exception);
      break;
    default: {
      // Recursion ends after one level, because DizozizError has its own case above. Asking for
      // NotFound first creates DizozizError and then NotFound under it, so `except DizozizError`
      // catches it; VornQueryError stands outside that tree.
      PyObject* base = exception_class(PyExc::DizozizError);
      if (!base) return nullptr;
      const char* name = nullptr;
      switch (cls) {
        case PyExc::NotFound: name = "quarn_dizoziz.NotFound"; break;
        case PyExc::Conflict: name = "quarn_dizoziz.Conflict"; break;
        case PyExc::Transient: name = "quarn_dizoziz.Transient"; break;
        case PyExc::Permanent: name = "quarn_dizoziz.Permanent"; break;
        case PyExc::EngineConfigMismatch: name = "quarn_dizoziz.EngineConfigMismatch"; break;
        case PyExc::EngineClosed: name = "quarn_dizoziz.EngineClosed"; break;
        case PyExc::EngineUsedAcrossFork: name = "quarn_dizoziz.EngineUsedAcrossFork"; break;
        default: return nullptr;
      }
      cell = create_module_class(name, base);
    }
  }
  return cell;
}

PyObject* panic_exception_class() {
  if (!g_panic) {
    g_panic = PyErr_NewExceptionWithDoc(
        "quarn_dizoziz.PanicException",
        "An internal failure of the engine that is not an ordinary error.", PyExc_BaseException, nullptr);
  }
  return g_panic;
}

PyObject* raise(const PyErrRecord& err) {
  if (err.cls == PyExc::AlreadySet) {
    // Returning nullptr to the interpreter with no error set breaks the C API contract, so a
    // missing exception becomes a SystemError.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without an exception set");
    return nullptr;
  }
  PyObject* cls = exception_class(err.cls);
  if (!cls) return nullptr;
  if (err.args.size() == 1) {
    PyObject* msg = PyUnicode_DecodeUTF8(err.args[0].data(), static_cast<Py_ssize_t>(err.args[0].size()), "replace");
    if (!msg) return nullptr;
    // KeyError's str() shows repr of its argument; we still pass the text as the single argument.
    PyErr_SetObject(cls, msg);
    Py_DECREF(msg);
    return nullptr;
  }
  // Python unpacks a tuple value into constructor arguments: two texts give cls(a, b), and an
  // empty list gives cls().
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(err.args.size()));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < err.args.size(); ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(err.args[i].data(), static_cast<Py_ssize_t>(err.args[i].size()), "replace");
    if (!s) {
      Py_DECREF(tuple);
      return nullptr;
    }
    // The tuple takes over the reference to s, so s is not released here.
    PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), s);
  }
  PyErr_SetObject(cls, tuple);
  Py_DECREF(tuple);
  return nullptr;
}

PyObject* raise_panic(std::string_view text) {
  PyObject* cls = panic_exception_class();
  if (!cls) return nullptr;
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
  return nullptr;
}

void add_processing_note(const char* param_name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The error is taken out of the thread state first, because add_note is a Python call and must
  // not run with an exception pending.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  // A fetched value may still be a bare message or null; normalizing makes it an instance that has
  // add_note.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = std::string("while processing '") + param_name + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();  // an exception without notes keeps its message, without the note
    }
    if (tb) PyException_SetTraceback(value, tb);
  }
  // Restore takes over all three references, so none is released here.
  PyErr_Restore(type, value, tb);
}

std::string type_name(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (!name) {
    // Callers are about to raise their own TypeError, so a failed name lookup must leave no error
    // behind.
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  std::string out = s ? std::string(s, static_cast<size_t>(n)) : std::string("object");
  if (!s) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

bool utf8_view(PyObject* str, std::string_view& out) {
  Py_ssize_t n = 0;
  // The view points into a buffer cached inside the str and is valid only while that str lives.
  // Text with a lone surrogate has no UTF-8 form and fails with the Python error set.
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) return false;
  out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

}  // namespace quarn::ffi
