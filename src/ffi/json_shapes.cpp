// Gathers the shape declarations every feature registers beside its methods (ffi/json_shapes.hpp)
// and publishes them for the method reference.
#include "ffi/json_shapes.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::ffi {
namespace {

// Pairs a feature's name with the function that declares its shapes. The EngineShapeTables
// constructor appends one for each registration; declared() sorts them and runs their functions
// into one MethodShapes, which json_shapes(), method_shapes() and method_notes() turn into Python
// dicts. The name is a view, so its characters must outlive the registry, as a string literal's
// do.
struct Registered {
  std::string_view feature;
  EngineShapeTables::Declare declare;
};

// Filled by the features' registrations during static initialisation (a function-local static, so
// a registration that runs before this file's statics finds it built), read when the module is set up.
std::vector<Registered>& registry() {
  static std::vector<Registered> r;
  return r;
}

// Every registration's declarations, in the bytewise order of the features' names.
const MethodShapes& declared() {
  // Built on the first call and then kept, so a registration made after that call does not show in
  // what is published.
  static const MethodShapes all = [] {
    // Sorts a copy, leaving the registry in registration order.
    std::vector<Registered> features = registry();
    std::sort(features.begin(), features.end(),
              [](const Registered& a, const Registered& b) { return a.feature < b.feature; });
    MethodShapes s;
    // The order decides repeats: a later result or note for the same key overwrites the earlier
    // one, while parameters are appended. If "keys" and "tickets" both set a note for one method,
    // the text from "tickets" stays.
    for (const Registered& f : features) f.declare(s);
    return s;
  }();
  return all;
}

bool published(const MethodShapes& s, std::string_view name) {
  return !s.set().clashes().contains(name) && !s.elsewhere().contains(name);
}

const char* kind_name(json::Shape::Kind k) {
  switch (k) {
    case json::Shape::Kind::Object: return "object";
    case json::Shape::Kind::Vocabulary: return "vocabulary";
    case json::Shape::Kind::Tagged: return "tagged";
  }
  // Reached only by a value outside the enumerators; it gives every path a return.
  return "object";
}

// Returns a new reference, or nullptr with the Python error set. On a failure midway, the PyRef
// drops the partly filled tuple.
PyObject* str_tuple(const std::vector<std::string>& items) {
  PyRef t(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
    if (!s) return nullptr;
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return t.release();
}

PyObject* shape_dict(const json::Shape& s, std::string_view same_as, std::string_view note) {
  PyRef members(PyTuple_New(static_cast<Py_ssize_t>(s.members.size())));
  if (!members) return nullptr;
  for (std::size_t i = 0; i < s.members.size(); ++i) {
    const auto& m = s.members[i];
    // The casts matter because "s#" reads a Py_ssize_t from variadic arguments, which are not
    // converted. "O" takes its own reference to the shared True or False.
    PyObject* entry = Py_BuildValue("(s#s#OO)", m.name.data(), static_cast<Py_ssize_t>(m.name.size()), m.type.data(),
                                    static_cast<Py_ssize_t>(m.type.size()), m.may_be_absent ? Py_True : Py_False,
                                    m.nullable ? Py_True : Py_False);
    if (!entry) return nullptr;
    PyTuple_SetItem(members.get(), static_cast<Py_ssize_t>(i), entry);  // steals entry
  }
  PyRef values(str_tuple(s.values));
  if (!values) return nullptr;
  // "O" adds a reference, so the PyRefs can still release theirs. "s#" turns a null pointer into
  // None, and a default string_view has one, hence the "" for an empty same_as or note.
  return Py_BuildValue("{s:s,s:O,s:O,s:O,s:O,s:O,s:s#,s:s#,s:s#,s:s#,s:s#}", "kind", kind_name(s.kind), "members",
                       members.get(), "array_form", s.array_form ? Py_True : Py_False, "unknown_refused",
                       s.unknown_refused ? Py_True : Py_False, "written_only", s.written_only ? Py_True : Py_False,
                       "values", values.get(), "tagging", s.tagging.data(),
                       static_cast<Py_ssize_t>(s.tagging.size()), "tag", s.tag.data(),
                       static_cast<Py_ssize_t>(s.tag.size()), "content", s.content.data(),
                       static_cast<Py_ssize_t>(s.content.size()), "same_as", same_as.empty() ? "" : same_as.data(),
                       static_cast<Py_ssize_t>(same_as.size()), "note", note.empty() ? "" : note.data(),
                       static_cast<Py_ssize_t>(note.size()));
}

}  // namespace

EngineShapeTables::EngineShapeTables(const char* feature, Declare declare) {
  registry().push_back(Registered{feature, declare});
}

PyObject* json_shapes() {
  const MethodShapes& s = declared();
  const json::ShapeSet& shapes = s.set();
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, shape] : shapes.all()) {
    if (!published(s, name)) continue;
    auto note = s.notes().find(name);
    PyRef d(shape_dict(shape, {}, note == s.notes().end() ? std::string_view{} : std::string_view(note->second)));
    if (!d || PyDict_SetItemString(out.get(), name.c_str(), d.get()) < 0) return nullptr;
  }
  // Runs after the shapes, so an alias spelled like a published shape replaces that entry. An
  // alias gets its target's full description with "same_as" set, but not the target's note.
  for (const auto& [alias, target] : s.aliases()) {
    auto shape = shapes.all().find(target);
    // An alias whose target was not declared, or is withheld, is skipped without an error.
    if (shape == shapes.all().end() || !published(s, target)) continue;
    PyRef d(shape_dict(shape->second, target, {}));
    if (!d || PyDict_SetItemString(out.get(), alias.c_str(), d.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* method_shapes() {
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  // A method with only takes() gets an empty "result"; one with only returns() gets an empty
  // "params".
  for (const auto& [method, link] : declared().links()) {
    PyRef params(PyDict_New());
    if (!params) return nullptr;
    // Pairs come in declaration order, so a parameter declared twice keeps its last wording.
    for (const auto& [param, wording] : link.params) {
      PyRef w(PyUnicode_FromStringAndSize(wording.data(), static_cast<Py_ssize_t>(wording.size())));
      if (!w || PyDict_SetItemString(params.get(), param.c_str(), w.get()) < 0) return nullptr;
    }
    PyRef entry(Py_BuildValue("{s:O,s:s#}", "params", params.get(), "result", link.result.data(),
                              static_cast<Py_ssize_t>(link.result.size())));
    if (!entry || PyDict_SetItemString(out.get(), method.c_str(), entry.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* method_notes() {
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  // These notes are keyed by method, unlike notes(), whose shape notes go out inside
  // json_shapes().
  for (const auto& [method, text] : declared().method_notes()) {
    PyRef t(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!t || PyDict_SetItemString(out.get(), method.c_str(), t.get()) < 0) return nullptr;
  }
  return out.release();
}

}  // namespace quarn::ffi
