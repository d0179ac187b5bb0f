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

// The name of an object's type, for messages ("int", "NoneType").
std::string type_name(PyObject* obj);

// UTF-8 view of a str; empty optional (with the Python error set) when it cannot be encoded.
bool utf8_view(PyObject* str, std::string_view& out);

}  // namespace quarn::ffi
