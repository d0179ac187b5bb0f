/* _quarn_capsule_probe: reads the capsules of quarn_dizoziz.Engine the way a sibling module written
 * in C would, through include/quarn_dizoziz/capsules.h only. */
#define Py_LIMITED_API 0x030B0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "quarn_dizoziz/capsules.h"

/* The fields are read straight from memory laid out by another module, so a header change that
   moves them must stop the build here. The numbers assume 8-byte pointers: a 24-byte key_id and
   two 16-byte object and table pairs make 56, with the pairs at 24 and 40. */
_Static_assert(sizeof(quarn_keyring_signer_handle) == 56, "keyring signer handle");
_Static_assert(offsetof(quarn_keyring_signer_handle, signer) == 24, "signer offset");
_Static_assert(offsetof(quarn_keyring_signer_handle, pqc_signer) == 40, "pqc signer offset");
_Static_assert(sizeof(quarn_runtime_handle) == 16, "runtime handle");
_Static_assert(sizeof(quarn_backend_dispatch) == 16, "backend dispatch");
_Static_assert(offsetof(quarn_backend_dispatch, backend) == 8, "backend offset");
_Static_assert(sizeof(quarn_local_signer_ref) == 8, "local signer");
_Static_assert(sizeof(quarn_executor_holder) == 24, "executor holder");
_Static_assert(sizeof(quarn_async_executor) == 16, "executor");
_Static_assert(sizeof(quarn_async_executor_vtable) == 24, "executor table");
_Static_assert(sizeof(quarn_task_opaque) == 16, "task opaque");
/* Four words: release, size, alignment and poll, in the order probe_vtable fills them. */
_Static_assert(sizeof(quarn_task_vtable) == 32, "task table");

/* PyCapsule_GetPointer compares the names and sets a Python exception on a mismatch, so callers
   can simply return NULL. */
static void* payload(PyObject* capsule, const char* name) { return PyCapsule_GetPointer(capsule, name); }

/* Turns a filled buffer into bytes when rc is 0, or else into a RuntimeError whose text is the
   buffer's content. The buffer is used up on either path, so callers must not free it again. */
static PyObject* buffer_result(int32_t rc, quarn_buffer* b, void (*free_fn)(quarn_buffer*)) {
  PyObject* out;
  if (rc == 0) {
    out = PyBytes_FromStringAndSize((const char*)b->data, (Py_ssize_t)b->len);
  } else {
    PyObject* text = PyUnicode_FromStringAndSize((const char*)b->data, (Py_ssize_t)b->len);
    /* If the text is not valid UTF-8, the decoding error is already set and is the one raised. */
    if (text) {
      PyErr_SetObject(PyExc_RuntimeError, text);
      Py_DECREF(text);
    }
    out = NULL;
  }
  /* The content has been copied into a Python object by now. The memory goes back through the
     function from the same operation table that filled it, not through this module's free. */
  free_fn(b);
  return out;
}

