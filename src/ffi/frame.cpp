/*
 * Carries a Python call into a C++ body and its outcome back. The bind functions place borrowed
 * argument references in slots, the converters turn them into C++ values, and to_py or
 * raise_caught_panic produces what the interpreter receives. EngineCallScope keeps a thread from
 * entering the engine twice, and release_queued_py_objects drops references that other threads
 * gave up without the interpreter lock. The release queue, the method and getter tables and the
 * annotation registry are process-wide, each behind its own mutex. Apart from queueing a release,
 * recording annotations, building tables and the thread marks, this code needs the interpreter
 * lock.
 */
#include "ffi/frame.hpp"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>
#include <typeinfo>

#include "store/common/key_text.hpp"
#include "util/log.hpp"

namespace quarn::ffi {
namespace {

// Both marks are per thread, so engine calls on different Python threads do not block one another.
thread_local int t_engine_call_depth = 0;
thread_local bool t_worker_thread = false;

void type_error_not_instance(PyObject* o, const char* expected) {
  if (o == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    std::string given = type_name(o);
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", given.c_str(), expected);
  }
}

// The interpreter's own joining of names: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

bool set_keyword(const BindSpec& spec, PyObject* key, PyObject* value, PyObject** slots) {
  for (int i = 0; i < spec.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, spec.names[i]) == 0) {
      // A non-null slot means the parameter already has a value. For a first parameter a, the call
      // f(1, a=2) finds slot 0 filled by the positional 1 and is refused.
      if (slots[i]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", full_name(spec).c_str(),
                     spec.names[i]);
        return false;
      }
      slots[i] = value;
      return true;
    }
  }
  std::string_view kw;
  if (!PyUnicode_Check(key) || !utf8_view(key, kw)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", full_name(spec).c_str());
    return false;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", full_name(spec).c_str(),
               std::string(kw).c_str());
  return false;
}

bool check_positional(const BindSpec& spec, Py_ssize_t nargs) {
  if (nargs <= spec.count) return true;
  // The verb follows the number given: "takes 0 positional arguments but 1 was given". With one
  // required of three parameters, four values give "takes from 1 to 3 positional arguments but 4
  // were given".
  const char* verb = nargs == 1 ? "was" : "were";
  if (spec.required == spec.count) {
    PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given", full_name(spec).c_str(),
                 spec.count, nargs, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given",
                 full_name(spec).c_str(), spec.required, spec.count, nargs, verb);
  }
  return false;
}

bool check_missing(const BindSpec& spec, PyObject** slots) {
  std::vector<const char*> missing;
  // Required parameters come first, so checking the leading slots is enough. A later slot may stay
  // null, and conversion then uses the parameter's default.
  for (int i = 0; i < spec.required; ++i)
    if (!slots[i]) missing.push_back(spec.names[i]);
  if (missing.empty()) return true;
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", full_name(spec).c_str(), missing.size(),
               missing.size() == 1 ? "argument" : "arguments", join_names(missing).c_str());
  return false;
}

bool is_numpy_bool(PyObject* o) {
  // The type is recognised by module and name, so NumPy need not be imported or even installed.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (!module) {
    PyErr_Clear();
    return false;
  }
  bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!numpy) return false;
  std::string name = type_name(o);
  // NumPy has used both names for its boolean scalar.
  return name == "bool_" || name == "bool";
}

PyObject* g_sequence_abc = nullptr;  // collections.abc.Sequence, imported on first need

}  // namespace

std::shared_ptr<void> share_py_object(PyObject* obj) {
  // This count belongs to the shared_ptr, so the caller keeps its own reference and must hold the
  // interpreter lock here. The last copy may be dropped on any thread.
  Py_INCREF(obj);
  return std::shared_ptr<void>(obj, [](void* p) {
    // At interpreter shutdown the object is left to the dying interpreter.
    if (!Py_IsInitialized()) return;
    // Ensure also works when this thread already holds the lock, so the deleter need not know
    // where it runs.
    PyGILState_STATE g = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(p));
    PyGILState_Release(g);
  });
}

namespace {

// References given back without the interpreter lock; `queued_any` spares the frame the mutex when
// there is nothing to release, which is nearly always.
std::mutex g_release_mu;
std::vector<PyObject*> g_release_queue;
std::atomic<bool> g_release_queued_any{false};

}  // namespace

