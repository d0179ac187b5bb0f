// _quarn_outbound_probe: a sibling module built from the same sources as quarn_dizoziz. It takes
// the engine's outbound-queue capsule and runs the queue's operations on the backend it designates,
// as a sibling does instead of opening a database of its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sqlite3.h>

#include <string>

#include "outbound/store.hpp"
#include "quarn_dizoziz/capsules.h"

namespace {


// The backend of the capsule, sharing the capsule's count for the call.
bool backend_of(PyObject* capsule, quarn::engine::BackendDispatch& out) {
  auto* d = static_cast<quarn_backend_dispatch*>(PyCapsule_GetPointer(capsule, QUARN_CAPSULE_OUTBOUND_QUEUE));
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

PyObject* raise_error(const quarn::errors::OutboundError& e) {
  PyErr_SetString(PyExc_RuntimeError, e.display().c_str());
  return nullptr;
}

// enqueue(capsule, sender_key_id, destination_key_id, body) -> queue_id
PyObject* enqueue(PyObject*, PyObject* args) {
  PyObject* capsule;
  const char *sender, *destination, *body;
  Py_ssize_t body_len;
  if (!PyArg_ParseTuple(args, "Ossy#", &capsule, &sender, &destination, &body, &body_len)) return nullptr;
  quarn::engine::BackendDispatch backend;
  if (!backend_of(capsule, backend)) return nullptr;
  quarn::outbound::EnqueueRequest r;
  r.sender_key_id = sender;
  r.destination_key_id = destination;
  r.message_type = "probe";
  r.edge_schema_version = "1";
  r.envelope_bytes = quarn::outbound::ByteView(reinterpret_cast<const std::uint8_t*>(body), body_len);
  r.body_sha256.fill(0x5a);
  r.body_size_bytes = 1;
  r.max_attempts = 3;
  r.ttl_seconds = 3600;
  r.next_attempt_after = quarn::utc_time(2020, 1, 1);
  PyThreadState* saved = PyEval_SaveThread();
  auto id = quarn::engine::with_store<quarn::outbound::Store>(
      backend, [&](auto& q) { return q.enqueue_outbound(r); });
  PyEval_RestoreThread(saved);
  if (!id) return raise_error(id.error());
  return PyUnicode_FromStringAndSize(id->data(), static_cast<Py_ssize_t>(id->size()));
}

// claim(capsule, batch_size) -> [queue_id, ...]
PyObject* claim(PyObject*, PyObject* args) {
  PyObject* capsule;
  long long batch;
  if (!PyArg_ParseTuple(args, "OL", &capsule, &batch)) return nullptr;
  quarn::engine::BackendDispatch backend;
  if (!backend_of(capsule, backend)) return nullptr;
  PyThreadState* saved = PyEval_SaveThread();
  auto rows = quarn::engine::with_store<quarn::outbound::Store>(
      backend, [&](auto& q) { return q.claim_pending_outbound({batch, 3600, "probe"}); });
  PyEval_RestoreThread(saved);
  if (!rows) return raise_error(rows.error());
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const auto& row : *rows) {
    PyObject* id = PyUnicode_FromStringAndSize(row.queue_id.data(), static_cast<Py_ssize_t>(row.queue_id.size()));
    if (!id || PyList_Append(list, id) < 0) {
      Py_XDECREF(id);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(id);
  }
  return list;
}

PyMethodDef kMethods[] = {
    {"enqueue", enqueue, METH_VARARGS, nullptr},
    {"claim", claim, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quarn_outbound_probe", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

// This module carries its own copy of the SQLite library: it must be initialised before it works
// on a connection that the engine's copy opened (both copies allocate from the same heap).
PyMODINIT_FUNC PyInit__quarn_outbound_probe(void) {
  if (sqlite3_initialize() != SQLITE_OK) {
    PyErr_SetString(PyExc_ImportError, "sqlite3_initialize failed");
    return nullptr;
  }
  return PyModule_Create(&kModule);
}
