// PyErrRecord: which Python exception to raise, and with what arguments.
//
// Error mappers run while the interpreter lock is released, so they only record the class and
// the message; the binding frame builds the exception object once the lock is held again.
// This header has no Python dependency on purpose.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quarn::ffi {

enum class PyExc {
  TypeError,
  ValueError,
  RuntimeError,
  KeyError,
  OverflowError,
  // The module's own classes.
  VornQueryError,
  DizozizError,
  NotFound,
  Conflict,
  Transient,
  Permanent,
  EngineConfigMismatch,
  EngineClosed,
  EngineUsedAcrossFork,
  // The Python error is already set (by a Python call the body made with the lock held): raise it
  // unchanged.
  AlreadySet,
};

struct PyErrRecord {
  PyExc cls;
  std::vector<std::string> args;  // the exception's arguments; almost always one message

  static PyErrRecord make(PyExc cls, std::string message) { return PyErrRecord{cls, {std::move(message)}}; }
  static PyErrRecord already_set() { return PyErrRecord{PyExc::AlreadySet, {}}; }
  const std::string& message() const {
    static const std::string empty;
    return args.empty() ? empty : args.front();
  }
};

// Each error family specialises this with `static PyErrRecord map(E&&)`; the frame uses it to
// turn a body's Result<T, E> error into the exception to raise.
template <class E>
struct PyErrMapper;

template <>
struct PyErrMapper<PyErrRecord> {
  static PyErrRecord map(PyErrRecord&& e) { return std::move(e); }
};

}  // namespace quarn::ffi