/* keyring_signer(capsule) -> dict of what the payload says. */
static PyObject* keyring_signer(PyObject* self, PyObject* capsule) {
  (void)self;
  quarn_keyring_signer_handle* h = payload(capsule, QUARN_CAPSULE_KEYRING_SIGNER);
  if (!h) return NULL;
  PyObject* d = PyDict_New();
  if (!d) return NULL;
  /* The explicit length is used, so the key id need not end in a NUL. */
  PyObject* v = PyUnicode_FromStringAndSize(h->key_id.data, (Py_ssize_t)h->key_id.len);
  /* The dictionary takes a reference of its own, so ours is dropped after each insertion. */
  PyDict_SetItemString(d, "key_id", v);
  Py_XDECREF(v);
  v = PyBool_FromLong(h->key_id.capacity >= h->key_id.len);
  PyDict_SetItemString(d, "key_id_capacity_ok", v);
  Py_XDECREF(v);
  v = PyBool_FromLong(h->signer.object != NULL);
  PyDict_SetItemString(d, "has_signer", v);
  Py_XDECREF(v);
  /* A handle may come without a signer. The table is used only when the object is set, and the
     dictionary then lacks the alias and public key entries. */
  if (h->signer.object) {
    const quarn_hardware_signer_ops* ops = h->signer.ops;
    v = PyLong_FromUnsignedLongLong(ops->abi_version);
    PyDict_SetItemString(d, "signer_abi_version", v);
    Py_XDECREF(v);
    uint64_t len = 0;
    /* The alias is only copied, with the length reported through len; unlike the public key, it
       does not come in a buffer that has to be given back. */
    const char* alias = ops->key_alias(h->signer.object, &len);
    v = PyUnicode_FromStringAndSize(alias, (Py_ssize_t)len);
    PyDict_SetItemString(d, "signer_alias", v);
    Py_XDECREF(v);
    quarn_buffer b = {0};
    /* public_key finishes before buffer_result starts, and b is passed by address, so
       buffer_result sees the filled buffer. Starting from zeros keeps its fields defined. */
    v = buffer_result(ops->public_key(h->signer.object, &b), &b, ops->buffer_free);
    if (!v) {
      /* On failure the exception is already set, and the half-filled dictionary must be dropped. */
      Py_DECREF(d);
      return NULL;
    }
    PyDict_SetItemString(d, "signer_public_key", v);
    Py_DECREF(v);
  }
  v = PyBool_FromLong(h->pqc_signer.object != NULL);
  PyDict_SetItemString(d, "has_pqc_signer", v);
  Py_XDECREF(v);
  /* Same steps as for the first signer, but with the PQC signer's own table type. */
  if (h->pqc_signer.object) {
    const quarn_pqc_signer_ops* ops = h->pqc_signer.ops;
    uint64_t len = 0;
    const char* alias = ops->key_alias(h->pqc_signer.object, &len);
    v = PyUnicode_FromStringAndSize(alias, (Py_ssize_t)len);
    PyDict_SetItemString(d, "pqc_alias", v);
    Py_XDECREF(v);
    quarn_buffer b = {0};
    v = buffer_result(ops->public_key(h->pqc_signer.object, &b), &b, ops->buffer_free);
    if (!v) {
      Py_DECREF(d);
      return NULL;
    }
    PyDict_SetItemString(d, "pqc_public_key", v);
    Py_DECREF(v);
  }
  return d;
}

/* keyring_sign(capsule, message, pqc) -> signature bytes by the signer (or the PQC signer), with a
 * reference of our own taken through clone and given back through release. */
static PyObject* keyring_sign(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  const char* msg;
  Py_ssize_t len;
  int pqc = 0;
  /* The message may be any bytes-like object and may contain NULs. It is borrowed from args and
     stays valid for the call; pqc is optional and defaults to 0. */
  if (!PyArg_ParseTuple(args, "Oy#|p", &capsule, &msg, &len, &pqc)) return NULL;
  quarn_keyring_signer_handle* h = payload(capsule, QUARN_CAPSULE_KEYRING_SIGNER);
  if (!h) return NULL;
  quarn_buffer b = {0};
  int32_t rc;
  if (pqc) {
    const quarn_pqc_signer_ops* ops = h->pqc_signer.ops;
    /* Without a PQC signer the answer is None and not an error, so a caller can tell this from a
       failed signature. */
    if (!h->pqc_signer.object) Py_RETURN_NONE;
    quarn_ref mine = ops->clone(h->pqc_signer.object);
    rc = ops->sign(mine, (const uint8_t*)msg, (uint64_t)len, &b);
    /* The reference is given back before rc is looked at, so it is released whether signing worked
       or not. The buffer is read only afterwards and so must not depend on this reference. */
    ops->release(mine);
    return buffer_result(rc, &b, ops->buffer_free);
  }
  const quarn_hardware_signer_ops* ops = h->signer.ops;
  quarn_ref mine = ops->clone(h->signer.object);
  rc = ops->sign(mine, (const uint8_t*)msg, (uint64_t)len, &b);
  ops->release(mine);
  return buffer_result(rc, &b, ops->buffer_free);
}

