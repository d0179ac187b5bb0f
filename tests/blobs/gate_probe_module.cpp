// _quarn_gate_probe: a sibling module built from the same sources as quarn_dizoziz, standing in for
// the host that embeds the engine. It takes the engine's blob-storage capsule and installs, on the
// backend it designates, an admission gate whose scorer answers from a table the test gives.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <map>
#include <string>
#include <variant>

#include "engine/backend.hpp"
#include "federation/replication/admission_gate.hpp"
#include "quarn_dizoziz/capsules.h"

namespace {

using quarn::federation::replication::AdmissionGate;
using quarn::federation::replication::TrustScoring;
using quarn::federation::replication::TrustScoringError;

std::atomic<long> g_calls{0};

// A score, an unknown key (None in the table), or a failure text (a str in the table).
using Answer = std::variant<double, std::monostate, std::string>;

class TableScorer final : public TrustScoring {
 public:
  explicit TableScorer(std::map<std::string, Answer> table) : table_(std::move(table)) {}
  quarn::Result<double, TrustScoringError> score(std::string_view key_id, std::uint8_t) const override {
    ++g_calls;
    auto it = table_.find(std::string(key_id));
    if (it == table_.end() || std::holds_alternative<std::monostate>(it->second)) {
      return quarn::fail(TrustScoringError{TrustScoringError::Kind::KeyIdNotFound, std::string(key_id)});
    }
    if (const auto* text = std::get_if<std::string>(&it->second)) {
      return quarn::fail(TrustScoringError{TrustScoringError::Kind::Backend, *text});
    }
    return std::get<double>(it->second);
  }

 private:
  std::map<std::string, Answer> table_;
};

bool backend_of(PyObject* capsule, quarn::engine::BackendDispatch& out) {
  auto* d = static_cast<quarn_backend_dispatch*>(PyCapsule_GetPointer(capsule, QUARN_CAPSULE_BLOB_STORAGE));
  if (!d) return false;
  out = {};
  if (d->kind == QUARN_BACKEND_SQLITE) {
    out.kind = quarn::engine::BackendKind::Sqlite;
    out.sqlite = *static_cast<std::shared_ptr<quarn::store::SqliteBackend>*>(d->backend);
  } else {
    out.kind = quarn::engine::BackendKind::Postgres;
    out.postgres = *static_cast<std::shared_ptr<quarn::store::pg::PostgresBackend>*>(d->backend);
  }
  return true;
}

// install_gate(blob_storage_capsule, scores: dict, threshold: float, score_kind: int) -> None;
// scores=None removes the gate.
PyObject* install_gate(PyObject*, PyObject* args) {
  PyObject *capsule, *scores;
  double threshold = 0.0;
  int kind = 0;
  if (!PyArg_ParseTuple(args, "OOdi", &capsule, &scores, &threshold, &kind)) return nullptr;
  quarn::engine::BackendDispatch backend;
  if (!backend_of(capsule, backend)) return nullptr;
  if (scores == Py_None) {
    backend.admission_gate().replace(nullptr);
    Py_RETURN_NONE;
  }
  if (!PyDict_Check(scores)) return PyErr_Format(PyExc_TypeError, "scores must be a dict");
  std::map<std::string, Answer> table;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(scores, &pos, &k, &v)) {
    Py_ssize_t key_len = 0;
    const char* key_text = PyUnicode_AsUTF8AndSize(k, &key_len);
    if (!key_text) return nullptr;
    const std::string key(key_text, static_cast<std::size_t>(key_len));
    if (v == Py_None) {
      table[key] = std::monostate{};
    } else if (PyUnicode_Check(v)) {
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(v, &len);
      if (!text) return nullptr;
      table[key] = std::string(text, static_cast<std::size_t>(len));
    } else {
      const double d = PyFloat_AsDouble(v);
      if (d == -1.0 && PyErr_Occurred()) return nullptr;
      table[key] = d;
    }
  }
  auto gate = std::make_shared<AdmissionGate>();
  gate->scorer = std::make_shared<TableScorer>(std::move(table));
  gate->threshold = threshold;
  gate->score_kind = static_cast<std::uint8_t>(kind);
  backend.admission_gate().replace(std::move(gate));
  Py_RETURN_NONE;
}

// calls() -> how many times a scorer of this module was asked; reset_calls() -> None.
PyObject* calls(PyObject*, PyObject*) { return PyLong_FromLong(g_calls.load()); }
PyObject* reset_calls(PyObject*, PyObject*) {
  g_calls = 0;
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"install_gate", install_gate, METH_VARARGS, nullptr},
    {"calls", calls, METH_NOARGS, nullptr},
    {"reset_calls", reset_calls, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quarn_gate_probe", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__quarn_gate_probe(void) { return PyModule_Create(&kModule); }
