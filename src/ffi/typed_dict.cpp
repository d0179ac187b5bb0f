/*
 * Keeps a process-wide map from a TypedDict's name to its keys and annotations, and copies it out
 * as a Python dict of tuples. Recording and copying take the same mutex, so a copy sees each entry
 * whole.
 */
#include "ffi/typed_dict.hpp"

#include <map>
#include <mutex>

namespace quarn::ffi {
namespace {
std::mutex g_typed_dicts_mu;
std::map<std::string, std::vector<std::pair<std::string, std::string>>>& typed_dict_registry() {
  static std::map<std::string, std::vector<std::pair<std::string, std::string>>> r;  // ordered: stable stubs
  return r;
}
}  // namespace

void record_typed_dict(const char* name, std::vector<std::pair<std::string, std::string>> keys) {
  std::lock_guard<std::mutex> lock(g_typed_dicts_mu);
  // A name recorded again replaces its earlier keys, so repeating a shape still leaves one entry.
  typed_dict_registry().insert_or_assign(name, std::move(keys));
}

PyObject* recorded_typed_dicts() {
  std::lock_guard<std::mutex> lock(g_typed_dicts_mu);
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, keys] : typed_dict_registry()) {
    PyRef members(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
    if (!members) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      PyObject* pair = Py_BuildValue("(ss)", keys[i].first.c_str(), keys[i].second.c_str());
      if (!pair) return nullptr;
      PyTuple_SetItem(members.get(), static_cast<Py_ssize_t>(i), pair);  // steals pair
    }
    // The dict takes its own reference, and members drops the local one at the end of the pass.
    if (PyDict_SetItemString(out.get(), name.c_str(), members.get()) < 0) return nullptr;
  }
  return out.release();
}

}  // namespace quarn::ffi
