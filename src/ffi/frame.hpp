// The method binding frame.
//
// Every Python-visible method is declared once, next to its subsystem's code, as
//
//   engine_method<kStorageCall>(
//       "ticket_get", "ticket_get($self, ticket_id)\n--\n\nFetch one ticket.", params(str_arg("ticket_id")),
//       [](engine::Engine& e, std::string_view id) -> Result<std::optional<std::string>, PyErrRecord> {
//         auto ticket = table_store_answer(
//             engine::with_store<tickets::Store>(e.backend(), [&](auto& s) { return s.get(id); }));
//         if (!ticket) return fail(std::move(ticket.error()));
//         if (!*ticket) return std::optional<std::string>{};
//         return std::optional<std::string>(tickets::ticket_to_json(**ticket));
//       });
//
// and the frame does the rest: argument binding with the interpreter's wording, conversion of
// each argument (the failing parameter is named in an exception note), the usability guard, the
// panic guard, releasing the interpreter lock around the body, mapping a returned error through
// its family's mapper and converting the result. A body never touches the Python C API unless it
// declares an object parameter, and then it must run with the lock held.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ffi/exceptions.hpp"
#include "ffi/log_bridge.hpp"
#include "ffi/py.hpp"
#include "ffi/pyerr.hpp"
#include "ffi/pyvalue.hpp"
#include "util/result.hpp"

namespace quarn::ffi {

// ---------------------------------------------------------------------------------------------
// Call flags.
enum : unsigned {
  kUsable = 1u,      // run the owner's usability guard (closed engine, forked process)
  kPanicGuard = 2u,  // a C++ exception from the body becomes VornQueryError
  kReleaseGil = 4u,  // the body runs with the interpreter lock released
};
inline constexpr unsigned kStorageCall = kUsable | kPanicGuard | kReleaseGil;
inline constexpr unsigned kLocalCall = kUsable | kPanicGuard;
inline constexpr unsigned kUnguardedCall = 0;

// ---------------------------------------------------------------------------------------------
// Results and bytes.
using BytesView = std::span<const std::uint8_t>;
struct OwnedBytes {
  std::string data;  // raw bytes
};

// ---------------------------------------------------------------------------------------------
// Argument converters. Each sets a Python error and returns false on failure.
struct StrConv {
  using type = std::string_view;
  static constexpr bool needs_gil = false;
  static bool convert(PyObject* o, type& out);
};
struct BytesConv {
  using type = BytesView;
  static constexpr bool needs_gil = false;
  static bool convert(PyObject* o, type& out);
};
struct BoolConv {
  using type = bool;
  static constexpr bool needs_gil = false;
  static bool convert(PyObject* o, type& out);
};
struct FloatConv {
  using type = double;
  static constexpr bool needs_gil = false;
  static bool convert(PyObject* o, type& out);
};
bool convert_i64(PyObject* o, std::int64_t& out);
bool convert_u64(PyObject* o, std::uint64_t& out);
template <class I>
struct IntConv {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  using type = I;
  static constexpr bool needs_gil = false;
  static bool convert(PyObject* o, type& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (!convert_i64(o, v)) return false;
      if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
      }
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (!convert_u64(o, v)) return false;
      if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
      }
      out = static_cast<I>(v);
    }
    return true;
  }
};
struct StrListConv {
  using type = std::vector<std::string>;
  static constexpr bool needs_gil = false;
  static bool convert(PyObject* o, type& out);
};
// Any Python object, borrowed for the call; the body must run with the interpreter lock held.
struct ObjectConv {
  using type = PyObject*;
  static constexpr bool needs_gil = true;
  static bool convert(PyObject* o, type& out) {
    out = o;
    return true;
  }
};
// A key id (a federation key, an identity, a group, a peer, the caller's occurrence key): a str of
// at most store::kMaxKeyTextBytes bytes of UTF-8, the one limit of key texts (store/common/key_text.hpp).
// A longer one is refused here, before the body and so before any SQL, alike on both backends and
// for every method: ValueError "<name> is longer than 512 bytes (got N)". PostgreSQL could not
// index it, and SQLite would have stored it. A converter with a `check(name, value)` has it run by
// the frame after the conversion, with the parameter's name.
struct KeyIdConv {
  using type = std::string_view;
  static constexpr bool needs_gil = false;
  static bool convert(PyObject* o, type& out) { return StrConv::convert(o, out); }
  static bool check(const char* name, type value);
};
template <class C>
struct OptConv {
  using type = std::optional<typename C::type>;
  static constexpr bool needs_gil = C::needs_gil;
  static bool convert(PyObject* o, type& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    typename C::type v{};
    if (!C::convert(o, v)) return false;
    out.emplace(std::move(v));
    return true;
  }
  static bool check(const char* name, const type& value)
    requires requires(const typename C::type& v) { C::check(name, v); }
  {
    return !value || C::check(name, *value);
  }
};

