#include "ffi/aux_types.hpp"

namespace quarn::ffi {

struct DosGuardState {};
void DosGuardDeleter::operator()(DosGuardState* s) const { delete s; }
std::unique_ptr<DosGuardState, DosGuardDeleter> make_dos_guard_state() {
  return std::unique_ptr<DosGuardState, DosGuardDeleter>(new DosGuardState());
}

namespace {

// ---------------------------------------------------------------------------------------------
// ScoringFactorStream

struct StreamObject {
  PyObject_HEAD
  std::vector<std::string>* items;
  std::string* summary;
  size_t cursor;
  bool borrowed;  // exclusive borrow held by __next__ / __anext__
};

PyObject* g_stream_type = nullptr;
PyObject* g_guard_type = nullptr;

void free_object(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

void stream_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  delete s->items;
  delete s->summary;
  free_object(self);
}

PyObject* borrow_error() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return nullptr;
}

PyObject* stream_self(PyObject* self) {
  if (reinterpret_cast<StreamObject*>(self)->borrowed) return borrow_error();
  Py_INCREF(self);
  return self;
}

PyObject* stream_next(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  if (s->borrowed) return borrow_error();
  if (s->cursor >= s->items->size()) return nullptr;  // StopIteration without a value
  const std::string& item = (*s->items)[s->cursor++];
  return PyUnicode_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(item.size()));
}

PyObject* stream_anext(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  if (s->borrowed) return borrow_error();
  s->borrowed = true;
  if (s->cursor >= s->items->size()) {
    s->borrowed = false;
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  std::string item = (*s->items)[s->cursor++];
  PyObject* future = nullptr;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio) {
    PyObject* loop = PyObject_CallMethod(asyncio, "get_event_loop", nullptr);
    if (loop) {
      future = PyObject_CallMethod(loop, "create_future", nullptr);
      if (future) {
        PyObject* r = PyObject_CallMethod(future, "set_result", "s#", item.data(), static_cast<Py_ssize_t>(item.size()));
        if (!r) {
          Py_CLEAR(future);
        } else {
          Py_DECREF(r);
        }
      }
      Py_DECREF(loop);
    }
    Py_DECREF(asyncio);
  }
  s->borrowed = false;
  return future;
}

Py_ssize_t stream_len(PyObject* self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<StreamObject*>(self)->items->size());
}

struct StreamTraits {
  using Self = StreamObject;
  static constexpr const char* class_name = "ScoringFactorStream";
  static Self& get(PyObject* self) { return *reinterpret_cast<StreamObject*>(self); }
  static std::optional<PyErrRecord> ensure_usable(Self&) { return std::nullopt; }
};

std::span<const MethodDef> stream_methods() {
  static const MethodDef k[] = {
      make_method<StreamTraits, kUnguardedCall>(
          "summary", "summary($self)\n--\n\nThe terminal summary of the stream, as JSON text.", params(),
          [](StreamObject& s) { return std::string(*s.summary); }),
  };
  return k;
}

// ---------------------------------------------------------------------------------------------
// ReconsiderDosGuard

struct GuardObject {
  PyObject_HEAD
  DosGuardState* state;
};

void guard_dealloc(PyObject* self) {
  auto* g = reinterpret_cast<GuardObject*>(self);
  DosGuardDeleter{}(g->state);
  g->state = nullptr;
  free_object(self);
}

PyObject* guard_repr(PyObject*) { return PyUnicode_FromString("ReconsiderDosGuard()"); }

struct GuardTraits {
  struct Self {};
  static constexpr const char* class_name = "ReconsiderDosGuard";
};

newfunc guard_new() {
  return make_constructor<GuardTraits>(params(), []() -> Result<PyRef, PyErrRecord> {
    PyObject* type = reconsider_dos_guard_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (!obj) return fail(PyErrRecord::make(PyExc::RuntimeError, "ReconsiderDosGuard allocation failed"));
    reinterpret_cast<GuardObject*>(obj)->state = make_dos_guard_state().release();
    return PyRef(obj);
  });
}

}  // namespace

PyObject* scoring_factor_stream_type() {
  if (g_stream_type) return g_stream_type;
  PyMethodDef* methods = build_method_table({stream_methods()});
  static const char kDoc[] =
      "Replays scoring-factor aggregates that were computed eagerly at call time. Each __anext__ hands back an "
      "already-resolved asyncio future wrapping the next ScoringFactorAggregate JSON string; StopAsyncIteration is "
      "raised when the buffer is drained.";
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&stream_dealloc)},
      {Py_tp_methods, methods},
      {Py_am_aiter, reinterpret_cast<void*>(&stream_self)},
      {Py_am_anext, reinterpret_cast<void*>(&stream_anext)},
      {Py_tp_iter, reinterpret_cast<void*>(&stream_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(&stream_next)},
      {Py_sq_length, reinterpret_cast<void*>(&stream_len)},
      {0, nullptr},
  };
  PyType_Spec spec = {"quarn_dizoziz.ScoringFactorStream", static_cast<int>(sizeof(StreamObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  g_stream_type = PyType_FromSpec(&spec);
  return g_stream_type;
}

PyRef new_scoring_factor_stream(std::vector<std::string> items, std::string summary) {
  PyObject* type = scoring_factor_stream_type();
  if (!type) return PyRef();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!obj) return PyRef();
  auto* s = reinterpret_cast<StreamObject*>(obj);
  s->items = new std::vector<std::string>(std::move(items));
  s->summary = new std::string(std::move(summary));
  s->cursor = 0;
  s->borrowed = false;
  return PyRef(obj);
}

PyObject* reconsider_dos_guard_type() {
  if (g_guard_type) return g_guard_type;
  static newfunc ctor = guard_new();
  static const char kDoc[] =
      "ReconsiderDosGuard()\n--\n\n"
      "Wraps the verification core's reconsideration guard: per-event rate-limit counters, per-actor "
      "rolling-window budget timestamps and per-(requester, target) harassment cluster scores. Construct one per "
      "logical defence domain. The inner guard sits behind a mutex taken on every call, so an instance is safe "
      "to share between Python threads.";
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(ctor)},
      {Py_tp_repr, reinterpret_cast<void*>(&guard_repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&guard_dealloc)},
      {0, nullptr},
  };
  PyType_Spec spec = {"quarn_dizoziz.ReconsiderDosGuard", static_cast<int>(sizeof(GuardObject)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  g_guard_type = PyType_FromSpec(&spec);
  return g_guard_type;
}

}  // namespace quarn::ffi
