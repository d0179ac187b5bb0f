/*
 * Builds two Python classes on the CPython C API: an iterator that replays ready-made strings, and
 * a lock-protected wrapper around the reconsideration trackers. A stream is filled once by
 * new_scoring_factor_stream, and its plain and asynchronous iteration then advance one shared
 * cursor. A guard gets its C++ state from its constructor, and its two methods reach the trackers
 * through with_guard. Both type objects are created on first request and cached in globals, while
 * the deallocators free what the instances own.
 */
#include "ffi/aux_types.hpp"

#include <mutex>

#include "quarn/verify/reconsider_guard.hpp"

namespace quarn::ffi {

// The guard's trackers behind one mutex. A call aborted by an internal fault while holding the
// mutex marks the guard broken: its trackers may be half-updated, so every later call refuses.
struct DosGuardState {
  // Taken before broken is read and held until the call on the trackers has ended.
  std::mutex mu;
  bool broken = false;
  verify::ReconsiderGuard guard;
};
// Defined here because the header leaves DosGuardState incomplete, and deleting it needs the full
// type.
void DosGuardDeleter::operator()(DosGuardState* s) const { delete s; }
std::unique_ptr<DosGuardState, DosGuardDeleter> make_dos_guard_state() {
  return std::unique_ptr<DosGuardState, DosGuardDeleter>(new DosGuardState());
}

namespace {

// ---------------------------------------------------------------------------------------------
// ScoringFactorStream

struct StreamObject {
  // The Python header has to come first, since the object is cast between PyObject* and
  // StreamObject*. tp_alloc hands back zeroed memory and runs no C++ constructors, so the vector
  // and the string are held through owning pointers.
  PyObject_HEAD
  std::vector<std::string>* items;
  std::string* summary;
  // Index of the next item to hand out, from 0 up to items->size(). Nothing rewinds it, so a
  // stream can be read through once.
  size_t cursor;
  bool borrowed;  // exclusive borrow held by __next__ / __anext__
};

// Null until the matching type function first succeeds. The globals keep the reference, and
// callers borrow it.
PyObject* g_stream_type = nullptr;
PyObject* g_guard_type = nullptr;

// An instance of a heap type owns a reference to its type. The type is read before the memory
// goes, and its reference is dropped last, because tp_free is still needed from it.
void free_object(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// The C++ members go first, as free_object releases the memory that holds their pointers.
void stream_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  delete s->items;
  delete s->summary;
  free_object(self);
}

// Returns null so that a slot can set the exception and leave in a single return statement.
PyObject* borrow_error() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return nullptr;
}

// Shared access (aiter, iter, len, summary) is refused while __anext__ holds the stream
// exclusively (it runs Python code, the asyncio calls, meanwhile).
PyObject* mutably_borrowed_error() {
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return nullptr;
}

// Serves both iter() and aiter() by returning the stream itself with a new reference. A second
// loop therefore goes on from the current cursor: after one item of three has been read, it yields
// the remaining two.
PyObject* stream_self(PyObject* self) {
  if (reinterpret_cast<StreamObject*>(self)->borrowed) return mutably_borrowed_error();
  Py_INCREF(self);
  return self;
}

// Refuses while stream_anext has the stream borrowed, but does not set the flag itself, since it
// makes no calls into asyncio.
PyObject* stream_next(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  if (s->borrowed) return borrow_error();
  if (s->cursor >= s->items->size()) return nullptr;  // StopIteration without a value
  const std::string& item = (*s->items)[s->cursor++];
  return PyUnicode_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(item.size()));
}

// Wraps the next item in an asyncio future that already has its result, so awaiting it does not
// wait. With two items, the first two calls return futures and the third raises StopAsyncIteration
// with the cursor at 2.
PyObject* stream_anext(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  if (s->borrowed) return borrow_error();
  // The asyncio calls below can run Python code that comes back to this same stream. The flag
  // makes such a nested call fail instead of moving the cursor midway.
  s->borrowed = true;
  if (s->cursor >= s->items->size()) {
    s->borrowed = false;
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  // The copy and the cursor step are both done before any Python code runs.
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
          // A future without a result would leave the awaiting caller hanging. Clearing it makes
          // the function return null with the exception from set_result still pending.
          Py_CLEAR(future);
        } else {
          Py_DECREF(r);
        }
      }
      Py_DECREF(loop);
    }
    Py_DECREF(asyncio);
  }
  // Reached on success and on failure of the asyncio calls alike. A flag left set would make the
  // stream refuse all later use.
  s->borrowed = false;
  return future;
}

// Counts all the items, not those left: a stream of three still reports 3 after two reads. A
// result of -1 tells the interpreter that an exception is set.
Py_ssize_t stream_len(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  if (s->borrowed) {
    mutably_borrowed_error();
    return -1;
  }
  return static_cast<Py_ssize_t>(s->items->size());
}