// A parameter: its name, and its default when it may be absent.
template <class C>
struct Param {
  const char* name = nullptr;
  bool has_default = false;
  typename C::type def{};
};

template <class... C>
struct Params {
  std::tuple<Param<C>...> list;
};
template <class... C>
Params<C...> params(Param<C>... p) {
  return Params<C...>{std::tuple<Param<C>...>(std::move(p)...)};
}

inline Param<StrConv> str_arg(const char* n) { return {n, false, {}}; }
inline Param<StrConv> str_arg(const char* n, std::string_view def) { return {n, true, def}; }
inline Param<OptConv<StrConv>> opt_str_arg(const char* n) { return {n, true, std::nullopt}; }
// A str or None that must still be passed (no default).
inline Param<OptConv<StrConv>> nullable_str_arg(const char* n) { return {n, false, std::nullopt}; }
inline Param<KeyIdConv> key_id_arg(const char* n) { return {n, false, {}}; }
inline Param<OptConv<KeyIdConv>> opt_key_id_arg(const char* n) { return {n, true, std::nullopt}; }
// A key id or None that must still be passed (no default).
inline Param<OptConv<KeyIdConv>> nullable_key_id_arg(const char* n) { return {n, false, std::nullopt}; }
inline Param<BytesConv> bytes_arg(const char* n) { return {n, false, {}}; }
inline Param<OptConv<BytesConv>> opt_bytes_arg(const char* n) { return {n, true, std::nullopt}; }
inline Param<BoolConv> bool_arg(const char* n) { return {n, false, false}; }
inline Param<BoolConv> bool_arg(const char* n, bool def) { return {n, true, def}; }
inline Param<OptConv<BoolConv>> opt_bool_arg(const char* n) { return {n, true, std::nullopt}; }
inline Param<FloatConv> float_arg(const char* n) { return {n, false, 0.0}; }
inline Param<FloatConv> float_arg(const char* n, double def) { return {n, true, def}; }
inline Param<OptConv<FloatConv>> opt_float_arg(const char* n) { return {n, true, std::nullopt}; }
template <class I = std::int64_t>
Param<IntConv<I>> int_arg(const char* n) { return {n, false, I{}}; }
template <class I = std::int64_t>
Param<IntConv<I>> int_arg(const char* n, I def) { return {n, true, def}; }
template <class I = std::int64_t>
Param<OptConv<IntConv<I>>> opt_int_arg(const char* n) { return {n, true, std::nullopt}; }
inline Param<StrListConv> str_list_arg(const char* n) { return {n, false, {}}; }
inline Param<OptConv<StrListConv>> opt_str_list_arg(const char* n) { return {n, true, std::nullopt}; }
inline Param<ObjectConv> object_arg(const char* n) { return {n, false, nullptr}; }
inline Param<OptConv<ObjectConv>> opt_object_arg(const char* n) { return {n, true, std::nullopt}; }

// ---------------------------------------------------------------------------------------------
// "<annotation> | None", built by append: GCC 12 reads the inlined operator+ on a short string as a
// copy past its buffer (a known false positive).
std::string or_none(std::string annotation);

// Python annotations, read by the typing stubs: what each converter accepts and what each result
// type becomes. A converter or result type without one fails to compile, so a new one must say:
// a feature's own converter names what it accepts in `static constexpr const char* annotation`.
template <class C>
struct ArgAnnotation {
  static std::string text() { return C::annotation; }
};
template <> struct ArgAnnotation<StrConv> { static std::string text() { return "str"; } };
template <> struct ArgAnnotation<KeyIdConv> { static std::string text() { return "str"; } };
template <> struct ArgAnnotation<BytesConv> { static std::string text() { return "bytes"; } };
template <> struct ArgAnnotation<BoolConv> { static std::string text() { return "bool"; } };
template <> struct ArgAnnotation<FloatConv> { static std::string text() { return "float"; } };
template <class I> struct ArgAnnotation<IntConv<I>> { static std::string text() { return "int"; } };
template <> struct ArgAnnotation<StrListConv> { static std::string text() { return "Sequence[str]"; } };
template <> struct ArgAnnotation<ObjectConv> { static std::string text() { return "Any"; } };
template <class C> struct ArgAnnotation<OptConv<C>> {
  static std::string text() { return or_none(ArgAnnotation<C>::text()); }
};