/* runtime_handle(capsule) -> (kind, shared is set) */
static PyObject* runtime_handle(PyObject* self, PyObject* capsule) {
  (void)self;
  quarn_runtime_handle* h = payload(capsule, QUARN_CAPSULE_RUNTIME_HANDLE);
  if (!h) return NULL;
  /* K expects an unsigned long long, hence the cast; O adds its own reference to the shared True
     or False object. */
  return Py_BuildValue("(KO)", (unsigned long long)h->kind, h->shared ? Py_True : Py_False);
}

/* local_signer(capsule) -> the counted reference's address (not 0) */
static PyObject* local_signer(PyObject* self, PyObject* capsule) {
  (void)self;
  quarn_local_signer_ref* r = payload(capsule, QUARN_CAPSULE_LOCAL_SIGNER);
  if (!r) return NULL;
  /* Only the address is reported, the signer itself is not touched. */
  return PyLong_FromVoidPtr(r->signer);
}

/* executor(capsule) -> dict: abi_version, reserved0, whether the record lies elsewhere than the
 * holder, whether both functions are set. */
static PyObject* executor(PyObject* self, PyObject* capsule) {
  (void)self;
  quarn_executor_holder* h = payload(capsule, QUARN_CAPSULE_EXECUTOR);
  if (!h) return NULL;
  /* The holder keeps a pointer to the executor record and not the record itself; the comparison of
     the two addresses below shows this. */
  quarn_async_executor* e = h->executor;
  return Py_BuildValue("{s:K,s:K,s:O,s:O,s:O}", "abi_version", (unsigned long long)e->vtable->abi_version,
                       "reserved0", (unsigned long long)h->reserved0, "record_is_elsewhere",
                       ((void*)e != (void*)h) ? Py_True : Py_False, "has_data", e->data ? Py_True : Py_False,
                       "has_functions", (e->vtable->spawn && e->vtable->drop) ? Py_True : Py_False);
}

/* ---- tasks ----------------------------------------------------------------------------------- */

typedef struct {
  /* Not atomic, so it relies on a task not being polled by two threads at once. */
  int polls;
  /* Both point to the static counters, which outlive the tasks. */
  atomic_int* done;
  atomic_int* released;
} probe_task;

/* The first call finds polls at 0, raises it to 1 and answers pending; the second counts the task
   as done and answers ready. A task thus needs two polls to finish. */
static int32_t probe_poll(void* task) {
  probe_task* t = task;
  /* Pending once, so that the runtime must come back to it. */
  if (t->polls++ == 0) return QUARN_TASK_PENDING;
  atomic_fetch_add(t->done, 1);
  return QUARN_TASK_READY;
}

/* Counts first, since the pointer to the counter lies in the task being freed. The task must not
   be used after this call. */
static void probe_release(void* task) {
  probe_task* t = task;
  atomic_fetch_add(t->released, 1);
  free(t);
}

/* The entries go by position, so their order must match the header: release, size, alignment,
   poll. */
static const quarn_task_vtable probe_vtable = {probe_release, sizeof(probe_task), _Alignof(probe_task), probe_poll};

/* Shared by all tasks in the process and changed from whichever thread polls or releases them,
   hence atomic. wait_done reads them and reset_counts clears them. */
static atomic_int g_done;
static atomic_int g_released;

typedef struct {
  quarn_async_executor* exec;
  int count;
} spawner_args;

/* Makes no Python calls, because it runs without the interpreter lock and perhaps on a thread
   Python does not know. */
static void spawn_tasks(quarn_async_executor* e, int count) {
  for (int i = 0; i < count; ++i) {
    /* calloc leaves polls at 0, which the first poll depends on. */
    probe_task* t = calloc(1, sizeof *t);
    quarn_task_opaque* o = malloc(sizeof *o);
    /* There is no way to raise a Python error from here, so running out of memory ends the
       process. */
    if (!t || !o) abort();
    t->done = &g_done;
    t->released = &g_released;
    o->task = t;
    o->vtable = &probe_vtable;
    /* Task and record are handed over with this call and not touched here again; the executor may
       already be running the task on another thread. */
    e->vtable->spawn(e->data, o);
  }
}