// Tells make_method how to reach the C++ object behind a Python one and when to refuse the call.
// The refusal comes back as a record here, whereas the slot functions set the Python exception
// directly.
struct StreamTraits {
  using Self = StreamObject;
  static constexpr const char* class_name = "ScoringFactorStream";
  static Self& get(PyObject* self) { return *reinterpret_cast<StreamObject*>(self); }
  static std::optional<PyErrRecord> ensure_usable(Self& s) {
    if (s.borrowed) return PyErrRecord::make(PyExc::RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
};

// The table is static because the returned span points into it. The summary is handed out as a
// copy, so reading it does not use it up.
std::span<const MethodDef> scoring_factor_stream_methods() {
  static const MethodDef k[] = {
      make_method<StreamTraits, kUsable>(
          "summary",
          "summary($self)\n--\n\nThe terminal `StreamSummary` JSON (emitted/skipped/aborted/\n"
          "cache_hit/evaluated_at_unix_ms). Read after the loop completes.",
          params(),
          [](StreamObject& s) { return std::string(*s.summary); }),
  };
  return k;
}

// ---------------------------------------------------------------------------------------------
// ReconsiderDosGuard

struct GuardObject {
  // The header comes first for the same casts as in StreamObject. state stays null from allocation
  // until the constructor fills it in.
  PyObject_HEAD
  DosGuardState* state;
};

// Also copes with a null state, since deleting a null pointer does nothing.
void guard_dealloc(PyObject* self) {
  auto* g = reinterpret_cast<GuardObject*>(self);
  DosGuardDeleter{}(g->state);
  g->state = nullptr;
  free_object(self);
}

PyObject* guard_repr(PyObject*) { return PyUnicode_FromString("ReconsiderDosGuard()"); }

// Used for the constructor, where no instance exists yet, hence the empty Self. Method calls go
// through GuardMethodTraits.
struct GuardTraits {
  struct Self {};
  static constexpr const char* class_name = "ReconsiderDosGuard";
};

struct GuardMethodTraits {
  using Self = DosGuardState;
  static constexpr const char* class_name = "ReconsiderDosGuard";
  static Self& get(PyObject* self) { return *reinterpret_cast<GuardObject*>(self)->state; }
  // Does not look at broken, because that flag may be read only under the mutex. with_guard makes
  // the check.
  static std::optional<PyErrRecord> ensure_usable(Self&) { return std::nullopt; }
};

// Runs `fn` on the trackers under the guard's mutex, refusing a guard a fault left broken.
template <class F>
auto with_guard(DosGuardState& g, F&& fn) -> Result<decltype(fn(g.guard)), PyErrRecord> {
  // The lock is declared before mark, so mark is destroyed first and sets broken while the mutex
  // is still held. A thread waiting for the lock then sees the flag.
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.broken) return fail(PyErrRecord::make(PyExc::RuntimeError, "ReconsiderDosGuard mutex poisoned"));
  // done is still false in the destructor when fn leaves by an exception. The exception travels
  // on, and later calls get the RuntimeError above. An ordinary return sets done first and leaves
  // the guard usable.
  struct MarkOnUnwind {
    DosGuardState& g;
    bool done = false;
    ~MarkOnUnwind() {
      if (!done) g.broken = true;
    }
  } mark{g};
  // A void call needs its own branch, as its result cannot be stored while done is set.
  if constexpr (std::is_void_v<decltype(fn(g.guard))>) {
    fn(g.guard);
    mark.done = true;
    return {};
  } else {
    auto out = fn(g.guard);
    mark.done = true;
    return out;
  }
}

std::span<const MethodDef> guard_methods() {
  static const MethodDef k[] = {
      make_method<GuardMethodTraits, kUnguardedCall>(
          "admit_filing",
          "admit_filing($self, event_id, requester_id, target_id, now_ms)\n--\n\n"
          "Decide a reconsideration filing. The harassment cluster is checked first, then the requester's "
          "rolling budget, then the event's rate limit; an admitted filing is recorded in all three. Returns the "
          "decision as compact JSON: {\"admitted\":true} or {\"admitted\":false,\"rejection\":{...}}. now_ms is "
          "the caller's wall clock, int(time.time() * 1000).",
          params(str_arg("event_id"), str_arg("requester_id"), str_arg("target_id"), int_arg<std::uint64_t>("now_ms")),
          [](DosGuardState& g, std::string_view event_id, std::string_view requester_id, std::string_view target_id,
             std::uint64_t now_ms) {
            return with_guard(g, [&](verify::ReconsiderGuard& guard) {
              return guard.admit_filing_json(event_id, requester_id, target_id, now_ms);
            });
          }),
      make_method<GuardMethodTraits, kUnguardedCall>(
          "record_outcome",
          "record_outcome($self, event_id, requester_id, outcome)\n--\n\n"
          "Settle a filing: 'successful' frees its event slot and gives the requester a budget slot back; "
          "'rejected' and 'withdrawn' free the event slot only.",
          params(str_arg("event_id"), str_arg("requester_id"), str_arg("outcome")),
          [](DosGuardState& g, std::string_view event_id, std::string_view requester_id,
             std::string_view outcome) -> Result<void, PyErrRecord> {
            // Parsed before the lock is taken, so an unknown outcome gives a ValueError without
            // touching the trackers or marking the guard broken.
            auto parsed = verify::parse_filing_outcome(outcome);
            if (!parsed) return fail(PyErrRecord::make(PyExc::ValueError, std::move(parsed.error())));
            return with_guard(g, [&](verify::ReconsiderGuard& guard) {
              guard.record_outcome(event_id, requester_id, *parsed);
            });
          }),
  };
  return k;
}

// The lambda runs when Python constructs a guard, not while the type is being built. Its call to
// reconsider_dos_guard_type then returns the cached type and does not recurse.
newfunc guard_new() {
  return make_constructor<GuardTraits>(params(), []() -> Result<PyRef, PyErrRecord> {
    PyObject* type = reconsider_dos_guard_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (!obj) return fail(PyErrRecord::make(PyExc::RuntimeError, "ReconsiderDosGuard allocation failed"));
    // Ownership passes to the Python object, and guard_dealloc deletes the state.
    reinterpret_cast<GuardObject*>(obj)->state = make_dos_guard_state().release();
    return PyRef(obj);
  });
}

}  // namespace