// ---------------------------------------------------------------------------------------------
// Argument binding.
struct BindSpec {
  const char* class_name = nullptr;   // "Engine"; nullptr for module functions
  const char* method_name = nullptr;  // "close", "__new__"
  const char* const* names = nullptr;
  int count = 0;
  int required = 0;
};
std::string full_name(const BindSpec& spec);  // "Engine.close()"

// Fills slots[0..count) with borrowed references (nullptr where absent). Raises TypeError with
// the binding wording and returns false on a binding violation.
bool bind_arguments(const BindSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);
// The same for a (tuple, dict) call, as constructors receive.
bool bind_tuple_dict(const BindSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots);

// ---------------------------------------------------------------------------------------------
// Result conversion (interpreter lock held).
PyObject* to_py(std::monostate);
PyObject* to_py(bool v);
PyObject* to_py(std::int64_t v);
PyObject* to_py(std::uint64_t v);
inline PyObject* to_py(int v) { return to_py(static_cast<std::int64_t>(v)); }
inline PyObject* to_py(long long v) { return to_py(static_cast<std::int64_t>(v)); }
inline PyObject* to_py(unsigned v) { return to_py(static_cast<std::uint64_t>(v)); }
inline PyObject* to_py(unsigned long long v) { return to_py(static_cast<std::uint64_t>(v)); }
PyObject* to_py(double v);
PyObject* to_py(std::string_view v);
inline PyObject* to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline PyObject* to_py(const char* v) { return to_py(std::string_view(v)); }
PyObject* to_py(const OwnedBytes& v);
PyObject* to_py(const PyValue& v);
PyObject* to_py(const std::vector<std::string>& v);
inline PyObject* to_py(PyRef v) { return v.release(); }
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// The Python annotation of what to_py makes of a result type. A result type of a feature's own
// (a record list, a stream) declares `std::string py_annotation(std::type_identity<T>)` beside its
// to_py, found by argument-dependent lookup.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
std::string result_annotation() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_void_v<U> || std::is_same_v<U, std::monostate>) {
    return "None";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return "int";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*>) {
    return "str";
  } else if constexpr (std::is_same_v<U, OwnedBytes>) {
    return "bytes";
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return "list[str]";
  } else if constexpr (std::is_same_v<U, PyValue> || std::is_same_v<U, PyRef>) {
    return "Any";
  } else if constexpr (kIsOptional<U>) {
    return or_none(result_annotation<typename U::value_type>());
  } else {
    return py_annotation(std::type_identity<U>{});
  }
}

// Every method's annotations, recorded as its entry is defined: "<Class>.<name>" (or "<name>" for
// a module function) with the parameters' annotations and the result's.
void record_annotations(const char* class_name, const char* method_name, std::vector<std::string> params,
                        std::string result);
// A new reference to {qualified name: (tuple of parameter annotations, result annotation)}.
PyObject* recorded_annotations();

// ---------------------------------------------------------------------------------------------
// Panics and re-entry.

// Raises VornQueryError for a panic caught inside a guarded body, after logging it at ERROR.
PyObject* raise_caught_panic(const std::string& text);
std::string panic_text(std::exception_ptr p);

// Marks the current thread as inside an engine call (or as an engine worker thread); a call that
// would run a body with the interpreter lock released from such a thread is a panic, since it can
// only come from Python code that the engine itself runs (a scrubber, a callback).
class EngineCallScope {
 public:
  EngineCallScope();
  ~EngineCallScope();
  EngineCallScope(const EngineCallScope&) = delete;
  EngineCallScope& operator=(const EngineCallScope&) = delete;
  static bool active();
  static void mark_worker_thread();
};

