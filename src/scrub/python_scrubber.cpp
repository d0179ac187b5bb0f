/*
 * Passes a batch through a Python callable and replaces it with the scrubbed result. The batch
 * goes out as JSON text, is loaded into Python objects for the callable, and comes back through
 * json.dumps to be parsed and decoded again. Only the Python part runs under the interpreter lock,
 * and just text and a count cross back out of it. Failures in the Python steps become external
 * errors that name the step; failed conversions on the C++ side become internal ones. The caller's
 * batch is replaced only after the invariant check passes.
 */
#include "scrub/python_scrubber.hpp"

#include <string>

#include "ffi/py.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quarn::scrub {
namespace {

using errors::ScrubError;
using ffi::PyRef;

// "TypeName: message" of the pending Python exception, which is cleared.
std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Fetching clears the pending exception and hands over owned references, any of which may be
  // null.
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing may replace all three pointers, so it has to run before the PyRefs take them. It
  // also makes the value a real exception instance, whose str() is the message.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), b(tb);
  std::string out;
  if (t) {
    PyRef name(PyType_GetName(reinterpret_cast<PyTypeObject*>(t.get())));
    if (name) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n)) out.assign(s, static_cast<std::size_t>(n));
    }
    // Reading the name can itself raise; a leftover error would disturb the Python calls that
    // follow.
    PyErr_Clear();
  }
  if (out.empty()) out = "Exception";
  // If str() fails, the text is the type name alone, such as "ValueError".
  if (v) {
    PyRef text(PyObject_Str(v.get()));
    Py_ssize_t n = 0;
    const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
    if (s) {
      out += ": ";
      out.append(s, static_cast<std::size_t>(n));
    }
    PyErr_Clear();
  }
  return out;
}

ScrubError external(std::string_view step, std::string detail) {
  std::string msg(step);
  msg += ": ";
  msg += detail;
  return ScrubError::external(std::move(msg));
}

std::string type_name_of(PyObject* o) {
  PyRef name(PyType_GetName(Py_TYPE(o)));
  Py_ssize_t n = 0;
  const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
  // The name only serves an error message, so a failed lookup is cleared and replaced by a general
  // word.
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// The Python half of one scrub, run with the interpreter lock held: returns the JSON text of the
// scrubbed batch and the count.
Result<std::pair<std::string, std::uint64_t>, ScrubError> call_python(PyObject* callable, const std::string& text) {
  PyRef json_module(PyImport_ImportModule("json"));
  if (!json_module) return fail(external("import json", take_exception_text()));

  PyRef arg_text(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!arg_text) return fail(external("json.loads", take_exception_text()));
  PyRef loads(PyObject_GetAttrString(json_module.get(), "loads"));
  if (!loads) return fail(external("json.loads", take_exception_text()));
  PyRef batch(PyObject_CallFunctionObjArgs(loads.get(), arg_text.get(), nullptr));
  if (!batch) return fail(external("json.loads", take_exception_text()));

  PyRef result(PyObject_CallFunctionObjArgs(callable, batch.get(), nullptr));
  if (!result) return fail(external("scrubber call", take_exception_text()));

  // Tuple subclasses such as named tuples pass; a list of two items does not.
  if (!PyTuple_Check(result.get())) {
    return fail(external("scrubber return shape",
                         "TypeError: '" + type_name_of(result.get()) + "' object is not an instance of 'tuple'"));
  }
  const Py_ssize_t items = PyTuple_Size(result.get());
  if (items != 2) {
    return fail(external("scrubber return shape",
                         "ValueError: expected a tuple of 2 items, got " + std::to_string(items)));
  }
  // Both items are borrowed from result, which must outlive their use below.
  PyObject* scrubbed = PyTuple_GetItem(result.get(), 0);  // borrowed
  PyObject* count_obj = PyTuple_GetItem(result.get(), 1);
  // Takes an int or an object with __index__; a float such as 3.0 is refused with a TypeError
  // instead of being rounded.
  PyRef index(PyNumber_Index(count_obj));
  if (!index) return fail(external("scrubber return shape", take_exception_text()));
  const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also the largest valid count, so only a pending exception tells them apart.
  // A count of -1 raises OverflowError and ends here.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return fail(external("scrubber return shape", take_exception_text()));
  }

  PyRef dumps(PyObject_GetAttrString(json_module.get(), "dumps"));
  if (!dumps) return fail(external("json.dumps", take_exception_text()));
  PyRef dumped(PyObject_CallFunctionObjArgs(dumps.get(), scrubbed, nullptr));
  if (!dumped) return fail(external("json.dumps", take_exception_text()));
  if (!PyUnicode_Check(dumped.get())) {
    return fail(external("dumps extract",
                         "TypeError: '" + type_name_of(dumped.get()) + "' object is not an instance of 'str'"));
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(dumped.get(), &n);
  if (!s) return fail(external("dumps extract", take_exception_text()));
  // The UTF-8 buffer belongs to dumped, so the text is copied before that reference is released.
  return std::pair<std::string, std::uint64_t>{std::string(s, static_cast<std::size_t>(n)),
                                               static_cast<std::uint64_t>(count)};
}

}  // namespace

PythonScrubber::PythonScrubber(PyObject* callable) : callable_(ffi::share_py_object(callable)) {}

Result<std::uint64_t, ScrubError> PythonScrubber::scrub(ingest::BatchEnvelope& batch) const {
  // A generic batch carries no content worth scrubbing: the callable never sees it.
  if (batch.trace_level == verify::TraceLevel::Generic) return std::uint64_t{0};

  // The batch is turned into text before the interpreter lock is taken, which keeps the time under
  // the lock short.
  auto value = ingest::batch_envelope_to_value(batch);
  if (!value) return fail(ScrubError::internal(std::move(value.error())));
  std::string text;
  text.reserve(128);
  json::write_value(text, *value);

  Result<std::pair<std::string, std::uint64_t>, ScrubError> answer = [&] {
    // Works whether or not this thread already holds the lock. call_python drops its own
    // references before it returns, so they are released while the lock is still held, and r
    // carries only C++ values past the release.
    PyGILState_STATE gil = PyGILState_Ensure();
    auto r = call_python(static_cast<PyObject*>(callable_.get()), text);
    PyGILState_Release(gil);
    return r;
  }();
  if (!answer) return fail(std::move(answer.error()));

  auto parsed = json::parse(answer->first);
  if (!parsed) return fail(ScrubError::internal(parsed.error().message()));
  auto scrubbed = ingest::batch_envelope_from_value(*parsed);
  if (!scrubbed) return fail(ScrubError::internal(scrubbed.error().message()));
  // Compares the original with the answer, so it must run before the assignment below overwrites
  // the original.
  if (auto ok = check_scrub_invariants(batch, *scrubbed); !ok) return fail(std::move(ok.error()));
  batch = std::move(*scrubbed);
  // The count is the callable's own figure; it is not recomputed from the two batches.
  return answer->second;
}

}  // namespace quarn::scrub
