// _quarn_frame_probe: a small extension module whose methods go through the same binding frame
// as the engine's, so the frame's behaviour (binding texts, conversions, notes, guards, panics,
// re-entry, lock release) can be tested from Python without an engine.
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ffi/frame.hpp"
#include "ffi/log_bridge.hpp"
#include "util/log.hpp"

namespace quarn::ffi {
namespace {

// State behind one Probe, which bodies on several threads may touch at once while the interpreter
// lock is released, so the flags are atomics and do not lean on that lock. Nothing here sets
// waiting or flag back to false, so each object is good for one handshake: a second wait_flag on
// it returns true at once.
struct ProbeState {
  std::atomic<bool> closed{false};
  std::atomic<bool> waiting{false};  // wait_flag's body has started
  std::atomic<bool> flag{false};     // raised by raise_flag, awaited by wait_flag
  // Null until set_callback stores an object, so set_callback has to come before run_callback,
  // which calls this pointer directly.
  PyObject* callback = nullptr;  // owned
};

// PyObject_HEAD has to stay first, because the casts between PyObject* and ProbeObject* rely on
// the header sitting at offset zero. The state is a separate heap block, so its C++ constructor
// and destructor run through the new in probe_type's constructor and the delete in probe_dealloc.
struct ProbeObject {
  PyObject_HEAD
  ProbeState* state;
};

// Tells the binding frame how to get from a Python self to the C++ state and when to turn a call
// away; every method built through probe() uses it.
struct ProbeTraits {
  using Self = ProbeState;
  static constexpr const char* class_name = "Probe";
  static Self& get(PyObject* self) { return *reinterpret_cast<ProbeObject*>(self)->state; }
  // An empty optional lets the call go on, and a closed probe yields an EngineClosed record
  // instead. The flag is loaded afresh on each check, so set_closed(False) makes the probe usable
  // again.
  static std::optional<PyErrRecord> ensure_usable(Self& s) {
    if (s.closed.load()) return PyErrRecord::make(PyExc::EngineClosed, "probe closed");
    return std::nullopt;
  }
};

// Flags comes first and must be written at each use, since no argument lets the compiler deduce
// it; F and C... follow from the lambda and the params(...) list.
template <unsigned Flags, class F, class... C>
MethodDef probe(const char* name, const char* doc, Params<C...> ps, F f) {
  return make_method<ProbeTraits, Flags>(name, doc, std::move(ps), f);
}

// Has no std::exception base, so a handler for const std::exception& does not match it and only a
// catch-all can stop it. panic_opaque throws it, while panic throws a std::runtime_error that does
// carry a message.
struct NotAStdException {};

// A bare C-API method doing the same work as `noop1`, for the overhead benchmark.
PyObject* bare_noop1(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // nargs counts positional arguments alone and keyword names arrive in kwnames, so
  // bare_noop1(x=1) has nargs 0 and is refused, just as two positional arguments are.
  if (nargs != 1 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "bare_noop1(x)");
    return nullptr;
  }
  long long v = PyLong_AsLongLong(args[0]);
  // -1 is both a valid result and the failure marker, so the error indicator has to decide:
  // passing -1 returns None, while 2**63 does not fit and leaves an OverflowError set.
  if (v == -1 && PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// The table is a function-local static, built on the first call and alive until the process ends,
// so the returned span stays valid for whoever keeps it.
std::span<const MethodDef> probe_methods() {
  static const MethodDef k[] = {
      MethodDef{"bare_noop1", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bare_noop1)),
                METH_FASTCALL | METH_KEYWORDS, nullptr},
      probe<kStorageCall>("echo_str", "echo_str($self, text)\n--\n\n", params(str_arg("text")),
                          [](ProbeState&, std::string_view s) { return std::string(s); }),
      probe<kStorageCall>("echo_bytes", "echo_bytes($self, data)\n--\n\n", params(bytes_arg("data")),
                          [](ProbeState&, BytesView b) {
                            // Copies with an explicit length, so zero bytes inside the data
                            // survive (b"a\0b" comes back as three bytes) and the result does not
                            // depend on the argument's buffer.
                            return OwnedBytes{std::string(reinterpret_cast<const char*>(b.data()), b.size())};
                          }),
      probe<kStorageCall>("echo_bool", "echo_bool($self, flag)\n--\n\n", params(bool_arg("flag")),
                          [](ProbeState&, bool b) { return b; }),
      probe<kStorageCall>("echo_float", "echo_float($self, x)\n--\n\n", params(float_arg("x")),
                          [](ProbeState&, double d) { return d; }),
      probe<kStorageCall>("echo_i64", "echo_i64($self, n)\n--\n\n", params(int_arg<std::int64_t>("n")),
                          [](ProbeState&, std::int64_t n) { return n; }),
      probe<kStorageCall>("echo_u32", "echo_u32($self, n)\n--\n\n", params(int_arg<std::uint32_t>("n")),
                          [](ProbeState&, std::uint32_t n) { return static_cast<std::uint64_t>(n); }),
      probe<kStorageCall>("echo_i32", "echo_i32($self, n)\n--\n\n", params(int_arg<std::int32_t>("n")),
                          [](ProbeState&, std::int32_t n) { return static_cast<std::int64_t>(n); }),
      probe<kStorageCall>("echo_list", "echo_list($self, items)\n--\n\n", params(str_list_arg("items")),
                          [](ProbeState&, std::vector<std::string> v) { return v; }),
      probe<kStorageCall>("echo_opt", "echo_opt($self, text=None)\n--\n\n", params(opt_str_arg("text")),
                          [](ProbeState&, std::optional<std::string_view> s) -> std::optional<std::string> {
                            // Missing text and empty text stay apart: an empty optional is
                            // answered with an empty optional, while "" is answered with an empty
                            // string.
                            if (!s) return std::nullopt;
                            return std::string(*s);
                          }),
      probe<kStorageCall>("defaults", "defaults($self, a, b=2, c='x')\n--\n\n",
                          params(int_arg("a"), int_arg<std::int64_t>("b", 2), str_arg("c", "x")),
                          [](ProbeState&, std::int64_t a, std::int64_t b, std::string_view c) {
                            // Returns the bound values in parameter order, so a caller can see
                            // which defaults were filled in: defaults(1) gives [1, 2, 'x'].
                            return PyValue::list().push(PyValue::integer(a)).push(PyValue::integer(b)).push(
                                PyValue::str(std::string(c)));
                          }),
      probe<kStorageCall>("three", "three($self, a, b, c)\n--\n\n", params(int_arg("a"), int_arg("b"), int_arg("c")),
                          [](ProbeState&, std::int64_t a, std::int64_t b, std::int64_t c) { return a + b + c; }),
      probe<kStorageCall>("record", "record($self)\n--\n\n", params(), [](ProbeState&) {
        // Each entry exercises another value kind. 18446744073709551615 is 2^64 - 1, which no
        // signed 64-bit integer holds; "h\xC3\xA9" is three UTF-8 bytes but two characters; the
        // bytes value passes its length of 2 because its first byte is a NUL, where a plain C
        // string would end. The nested list and dict cover containers within containers.
        return PyValue::dict()
            .set("n", PyValue::integer(-3))
            .set("u", PyValue::uinteger(18446744073709551615ull))
            .set("f", PyValue::real(0.5))
            .set("s", PyValue::str("h\xC3\xA9"))
            .set("b", PyValue::bytes(std::string("\0\1", 2)))
            .set("none", PyValue::none())
            .set("flag", PyValue::boolean(true))
            .set("list", PyValue::list().push(PyValue::integer(1)).push(PyValue::dict()));
      }),
      probe<kStorageCall>("fail", "fail($self, kind)\n--\n\n", params(str_arg("kind")),
                          [](ProbeState&, std::string_view kind) -> Result<void, PyErrRecord> {
                            if (kind == "value") return fail(PyErrRecord::make(PyExc::ValueError, "bad value"));
                            if (kind == "notfound") return fail(PyErrRecord::make(PyExc::NotFound, "not found: x"));
                            // Builds the record directly with two arguments, "a" and "b", where
                            // the other kinds go through make with a single message.
                            if (kind == "pair") return fail(PyErrRecord{PyExc::RuntimeError, {"a", "b"}});
                            // Every kind not matched above, the empty string included, counts as
                            // success.
                            return {};
                          }),
      probe<kStorageCall>("panic", "panic($self)\n--\n\n", params(),
                          [](ProbeState&) -> int { throw std::runtime_error("boom inside"); }),
      probe<kStorageCall>("panic_opaque", "panic_opaque($self)\n--\n\n", params(),
                          [](ProbeState&) -> int { throw NotAStdException{}; }),
      probe<kUsable | kReleaseGil>("panic_unguarded", "panic_unguarded($self)\n--\n\n", params(),
                                   [](ProbeState&) -> int { throw std::runtime_error("boom outside"); }),
      probe<kUsable>("guarded_local", "guarded_local($self)\n--\n\n", params(), [](ProbeState&) { return 1; }),
      probe<kUnguardedCall>("set_closed", "set_closed($self, closed)\n--\n\n", params(bool_arg("closed")),
                            [](ProbeState& s, bool c) { s.closed.store(c); }),
      probe<kUnguardedCall>("set_callback", "set_callback($self, callback)\n--\n\n", params(object_arg("callback")),
                            [](ProbeState& s, PyObject* cb) {
                              // The new reference is taken before the old one is dropped, so
                              // passing the callback that is already stored cannot free it in
                              // between.
                              Py_INCREF(cb);
                              Py_XDECREF(s.callback);
                              s.callback = cb;
                            }),
      // Runs with the interpreter lock released and calls the stored callback the way engine
      // code calls Python (scrubbers, adapters): by taking the lock through the GIL-state API.
      probe<kStorageCall>("run_callback", "run_callback($self)\n--\n\n", params(),
                          [](ProbeState& s) -> Result<std::string, PyErrRecord> {
                            // The body runs without the interpreter lock, so this must come before
                            // the first Python call. Everything that touches a Python object,
                            // reference drops included, stays between here and PyGILState_Release;
                            // out and err are declared outside the branches so the answer can be
                            // returned after the release.
                            PyGILState_STATE g = PyGILState_Ensure();
                            PyObject* r = PyObject_CallNoArgs(s.callback);
                            std::string out;
                            std::optional<PyErrRecord> err;
                            if (!r) {
                              PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
                              // Fetching clears the error indicator and hands over the three
                              // references, each of which may be null, hence the checks and the
                              // Py_XDECREFs below. Normalizing then makes v a real exception
                              // instance, so its str() is the message: ValueError("no") becomes
                              // "callback raised ValueError: no".
                              PyErr_Fetch(&t, &v, &tb);
                              PyErr_NormalizeException(&t, &v, &tb);
                              PyObject* name = t ? PyObject_GetAttrString(t, "__name__") : nullptr;
                              PyObject* text = v ? PyObject_Str(v) : nullptr;
                              std::string_view n, m;
                              if (name) utf8_view(name, n);
                              if (text) utf8_view(text, m);
                              // n and m are views that own no text, so the message is copied
                              // together before name and text are released.
                              err = PyErrRecord::make(PyExc::RuntimeError, "callback raised " + std::string(n) + ": " +
                                                                               std::string(m));
                              Py_XDECREF(name);
                              Py_XDECREF(text);
                              Py_XDECREF(t);
                              Py_XDECREF(v);
                              Py_XDECREF(tb);
                            } else {
                              // The callback's return value is dropped; whatever it returns, the
                              // answer is "ok".
                              out = "ok";
                              Py_DECREF(r);
                            }
                            PyGILState_Release(g);
                            if (err) return fail(std::move(*err));
                            return out;
                          }),
      probe<kStorageCall>("sleep", "sleep($self, ms)\n--\n\n", params(int_arg<std::int64_t>("ms")),
                          [](ProbeState&, std::int64_t ms) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                          }),
      // A handshake between two threads' bodies: wait_flag announces itself, then waits until
      // raise_flag (which first waits for that announcement) has raised the flag, or ms have
      // passed; it answers whether the flag was seen. Both bodies can only meet if the frame lets
      // go of the interpreter lock while they run.
      probe<kStorageCall>("raise_flag", "raise_flag($self, ms)\n--\n\n", params(int_arg<std::int64_t>("ms")),
                          [](ProbeState& s, std::int64_t ms) {
                            // A steady clock keeps the wait correct if the wall clock is changed.
                            // With ms at 0 or below the loop is skipped.
                            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                            while (!s.waiting.load() && std::chrono::steady_clock::now() < deadline) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }
                            // Raised even when the deadline passed with no waiter, so a wait_flag
                            // that starts later still finds it.
                            s.flag.store(true);
                          }),
      probe<kStorageCall>("wait_flag", "wait_flag($self, ms)\n--\n\n", params(int_arg<std::int64_t>("ms")),
                          [](ProbeState& s, std::int64_t ms) {
                            // Must come before the wait: raise_flag holds the flag back until it
                            // sees this, so storing it later would make both sides sit out their
                            // deadlines.
                            s.waiting.store(true);
                            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                            while (!s.flag.load() && std::chrono::steady_clock::now() < deadline) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }
                            // Loads the flag once more instead of trusting the loop's exit, so a
                            // flag raised just as time ran out still counts. With ms = 0 this
                            // simply reports the current flag.
                            return s.flag.load();
                          }),
      // The engine's log seen from Python (ffi/log_bridge.hpp): `count` records written by a
      // thread of the engine's own while the body runs with the interpreter lock released, or by
      // a thread left running after the call returned (`detached`, after `delay_ms`), so that
      // only the interpreter's pending call can deliver them. Each record's field `pct` holds
      // `pct` ("100%s" when not given).
      probe<kStorageCall>("emit_log",
                          "emit_log($self, level, target, message, count, detached=False, delay_ms=0, pct=None)\n--\n\n",
                          params(str_arg("level"), str_arg("target"), str_arg("message"), int_arg<std::int64_t>("count"),
                                 bool_arg("detached", false), int_arg<std::int64_t>("delay_ms", 0), opt_str_arg("pct")),
                          [](ProbeState&, std::string_view level, std::string_view target, std::string_view message,
                             std::int64_t count, bool detached, std::int64_t delay_ms,
                             std::optional<std::string_view> pct) {
                            // Any other text falls through to Debug, so "warning" is logged as
                            // debug and not as warn.
                            const log::Level lv = level == "error" ? log::Level::Error
                                                  : level == "warn" ? log::Level::Warn
                                                  : level == "info" ? log::Level::Info
                                                                    : log::Level::Debug;
                            // Everything is captured by value, with the views turned into owned
                            // strings, because a detached writer can outlive this call and its
                            // arguments. It holds no reference to the ProbeState either, so the
                            // probe may be freed while it still runs.
                            std::thread writer([lv, t = std::string(target), m = std::string(message), count, delay_ms,
                                                p = std::string(pct.value_or("100%s"))] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                              for (std::int64_t i = 0; i < count; ++i) {
                                // n runs from 0 to count - 1, so a reader can spot lost or
                                // reordered records; a count of 0 or less writes none.
                                log::emit(lv, t, m, {log::Field("n", static_cast<long long>(i)), log::Field("pct", p)});
                              }
                            });
                            if (detached) {
                              // A std::thread destroyed while still joinable ends the process, so
                              // one of these two branches has to run before writer goes out of
                              // scope.
                              writer.detach();
                            } else {
                              writer.join();
                            }
                          }),
      probe<kLocalCall>("dropped_log_records", "dropped_log_records($self)\n--\n\n", params(),
                        [](ProbeState&) { return dropped_log_records(); }),
      probe<kStorageCall>("noop", "noop($self)\n--\n\n", params(), [](ProbeState&) {}),
      probe<kStorageCall>("noop1", "noop1($self, x)\n--\n\n", params(int_arg("x")),
                          [](ProbeState&, std::int64_t) {}),
      probe<kLocalCall>("local_noop1", "local_noop1($self, x)\n--\n\n", params(int_arg("x")),
                        [](ProbeState&, std::int64_t) {}),
  };
  return k;
}

