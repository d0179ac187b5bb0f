// The one place that includes Python.h: always through the limited API of 3.11, so the module
// is one abi3 binary for every later interpreter.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::ffi {

// An owned reference.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A counted reference to a Python object that engine code can hold without knowing Python; the
// last owner releases it under the interpreter lock, taking the lock if it does not hold it.
std::shared_ptr<void> share_py_object(PyObject* obj);

// A counted reference like share_py_object's whose last owner never takes the interpreter lock: its
// release is queued and made by release_queued_py_objects, the next time the module holds the lock.
// For objects whose last reference may go on a storage thread that holds engine locks (a content
// matcher dropped when a write ends), where waiting for the interpreter lock could deadlock with a
// thread that holds it and waits for those engine locks.
std::shared_ptr<void> share_py_object_released_under_lock(PyObject* obj);

// Releases what share_py_object_released_under_lock references queued, including what those
// releases queue in turn. The caller holds the interpreter lock; the binding frame calls it after
// every method and the engine's deallocation after it let go of the engine.
void release_queued_py_objects();

// The name of an object's type, for messages ("int", "NoneType").
std::string type_name(PyObject* obj);

// UTF-8 view of a str; empty optional (with the Python error set) when it cannot be encoded.
bool utf8_view(PyObject* str, std::string_view& out);

}  // namespace quarn::ffi