// Releases the interpreter lock for its lifetime.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f` as an entry point: a C++ exception that escapes becomes the panic exception. The
// engine's log records queued before the call, and those of the call itself, reach `logging` on
// either side of it, while this thread holds the interpreter lock (ffi/log_bridge.hpp).
template <class F>
PyObject* entry_guard(F&& f) noexcept {
  deliver_log_records();
  PyObject* result;
  try {
    result = f();
  } catch (...) {
    result = raise_panic(panic_text(std::current_exception()));
  }
  deliver_log_records();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Method definitions.
struct MethodDef {
  const char* name;
  PyCFunction fn;
  int flags;
  const char* doc;
};
struct GetterDef {
  const char* name;
  getter fn;
  const char* doc;
};

namespace detail {

template <class R>
struct Unwrap {
  using value = R;
  static constexpr bool is_result = false;
};
template <class T, class E>
struct Unwrap<std::expected<T, E>> {
  using value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  static constexpr bool is_result = true;
};

// Holds the outcome of a body: its value, or the exception to raise.
template <class V>
struct Outcome {
  std::optional<V> value;
  std::optional<PyErrRecord> error;
};

template <class Raw, class V, class Call>
void run_body(Outcome<V>& out, Call&& call) {
  if constexpr (std::is_void_v<Raw>) {
    call();
    out.value.emplace();
  } else if constexpr (Unwrap<Raw>::is_result) {
    Raw r = call();
    if (r.has_value()) {
      if constexpr (std::is_void_v<typename Raw::value_type>) {
        out.value.emplace();
      } else {
        out.value.emplace(std::move(*r));
      }
    } else {
      out.error.emplace(PyErrMapper<typename Raw::error_type>::map(std::move(r.error())));
    }
  } else {
    out.value.emplace(call());
  }
}

template <class V>
PyObject* finish(Outcome<V>& out) {
  if (out.error) return raise(*out.error);
  return to_py(std::move(*out.value));
}

template <class... C, size_t... I>
bool convert_all(std::tuple<typename C::type...>& values, const std::tuple<Param<C>...>& ps, [[maybe_unused]] PyObject** slots,
                 std::index_sequence<I...>) {
  bool ok = true;
  // Left to right, stopping at the first failure.
  ((ok = ok && [&] {
     const auto& p = std::get<I>(ps);
     if (!slots[I]) {
       std::get<I>(values) = p.def;
       return true;
     }
     if (!C::convert(slots[I], std::get<I>(values))) {
       add_processing_note(p.name);
       return false;
     }
     if constexpr (requires { C::check(p.name, std::get<I>(values)); }) {
       if (!C::check(p.name, std::get<I>(values))) {
         add_processing_note(p.name);
         return false;
       }
     }
     return true;
   }()),
   ...);
  return ok;
}

}  // namespace detail

// Traits of the object a method is called on. `Traits::Self` is the C++ object the body gets,
// `get` finds it in the Python object, `ensure_usable` is the usability guard and `class_name`
// names the class in binding messages. Module functions use NoSelf.
struct NoSelf {
  struct Self {};
  static constexpr const char* class_name = nullptr;
  static Self& get(PyObject*) {
    static Self s;
    return s;
  }
  static std::optional<PyErrRecord> ensure_usable(Self&) { return std::nullopt; }
};

template <class Traits, unsigned Flags, class F, class... C>
struct Entry {
  using Self = typename Traits::Self;
  static constexpr int kCount = static_cast<int>(sizeof...(C));
  static_assert(!((Flags & kReleaseGil) && (C::needs_gil || ...)),
                "a method taking Python objects must run with the interpreter lock held");

  // Constant-initialised, filled by define(); safe whatever the order of static initialisation.
  static inline std::array<const char*, sizeof...(C) + 1> names{};
  static inline BindSpec spec{};
  static inline std::tuple<Param<C>...> plist{};

  static void define(const char* class_name, const char* method_name, Params<C...> ps) {
    plist = std::move(ps.list);
    // Required parameters are the leading ones without a default.
    int required = 0;
    bool in_defaults = false;
    size_t i = 0;
    std::apply(
        [&](const auto&... p) {
          ((names[i++] = p.name, in_defaults = in_defaults || p.has_default, required += in_defaults ? 0 : 1), ...);
        },
        plist);
    spec = BindSpec{class_name, method_name, names.data(), kCount, required};
    using Raw = decltype(call_body(std::declval<Self&>(), std::declval<std::tuple<typename C::type...>&>()));
    using V = typename detail::Unwrap<std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>>::value;
    record_annotations(class_name, method_name, {ArgAnnotation<C>::text()...}, result_annotation<V>());
  }

  static PyObject* invoke(PyObject* self, PyObject** slots) {
    Self& s = Traits::get(self);
    std::tuple<typename C::type...> values;
    if (!detail::convert_all<C...>(values, plist, slots, std::index_sequence_for<C...>{})) return nullptr;
    if constexpr (Flags & kUsable) {
      if (auto err = Traits::ensure_usable(s)) return raise(*err);
    }
    return run(s, values);
  }

  template <class Tuple>
  static auto call_body(Self& s, Tuple& values) {
    return std::apply(
        [&](auto&... v) {
          if constexpr (std::is_same_v<Traits, NoSelf>) {
            return F{}(v...);
          } else {
            return F{}(s, v...);
          }
        },
        values);
  }

  template <class Tuple>
  static PyObject* run(Self& s, Tuple& values) {
    using Raw = decltype(call_body(s, values));
    using V = typename detail::Unwrap<std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>>::value;
    detail::Outcome<V> out;
    auto call = [&] { return call_body(s, values); };
    if constexpr (Flags & kPanicGuard) {
      std::optional<std::string> panic;
      try {
        if constexpr (Flags & kReleaseGil) {
          EngineCallScope scope;  // refuses re-entry before anything is released
          GilRelease released;
          detail::run_body<Raw>(out, call);
        } else {
          detail::run_body<Raw>(out, call);
        }
      } catch (...) {
        panic = panic_text(std::current_exception());
      }
      release_queued_py_objects();
      if (panic) return raise_caught_panic(*panic);
    } else {
      if constexpr (Flags & kReleaseGil) {
        EngineCallScope scope;
        GilRelease released;
        detail::run_body<Raw>(out, call);
      } else {
        detail::run_body<Raw>(out, call);
      }
      // The lock is held again and the engine call is over: what storage threads let go of meanwhile
      // is released here.
      release_queued_py_objects();
    }
    return detail::finish(out);
  }

  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return entry_guard([&]() -> PyObject* {
      PyObject* slots[sizeof...(C) + 1] = {};
      if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
      return invoke(self, slots);
    });
  }
  static PyObject* noargs(PyObject* self, PyObject*) noexcept {
    return entry_guard([&]() -> PyObject* { return invoke(self, nullptr); });
  }
  static PyObject* get(PyObject* self, void*) noexcept {
    return entry_guard([&]() -> PyObject* { return invoke(self, nullptr); });
  }
  static PyObject* new_object(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
    return entry_guard([&]() -> PyObject* {
      PyObject* slots[sizeof...(C) + 1] = {};
      if (!bind_tuple_dict(spec, args, kwargs, slots)) return nullptr;
      return invoke(nullptr, slots);
    });
  }
};