// Frees in dependency order: the callback reference, the state that held it, the object's memory,
// then the type. An instance of a heap type owns a reference to its type, and that one is dropped
// last because tp is still needed to find tp_free. state is null if the object dies before the
// constructor has filled it in.
void probe_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* o = reinterpret_cast<ProbeObject*>(self);
  if (o->state) {
    Py_XDECREF(o->state->callback);
    delete o->state;
  }
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(tp);
}

// Holds the type's own reference for the life of the process; probe_exec takes a further one for
// the module.
PyObject* g_probe_type = nullptr;

// A class name is enough here: while constructing there is no instance yet whose state could be
// fetched or checked.
struct NewTraits {
  static constexpr const char* class_name = "Probe";
};

// Creates the type on the first call and returns the same borrowed pointer afterwards. On failure
// it returns null with a Python error set and g_probe_type stays null, so the next call tries
// again.
PyObject* probe_type() {
  if (g_probe_type) return g_probe_type;
  static newfunc ctor = make_constructor<NewTraits>(params(), []() -> Result<PyRef, PyErrRecord> {
    // Read when a Probe is constructed, not when ctor is made, so it sees the finished type
    // although ctor is set up before PyType_FromSpec has run.
    auto* tp = reinterpret_cast<PyTypeObject*>(g_probe_type);
    PyObject* obj = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc))(tp, 0);
    if (!obj) return fail(PyErrRecord::make(PyExc::RuntimeError, "alloc"));
    reinterpret_cast<ProbeObject*>(obj)->state = new ProbeState();
    return PyRef(obj);
  });
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(ctor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&probe_dealloc)},
      {Py_tp_methods, build_method_table({probe_methods()})},
      {0, nullptr},
  };
  // The basic size covers the state pointer after the header. The default flags leave out
  // Py_TPFLAGS_BASETYPE, so Python code cannot subclass Probe.
  PyType_Spec spec = {"_quarn_frame_probe.Probe", static_cast<int>(sizeof(ProbeObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  g_probe_type = PyType_FromSpec(&spec);
  return g_probe_type;
}

// bare_noop1 is offered here as well as on Probe; it ignores its first parameter, so it does not
// matter whether that is the module or an instance.
PyMethodDef g_module_methods[] = {
    {"bare_noop1", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bare_noop1)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the new module during import. Returning -1 makes the import fail with the Python error
// that is set at that point.
int probe_exec(PyObject* m) {
  if (install_log_bridge() < 0) return -1;
  // The module's own exit delivery, without an engine's background work to stop.
  if (register_exit_delivery(m, nullptr) < 0) return -1;
  PyObject* t = probe_type();
  if (!t) return -1;
  // PyModule_AddObject takes over a reference when it succeeds, so without this one the module
  // would own the reference g_probe_type relies on. On failure it takes nothing, and the extra
  // reference is given back below.
  Py_INCREF(t);
  if (PyModule_AddObject(m, "Probe", t) < 0) {
    Py_DECREF(t);
    return -1;
  }
  PyObject* panic = panic_exception_class();
  Py_INCREF(panic);
  if (PyModule_AddObject(m, "PanicException", panic) < 0) return -1;
  PyObject* vqe = exception_class(PyExc::VornQueryError);
  Py_INCREF(vqe);
  if (PyModule_AddObject(m, "VornQueryError", vqe) < 0) return -1;
  PyObject* closed = exception_class(PyExc::EngineClosed);
  Py_INCREF(closed);
  if (PyModule_AddObject(m, "EngineClosed", closed) < 0) return -1;
  return 0;
}

// The exec slot makes this a multi-phase module: the interpreter creates the module object from
// g_def and then runs probe_exec on it.
PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_quarn_frame_probe", "Test probe for the binding frame.", 0,
                     g_module_methods, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quarn::ffi

// Hands back the prepared definition, not a finished module. The name must be PyInit_ plus the
// module name, and default visibility keeps it findable for the import system even in a build that
// hides symbols.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarn_frame_probe(void) {
  return PyModuleDef_Init(&quarn::ffi::g_def);
}