static void* spawner_main(void* p) {
  spawner_args* a = p;
  spawn_tasks(a->exec, a->count);
  return NULL;
}

/* spawn(capsule, count, from_thread) -> None: spawns `count` tasks, from a thread of our own that
 * never held the interpreter lock, or from this thread with the lock released. */
static PyObject* spawn(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  int count, from_thread;
  if (!PyArg_ParseTuple(args, "Oip", &capsule, &count, &from_thread)) return NULL;
  quarn_executor_holder* h = payload(capsule, QUARN_CAPSULE_EXECUTOR);
  if (!h) return NULL;
  /* Lives on this stack frame and is shared with the new thread by pointer, which works because
     that thread is joined before the function returns. */
  spawner_args a = {h->executor, count};
  int rc = 0;
  /* No Python call is allowed until the lock is back, so a thread error is carried out in rc and
     raised below. */
  Py_BEGIN_ALLOW_THREADS
  if (from_thread) {
    pthread_t th;
    rc = pthread_create(&th, NULL, spawner_main, &a);
    /* Joining waits for the spawning thread only, not for the tasks; wait_done is for those. */
    if (rc == 0) pthread_join(th, NULL);
  } else {
    spawn_tasks(a.exec, a.count);
  }
  Py_END_ALLOW_THREADS
  if (rc != 0) return PyErr_Format(PyExc_RuntimeError, "pthread_create failed: %d", rc);
  Py_RETURN_NONE;
}

/* wait_done(target, spins) -> (done, released): yields the processor until `target` tasks are done
 * and released, at most `spins` times, with the interpreter lock released. */
static PyObject* wait_done(PyObject* self, PyObject* args) {
  (void)self;
  int target;
  long spins;
  if (!PyArg_ParseTuple(args, "il", &target, &spins)) return NULL;
  Py_BEGIN_ALLOW_THREADS
  for (long i = 0; i < spins; ++i) {
    /* Both counters must reach the target, because a task is counted as done in its poll and as
       released only later. */
    if (atomic_load(&g_done) >= target && atomic_load(&g_released) >= target) break;
    /* One pass sleeps about a millisecond, so spins is roughly a limit in milliseconds: 2000 gives
       up after two seconds or a little more. Running out is not an error, so the caller must
       compare the returned counts itself. */
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
  }
  Py_END_ALLOW_THREADS
  return Py_BuildValue("(ii)", atomic_load(&g_done), atomic_load(&g_released));
}

static PyObject* reset_counts(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  /* Call this only when the earlier tasks have been released; a straggler would otherwise be
     counted in the next round. */
  atomic_store(&g_done, 0);
  atomic_store(&g_released, 0);
  Py_RETURN_NONE;
}

/* backend_dispatch(capsule) -> (kind, has_backend) of an outbound-queue capsule. */
static PyObject* backend_dispatch(PyObject* self, PyObject* capsule) {
  (void)self;
  quarn_backend_dispatch* d = payload(capsule, QUARN_CAPSULE_OUTBOUND_QUEUE);
  if (!d) return NULL;
  return Py_BuildValue("(KO)", (unsigned long long)d->kind, d->backend ? Py_True : Py_False);
}

/* blob_storage(capsule) -> (kind, has_backend) of a blob-storage capsule. */
static PyObject* blob_storage(PyObject* self, PyObject* capsule) {
  (void)self;
  /* The same struct as for the outbound queue; only the capsule name keeps the two apart, so
     passing the wrong capsule raises an error. */
  quarn_backend_dispatch* d = payload(capsule, QUARN_CAPSULE_BLOB_STORAGE);
  if (!d) return NULL;
  return Py_BuildValue("(KO)", (unsigned long long)d->kind, d->backend ? Py_True : Py_False);
}