template <class Traits, unsigned Flags, class F, class... C>
MethodDef make_method(const char* name, const char* doc, Params<C...> ps, F) {
  using E = Entry<Traits, Flags, F, C...>;
  E::define(Traits::class_name, name, std::move(ps));
  if constexpr (sizeof...(C) == 0) {
    return MethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::noargs)), METH_NOARGS, doc};
  } else {
    return MethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fast)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
  }
}

template <class Traits, unsigned Flags, class F>
GetterDef make_getter(const char* name, const char* doc, F) {
  using E = Entry<Traits, Flags, F>;
  E::define(Traits::class_name, name, Params<>{});
  return GetterDef{name, &E::get, doc};
}

// A constructor (`__new__`) body: F(args...) returns a new reference or an error; the class name
// in binding messages is "<Class>.__new__()".
template <class Traits, class F, class... C>
newfunc make_constructor(Params<C...> ps, F) {
  using E = Entry<NoSelf, kUnguardedCall, F, C...>;
  E::define(Traits::class_name, "__new__", std::move(ps));
  return &E::new_object;
}

// A module-level function.
template <unsigned Flags, class F, class... C>
MethodDef module_function(const char* name, const char* doc, Params<C...> ps, F f) {
  return make_method<NoSelf, Flags>(name, doc, std::move(ps), f);
}

// Builds a PyMethodDef array (with its terminator) from the given tables; the storage lives for
// the life of the process, as the interpreter requires.
PyMethodDef* build_method_table(std::initializer_list<std::span<const MethodDef>> tables);
PyGetSetDef* build_getset_table(std::initializer_list<std::span<const GetterDef>> tables);

}  // namespace quarn::ffi