std::shared_ptr<void> share_py_object_released_under_lock(PyObject* obj) {
  Py_INCREF(obj);
  // Queueing waits only for a short mutex, never for the interpreter lock. A thread can therefore
  // drop its last copy while holding a lock that a Python thread is waiting for, without a
  // deadlock. The object itself lives on until release_queued_py_objects runs.
  return std::shared_ptr<void>(obj, [](void* p) {
    std::lock_guard lock(g_release_mu);
    g_release_queue.push_back(static_cast<PyObject*>(p));
    g_release_queued_any.store(true, std::memory_order_release);
  });
}

void release_queued_py_objects() {
  // The caller must hold the interpreter lock. The loop looks again after each batch, since
  // releasing one object can queue others.
  while (g_release_queued_any.load(std::memory_order_acquire)) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard lock(g_release_mu);
      batch.swap(g_release_queue);
      // Clearing the flag under the same mutex as the swap loses nothing: a reference queued
      // earlier is in this batch, and one queued later sets the flag again.
      g_release_queued_any.store(false, std::memory_order_release);
    }
    // Outside the mutex: a finalizer may drop more such references, which queue again.
    for (PyObject* o : batch) Py_DECREF(o);
  }
}

// ---------------------------------------------------------------------------------------------
// Converters.

bool StrConv::convert(PyObject* o, type& out) {
  if (!PyUnicode_Check(o)) {
    type_error_not_instance(o, "str");
    return false;
  }
  // Nothing is copied; the view borrows from the argument, which the caller keeps alive during the
  // call.
  return utf8_view(o, out);
}

bool KeyIdConv::check(const char* name, type value) {
  // The check is separate from conversion because its message names the parameter, which convert()
  // does not receive.
  if (auto too_long = store::key_text_too_long(name, value)) {
    PyErr_SetString(PyExc_ValueError, too_long->c_str());
    return false;
  }
  return true;
}