/* trust_score(capsule, key_id, score_kind) -> (rc, score or error text), asked through the
 * scorer's operation table with a reference of our own. */
static PyObject* trust_score(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  const char* key;
  Py_ssize_t len;
  int kind;
  if (!PyArg_ParseTuple(args, "Os#i", &capsule, &key, &len, &kind)) return NULL;
  quarn_interface_ref* r = payload(capsule, QUARN_CAPSULE_TRUST_SCORING);
  if (!r) return NULL;
  const quarn_trust_scoring_ops* ops = r->ops;
  /* The version is checked before another entry is used, since the layout of the rest depends on
     it. */
  if (ops->abi_version != QUARN_TRUST_SCORING_OPS_ABI_VERSION) return PyErr_Format(PyExc_RuntimeError, "abi");
  quarn_ref mine = ops->clone(r->object);
  double score = 0.0;
  quarn_buffer error = {0};
  /* kind is narrowed to one byte, so only 0 to 255 arrive unchanged. */
  int32_t rc = ops->score(mine, key, (uint64_t)len, (uint8_t)kind, &score, &error);
  ops->release(mine);
  if (rc == QUARN_TRUST_SCORE_OK) return Py_BuildValue("(id)", rc, score);
  /* On other codes error holds the text. Py_BuildValue copies it, so the buffer can be freed on
     the next line. */
  PyObject* out = Py_BuildValue("(is#)", rc, (const char*)error.data, (Py_ssize_t)error.len);
  ops->buffer_free(&error);
  return out;
}

/* The directory table of a capsule, checked for the layout this probe was built against. */
static const quarn_federation_directory_ops* directory_ops(PyObject* capsule, quarn_ref* object) {
  /* The table and the object are borrowed from the capsule and last only as long as it does. The
     object is handed out only once the version matches, so a NULL result leaves the caller's
     variable as it was. */
  quarn_interface_ref* r = payload(capsule, QUARN_CAPSULE_FEDERATION_DIRECTORY);
  if (!r) return NULL;
  const quarn_federation_directory_ops* ops = r->ops;
  if (ops->abi_version != QUARN_DIRECTORY_OPS_ABI_VERSION) {
    PyErr_SetString(PyExc_RuntimeError, "directory abi");
    return NULL;
  }
  *object = r->object;
  return ops;
}

/* Used for success and failure alike: a nonzero rc is returned with its text instead of being
   raised. */
static PyObject* directory_answer(const quarn_federation_directory_ops* ops, int32_t rc, quarn_buffer* out) {
  PyObject* text = PyUnicode_FromStringAndSize((const char*)out->data, (Py_ssize_t)out->len);
  /* Freed before the check, so that a text that fails to decode does not leak the buffer. */
  ops->buffer_free(out);
  if (!text) return NULL;
  /* N hands over our reference to the text, where O would leave one too many. */
  return Py_BuildValue("(iN)", rc, text);
}

/* directory(capsule) -> (abi_version, backend_kind, slot_count). */
static PyObject* directory(PyObject* self, PyObject* capsule) {
  (void)self;
  quarn_ref object = NULL;
  const quarn_federation_directory_ops* ops = directory_ops(capsule, &object);
  if (!ops) return NULL;
  return Py_BuildValue("(KKK)", (unsigned long long)ops->abi_version, (unsigned long long)ops->backend_kind,
                       (unsigned long long)ops->slot_count);
}

/* directory_call(capsule, slot, args_json) -> (rc, answer): slot N found by its offset, as any
 * sibling that numbers the slots finds it; called without the interpreter lock, on a reference of
 * the probe's own. */
