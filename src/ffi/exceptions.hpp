// The module's exception classes (process-wide, created once) and raising a PyErrRecord.
#pragma once

#include <string_view>

#include "ffi/py.hpp"
#include "ffi/pyerr.hpp"

namespace quarn::ffi {

// The class object for a PyExc (built-in or the module's own), created on first need; borrowed.
// Returns nullptr with a Python error set only if the interpreter refuses to create a class.
PyObject* exception_class(PyExc cls);

// The binding layer's panic exception: derived from BaseException so that `except Exception`
// does not swallow a bug. Not exported by the module.
PyObject* panic_exception_class();

// Sets the Python error described by the record; always returns nullptr for `return raise(...)`.
PyObject* raise(const PyErrRecord& err);

// Raises the panic exception with the given text.
PyObject* raise_panic(std::string_view text);

// Adds "while processing '{name}'" as a note to the current exception; a failure to add the
// note is swallowed and the original error stays set.
void add_processing_note(const char* param_name);

}  // namespace quarn::ffi