// Returns null with a Python exception set if creation fails. The global then stays null, so the
// next call tries again.
PyObject* scoring_factor_stream_type() {
  if (g_stream_type) return g_stream_type;
  PyMethodDef* methods = build_method_table({scoring_factor_stream_methods()});
  static const char kDoc[] =
      "Asynchronous iterator over a completed scoring-factor stream, returned by "
      "aggregate_scoring_factors_stream. The aggregates were computed eagerly at call time, sharing the batch "
      "path's cache and rollup, and are replayed as the caller awaits: each __anext__ hands back an already-resolved asyncio "
      "future wrapping the next ScoringFactorAggregate JSON string, so `async for` returns each row without "
      "blocking the event loop, and StopAsyncIteration is raised when the buffer is drained. A plain `for` reads "
      "the same rows. The Python surface carries no asynchronous-runtime bridge; the stop and cache semantics "
      "live in the store-level operation.";
  // The slots and the spec can live on the stack, as PyType_FromSpec reads them during the call.
  // The method table has to outlive the type, which keeps pointing at it.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&stream_dealloc)},
      {Py_tp_methods, methods},
      {Py_am_aiter, reinterpret_cast<void*>(&stream_self)},
      {Py_am_anext, reinterpret_cast<void*>(&stream_anext)},
      {Py_tp_iter, reinterpret_cast<void*>(&stream_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(&stream_next)},
      {Py_mp_length, reinterpret_cast<void*>(&stream_len)},
      {0, nullptr},
  };
  // The type names no module of ours: its __module__ reads "builtins" (the interpreter warns about
  // a name without one, so it is spelt out); the module still exposes it as an attribute.
  PyType_Spec spec = {"builtins.ScoringFactorStream", static_cast<int>(sizeof(StreamObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  g_stream_type = PyType_FromSpec(&spec);
  return g_stream_type;
}

// Allocates through the type's slot because the type disallows instantiation from Python. An empty
// PyRef means the type or the object could not be created.
PyRef new_scoring_factor_stream(std::vector<std::string> items, std::string summary) {
  PyObject* type = scoring_factor_stream_type();
  if (!type) return PyRef();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!obj) return PyRef();
  auto* s = reinterpret_cast<StreamObject*>(obj);
  // Both strings and vector move to the heap, and stream_dealloc deletes them.
  s->items = new std::vector<std::string>(std::move(items));
  s->summary = new std::string(std::move(summary));
  s->cursor = 0;
  s->borrowed = false;
  return PyRef(obj);
}

PyObject* reconsider_dos_guard_type() {
  if (g_guard_type) return g_guard_type;
  // Built once, even if type creation fails and is tried again.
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
      {Py_tp_methods, build_method_table({guard_methods()})},
      {Py_tp_dealloc, reinterpret_cast<void*>(&guard_dealloc)},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE Python code cannot subclass the guard. guard_new depends on that,
  // as it allocates exactly this type.
  PyType_Spec spec = {"quarn_dizoziz.ReconsiderDosGuard", static_cast<int>(sizeof(GuardObject)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  g_guard_type = PyType_FromSpec(&spec);
  return g_guard_type;
}

}  // namespace quarn::ffi