static PyObject* directory_call(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  unsigned long long slot;
  const char* json;
  Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "OKs#", &capsule, &slot, &json, &len)) return NULL;
  quarn_ref object = NULL;
  const quarn_federation_directory_ops* ops = directory_ops(capsule, &object);
  if (!ops) return NULL;
  /* Must come before the offset is computed, as a larger number would read past the table's slots. */
  if (slot >= ops->slot_count) {
    PyErr_SetString(PyExc_IndexError, "no such slot");
    return NULL;
  }
  quarn_directory_slot fn;
  /* Slot 0 lies at the first slot offset and slot 2 two pointers, or 16 bytes, after it. Copying
     the bytes avoids reading the table through a pointer of another type. */
  memcpy(&fn, (const char*)ops + QUARN_DIRECTORY_FIRST_SLOT_OFFSET + slot * sizeof(quarn_directory_slot), sizeof fn);
  quarn_ref mine = ops->clone(object);
  quarn_buffer out = {0};
  int32_t rc;
  /* The argument text stays valid without the lock because args still holds its string. No Python
     call may be made before the lock is taken back. */
  Py_BEGIN_ALLOW_THREADS rc = fn(mine, json, (uint64_t)len, &out);
  ops->release(mine);
  Py_END_ALLOW_THREADS
  return directory_answer(ops, rc, &out);
}

/* directory_lookup_lease(capsule, instance_name) -> (rc, answer), through the field named for it. */
static PyObject* directory_lookup_lease(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* capsule;
  const char* key;
  if (!PyArg_ParseTuple(args, "Os", &capsule, &key)) return NULL;
  quarn_ref object = NULL;
  const quarn_federation_directory_ops* ops = directory_ops(capsule, &object);
  if (!ops) return NULL;
  /* The name is put in a list and dumped by Python's json module, so quotes and backslashes in it
     are escaped correctly. */
  PyObject* list = Py_BuildValue("[s]", key);
  if (!list) return NULL;
  PyObject* json_module = PyImport_ImportModule("json");
  PyObject* text = json_module ? PyObject_CallMethod(json_module, "dumps", "O", list) : NULL;
  Py_XDECREF(json_module);
  Py_DECREF(list);
  if (!text) return NULL;
  Py_ssize_t len = 0;
  /* The pointer leads into text itself, so text must be kept until the lookup has returned. */
  const char* json = PyUnicode_AsUTF8AndSize(text, &len);
  if (!json) {
    Py_DECREF(text);
    return NULL;
  }
  quarn_buffer out = {0};
  /* Runs on the capsule's own reference and with the lock held, unlike directory_call; the
     caller's hold on the capsule keeps the object alive. */
  int32_t rc = ops->lookup_shared_instance_lease(object, json, (uint64_t)len, &out);
  Py_DECREF(text);
  return directory_answer(ops, rc, &out);
}

/* The flag must fit the function's parameters: METH_O passes the single argument itself,
   METH_VARARGS a tuple to be parsed. The row of NULLs ends the table. */
static PyMethodDef probe_methods[] = {
    {"directory", directory, METH_O, NULL},
    {"directory_call", directory_call, METH_VARARGS, NULL},
    {"directory_lookup_lease", directory_lookup_lease, METH_VARARGS, NULL},
    {"blob_storage", blob_storage, METH_O, NULL},
    {"trust_score", trust_score, METH_VARARGS, NULL},
    {"backend_dispatch", backend_dispatch, METH_O, NULL},
    {"keyring_signer", keyring_signer, METH_O, NULL},
    {"keyring_sign", keyring_sign, METH_VARARGS, NULL},
    {"runtime_handle", runtime_handle, METH_O, NULL},
    {"local_signer", local_signer, METH_O, NULL},
    {"executor", executor, METH_O, NULL},
    {"spawn", spawn, METH_VARARGS, NULL},
    {"wait_done", wait_done, METH_VARARGS, NULL},
    {"reset_counts", reset_counts, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in globals, here the two task counters, and
   so does not support sub-interpreters. */
static struct PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "_quarn_capsule_probe", NULL, -1, probe_methods,
                                          NULL, NULL, NULL, NULL};

/* The import system looks for PyInit_ followed by the module name, so renaming the module means
   renaming this function too. */
PyMODINIT_FUNC PyInit__quarn_capsule_probe(void) { return PyModule_Create(&probe_module); }