bool BytesConv::convert(PyObject* o, type& out) {
  // bytearray and memoryview are refused. The view borrows the buffer, and only an immutable
  // object can be read that way while the interpreter lock is released.
  if (!PyBytes_Check(o)) {
    type_error_not_instance(o, "bytes");
    return false;
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  // Asking for the length lets the data contain zero bytes; without it, Python would reject them.
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
  out = BytesView(reinterpret_cast<const std::uint8_t*>(data), static_cast<size_t>(n));
  return true;
}

bool BoolConv::convert(PyObject* o, type& out) {
  if (PyBool_Check(o)) {
    out = (o == Py_True);
    return true;
  }
  // Truthiness alone is not enough: 1, "x" and None all end in the TypeError below, and only
  // Python's and NumPy's booleans pass.
  if (o != Py_None && is_numpy_bool(o)) {
    int r = PyObject_IsTrue(o);
    if (r < 0) return false;
    out = r != 0;
    return true;
  }
  type_error_not_instance(o, "bool");
  return false;
}

bool FloatConv::convert(PyObject* o, type& out) {
  // Integers and objects with __float__ are accepted too.
  double d = PyFloat_AsDouble(o);
  // -1.0 is both a legal value and the failure mark, so only a pending error tells them apart.
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = d;
  return true;
}

bool convert_i64(PyObject* o, std::int64_t& out) {
  if (PyLong_CheckExact(o)) {  // the common case needs no __index__ round trip
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
  }
  // int subclasses, bool included, and types with __index__ come this way. A float such as 1.0 has
  // no __index__ and raises TypeError instead of being truncated.
  PyObject* index = PyNumber_Index(o);
  if (!index) return false;
  // Values outside the 64-bit range, such as 2**63, raise OverflowError here; IntConv then narrows
  // to smaller types.
  long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_u64(PyObject* o, std::uint64_t& out) {
  if (PyLong_CheckExact(o)) {
    // A negative number raises OverflowError rather than wrapping round. The largest value, 2**64
    // - 1, equals the failure mark and is still accepted, because no error is pending for it.
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
  }
  PyObject* index = PyNumber_Index(o);
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool StrListConv::convert(PyObject* o, type& out) {
  // A str is itself a sequence of str, so without this test "abc" would pass as the list "a", "b",
  // "c".
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted where a list of str is expected");
    return false;
  }
  // Lists and tuples skip the slower abstract-class test. Sets, dicts and generators are not
  // Sequences and are refused.
  if (!PyList_Check(o) && !PyTuple_Check(o)) {
    if (!g_sequence_abc) {
      PyObject* abc = PyImport_ImportModule("collections.abc");
      if (!abc) return false;
      g_sequence_abc = PyObject_GetAttrString(abc, "Sequence");
      Py_DECREF(abc);
      if (!g_sequence_abc) return false;
    }
    int is_seq = PyObject_IsInstance(o, g_sequence_abc);
    if (is_seq < 0) return false;
    if (!is_seq) {
      type_error_not_instance(o, "Sequence");
      return false;
    }
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(o, i);
    if (!item) return false;
    std::string_view v;
    bool ok = StrConv::convert(item, v);
    // The text is copied before the item is released: a custom sequence may build items on the
    // fly, and the view would then dangle.
    if (ok) out.emplace_back(v);
    Py_DECREF(item);
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Binding.

std::string full_name(const BindSpec& spec) {
  std::string out;
  if (spec.class_name) {
    out += spec.class_name;
    out += '.';
  }
  out += spec.method_name ? spec.method_name : "?";
  out += "()";
  return out;
}

bool bind_arguments(const BindSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
  // This must come before the copy, which would otherwise write past the end of slots.
  if (!check_positional(spec, nargs)) return false;
  // The caller passes slots zeroed, since null is what marks an absent argument. The references
  // stay borrowed from the call.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (!kwnames && nargs >= spec.required) return true;  // the usual positional call
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones in args, in the order of kwnames. For f(1, b=2),
      // nargs is 1, kwnames is ("b",) and args[1] holds the 2.
      if (!set_keyword(spec, PyTuple_GetItem(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  return check_missing(spec, slots);
}

bool bind_tuple_dict(const BindSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
  // The interpreter may pass null for either container when it has nothing to put there.
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (!check_positional(spec, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!set_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_missing(spec, slots);
}

// ---------------------------------------------------------------------------------------------
// Results.

PyObject* to_py(std::monostate) { Py_RETURN_NONE; }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
// Engine texts are UTF-8; a stray byte (a platform path, say) shows as U+FFFD rather than failing.
PyObject* to_py(std::string_view v) { return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"); }
PyObject* to_py(const OwnedBytes& v) {
  return PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size()));
}

PyObject* to_py(const std::vector<std::string>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* s = to_py(std::string_view(v[i]));
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over s. If a later element fails, releasing the list also releases the
    // elements already placed.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

PyObject* to_py(const PyValue& v) {
  switch (v.kind()) {
    case PyValue::Kind::None: Py_RETURN_NONE;
    case PyValue::Kind::Bool: return to_py(v.as_bool());
    case PyValue::Kind::Int: return to_py(v.as_int());
    case PyValue::Kind::UInt: return to_py(v.as_uint());
    case PyValue::Kind::Float: return to_py(v.as_float());
    case PyValue::Kind::Str: return to_py(std::string_view(v.as_str()));
    case PyValue::Kind::Bytes:
      // Bytes and Str share one string payload; the kind alone decides whether it is decoded as
      // UTF-8 or handed over unchanged.
      return PyBytes_FromStringAndSize(v.as_str().data(), static_cast<Py_ssize_t>(v.as_str().size()));
    case PyValue::Kind::List: {
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.items().size()));
      if (!list) return nullptr;
      for (size_t i = 0; i < v.items().size(); ++i) {
        // Nested values recurse, and a failure at any depth unwinds through each level, releasing
        // the containers built so far.
        PyObject* item = to_py(v.items()[i]);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case PyValue::Kind::Dict: {
      PyObject* dict = PyDict_New();
      if (!dict) return nullptr;
      for (size_t i = 0; i < v.keys().size(); ++i) {
        // Keys and items are parallel: keys()[i] names items()[i]. If a key occurs twice, the
        // later item wins.
        PyObject* item = to_py(v.items()[i]);
        if (!item || PyDict_SetItemString(dict, v.keys()[i].c_str(), item) < 0) {
          Py_XDECREF(item);
          Py_DECREF(dict);
          return nullptr;
        }
        // Unlike a list, a dict takes its own reference, so ours is released after a successful
        // insert too.
        Py_DECREF(item);
      }
      return dict;
    }
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Panics and re-entry.

std::string panic_text(std::exception_ptr p) {
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr; the handlers then run from
    // the most informative payload to the unknown.
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "(opaque panic payload)";
  } catch (...) {
    return "(opaque panic payload)";
  }
}

PyObject* raise_caught_panic(const std::string& text) {
  log::error(log::kBinding, "binding layer caught a panic",
             {log::Field("message", "binding layer caught a panic"), log::Field("panic", text)});
  return raise(PyErrRecord::make(PyExc::VornQueryError, "engine panic: " + text));
}

EngineCallScope::EngineCallScope() {
  if (t_engine_call_depth > 0 || t_worker_thread) {
    // Throwing before the increment keeps the count right, because the destructor does not run for
    // an object whose constructor failed. The frame's panic guard turns this into VornQueryError.
    throw std::logic_error(
        "cannot block on the engine from inside an engine call: a callback run by the engine, or an engine "
        "worker thread, called back into the engine");
  }
  ++t_engine_call_depth;
}
EngineCallScope::~EngineCallScope() { --t_engine_call_depth; }
bool EngineCallScope::active() { return t_engine_call_depth > 0 || t_worker_thread; }
// The mark is never taken back, so it suits only threads that belong to the engine for their whole
// life.
void EngineCallScope::mark_worker_thread() { t_worker_thread = true; }

// ---------------------------------------------------------------------------------------------
// Tables.

PyMethodDef* build_method_table(std::initializer_list<std::span<const MethodDef>> tables) {
  // Kept for the life of the process: type objects point into it.
  static std::mutex mu;
  // A deque does not move its existing elements when it grows, so pointers returned for earlier
  // tables stay valid.
  static std::deque<std::vector<PyMethodDef>> storage;
  std::lock_guard<std::mutex> lock(mu);
  auto& out = storage.emplace_back();
  for (auto t : tables)
    for (const auto& m : t) out.push_back(PyMethodDef{m.name, m.fn, m.flags, m.doc});
  // The interpreter finds the end of the table by this null entry. It is added before data() is
  // taken, because push_back may move the array.
  out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return out.data();
}

PyGetSetDef* build_getset_table(std::initializer_list<std::span<const GetterDef>> tables) {
  static std::mutex mu;
  static std::deque<std::vector<PyGetSetDef>> storage;
  std::lock_guard<std::mutex> lock(mu);
  auto& out = storage.emplace_back();
  // The null setter makes the attribute read-only from Python. Names and docs are stored as
  // pointers, so their texts must outlive the table.
  for (auto t : tables)
    for (const auto& g : t) out.push_back(PyGetSetDef{g.name, g.fn, nullptr, g.doc, nullptr});
  out.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  return out.data();
}

// ---------------------------------------------------------------------------------------------
// Annotations for the typing stubs.

namespace {
struct Annotated {
  std::vector<std::string> params;
  std::string result;
};
std::mutex g_annotations_mu;
std::map<std::string, Annotated>& annotation_registry() {
  // Building the map on first use lets methods be recorded during static initialisation, whatever
  // order the source files are initialised in.
  static std::map<std::string, Annotated> r;  // ordered: the stubs list members by name
  return r;
}
}  // namespace

std::string or_none(std::string annotation) {
  annotation.append(" | None");
  return annotation;
}

void record_annotations(const char* class_name, const char* method_name, std::vector<std::string> params,
                        std::string result) {
  // Keys look like "Engine.close", or "close" for a module function. Recording the same key again
  // replaces the earlier entry.
  std::string key = class_name ? std::string(class_name) + "." + method_name : std::string(method_name);
  std::lock_guard<std::mutex> lock(g_annotations_mu);
  annotation_registry().insert_or_assign(std::move(key), Annotated{std::move(params), std::move(result)});
}

PyObject* recorded_annotations() {
  std::lock_guard<std::mutex> lock(g_annotations_mu);
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  for (const auto& [key, a] : annotation_registry()) {
    PyObject* params = PyTuple_New(static_cast<Py_ssize_t>(a.params.size()));
    if (!params) {
      Py_DECREF(out);
      return nullptr;
    }
    for (std::size_t i = 0; i < a.params.size(); ++i) {
      PyObject* text = to_py(a.params[i]);
      if (!text) {
        Py_DECREF(params);
        Py_DECREF(out);
        return nullptr;
      }
      PyTuple_SetItem(params, static_cast<Py_ssize_t>(i), text);  // steals text
    }
    // "N" hands the params reference to the new tuple, so params must not be released after this
    // call.
    PyObject* entry = Py_BuildValue("(Ns#)", params, a.result.data(), static_cast<Py_ssize_t>(a.result.size()));
    if (!entry || PyDict_SetItemString(out, key.c_str(), entry) < 0) {
      Py_XDECREF(entry);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(entry);
  }
  return out;
}

}  // namespace quarn::ffi
