// The Python `Engine` class: constructor, deallocation, and the gathering of every subsystem's
// method table.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audit/chain.hpp"
#include "engine/lifecycle.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "scrub/python_scrubber.hpp"

namespace quarn::ffi {
namespace {

PyObject* g_engine_type = nullptr;  // process-wide, created once

struct Registered {
  std::string_view feature;
  std::string_view title;
  EngineMethodTables::Methods methods;
  EngineMethodTables::Getters getters;
};

// Filled by the features' registrations during static initialisation, read once when the type is
// created. A function-local static, so a registration that runs before this file's own statics
// are initialised still finds it built.
std::vector<Registered>& registry() {
  static std::vector<Registered> r;
  return r;
}

// Every registered method and getter, features in bytewise order of their names and each feature's
// entries in its own table's order. Fails with the name of a feature registered twice or of a
// method or getter name given twice.
struct GatheredTables {
  std::vector<MethodDef> methods;
  std::vector<GetterDef> getters;
};
Result<GatheredTables, std::string> gather_tables() {
  std::vector<Registered> features = registry();
  std::sort(features.begin(), features.end(),
            [](const Registered& a, const Registered& b) { return a.feature < b.feature; });
  GatheredTables out;
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i > 0 && features[i].feature == features[i - 1].feature) {
      return fail("Engine methods of feature " + std::string(features[i].feature) + " registered twice");
    }
    for (const MethodDef& m : features[i].methods()) {
      if (!names.insert(m.name).second) return fail("Engine method " + std::string(m.name) + " registered twice");
      out.methods.push_back(m);
    }
    if (!features[i].getters) continue;
    for (const GetterDef& g : features[i].getters()) {
      if (!names.insert(g.name).second) return fail("Engine attribute " + std::string(g.name) + " registered twice");
      out.getters.push_back(g);
    }
  }
  return out;
}

constexpr const char* kEngineDoc =
    "Engine(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, local_pqc_key_id=None, "
    "local_pqc_key_path=None, pqc_sweep_on_init=True, replication_sweeper_enabled=True, cache_mode=None, "
    "max_cache_bytes=None, cache_ttl_seconds=None, disk_pressure=None)\n--\n\n"
    "Process-singleton handle to the persistence pipeline.\n\n"
    "The runtime and the backend pool are built exactly once per process. Constructing Engine(...) again with the "
    "same configuration returns a cheap handle to the existing engine; a different configuration raises "
    "EngineConfigMismatch. close() is the deterministic teardown; a closed engine raises EngineClosed, and use "
    "across fork() raises EngineUsedAcrossFork.";

// One threshold entry of the disk_pressure dict: a str, an integer in 0..2^64-1, or neither.
engine::ThresholdEntry threshold_entry(PyObject* v) {
  if (PyUnicode_Check(v)) {
    std::string_view s;
    if (utf8_view(v, s)) return std::string(s);
    PyErr_Clear();
    return engine::NotAByteSize{};
  }
  std::uint64_t n = 0;
  if (convert_u64(v, n)) return n;
  PyErr_Clear();
  return engine::NotAByteSize{};
}

// The recognised entries of the disk_pressure argument, looked up by the binding; a failed lookup
// is raised unchanged (returns false with the Python error set).
bool read_disk_pressure(PyObject* arg, std::optional<engine::DiskPressureArg>& out) {
  if (arg == nullptr || arg == Py_None) {
    out.reset();
    return true;
  }
  if (!PyDict_Check(arg)) {
    out = engine::NotADict{};
    return true;
  }
  engine::DiskPressureOverrides o;
  auto lookup = [&](const char* key, PyObject*& value) -> bool {
    PyObject* k = PyUnicode_FromString(key);
    if (!k) return false;
    value = PyDict_GetItemWithError(arg, k);  // borrowed
    Py_DECREF(k);
    return value != nullptr || !PyErr_Occurred();
  };
  struct {
    const char* key;
    std::optional<engine::ThresholdEntry>* slot;
  } thresholds[] = {{"warn_free_bytes", &o.warn_free_bytes},
                    {"crit_free_bytes", &o.crit_free_bytes},
                    {"stop_free_bytes", &o.stop_free_bytes},
                    {"host_at_risk_bytes", &o.host_at_risk_bytes}};
  for (auto& t : thresholds) {
    PyObject* v = nullptr;
    if (!lookup(t.key, v)) return false;
    if (v) *t.slot = threshold_entry(v);
  }
  PyObject* v = nullptr;
  if (!lookup("poll_interval", v)) return false;
  if (v) {
    std::uint64_t n = 0;
    if (!PyUnicode_Check(v) && convert_u64(v, n)) {
      o.poll_interval = n;
    } else {
      PyErr_Clear();  // an unusable interval falls back to the default
    }
  }
  if (!lookup("monitor_path", v)) return false;
  if (v && PyUnicode_Check(v)) {
    std::string_view s;
    if (utf8_view(v, s)) {
      o.monitor_path = std::string(s);
    } else {
      PyErr_Clear();
    }
  }
  out = std::move(o);
  return true;
}

// Starts the background audit self-check for an engine that construction has just built. A second
// construction with the same configuration hands out the same engine, which is not checked again.
void start_self_check_if_new(const engine::Engine& built) {
  static std::mutex mu;
  static std::weak_ptr<engine::EngineShared> last;  // compared by owner: stays valid once expired
  std::lock_guard<std::mutex> lock(mu);
  if (!last.owner_before(built.shared()) && !built.shared().owner_before(last)) return;
  last = built.shared();
  audit::start_boot_audit_self_check(built);
}

std::optional<std::string> copy_opt(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

void engine_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<PyEngineObject*>(self);
  if (obj->handle) {
    // The last handle tears the engine down: its worker threads are joined and Python objects
    // it holds are released, which may need the interpreter lock on other threads.
    {
      GilRelease released;
      delete obj->handle;
    }
    release_queued_py_objects();
  }
  obj->handle = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

newfunc engine_new() {
  return make_constructor<EngineTraits>(
      params(str_arg("dsn"), str_arg("signing_key_id"), opt_object_arg("scrubber"), opt_str_arg("local_key_id"),
             opt_str_arg("local_key_path"), opt_str_arg("local_pqc_key_id"), opt_str_arg("local_pqc_key_path"),
             bool_arg("pqc_sweep_on_init", true), bool_arg("replication_sweeper_enabled", true),
             opt_str_arg("cache_mode"), opt_str_arg("max_cache_bytes"), opt_int_arg<std::uint32_t>("cache_ttl_seconds"),
             opt_object_arg("disk_pressure")),
      [](std::string_view dsn, std::string_view signing_key_id, std::optional<PyObject*> scrubber,
         std::optional<std::string_view> local_key_id, std::optional<std::string_view> local_key_path,
         std::optional<std::string_view> local_pqc_key_id, std::optional<std::string_view> local_pqc_key_path,
         bool pqc_sweep_on_init, bool replication_sweeper_enabled, std::optional<std::string_view> cache_mode,
         std::optional<std::string_view> max_cache_bytes, std::optional<std::uint32_t> cache_ttl_seconds,
         std::optional<PyObject*> disk_pressure) -> Result<PyRef, PyErrRecord> {
        engine::EngineOptions o;
        if (!read_disk_pressure(disk_pressure.value_or(nullptr), o.disk_pressure)) {
          // A failed lookup in the caller's dict is raised unchanged.
          return fail(PyErrRecord::already_set());
        }
        o.on_worker_start = [] { EngineCallScope::mark_worker_thread(); };
        if (scrubber && *scrubber != Py_None) o.scrubber = std::make_shared<scrub::PythonScrubber>(*scrubber);
        o.dsn = std::string(dsn);
        o.signing_key_id = std::string(signing_key_id);
        o.local_key_id = copy_opt(local_key_id);
        o.local_key_path = copy_opt(local_key_path);
        o.local_pqc_key_id = copy_opt(local_pqc_key_id);
        o.local_pqc_key_path = copy_opt(local_pqc_key_path);
        o.pqc_sweep_on_init = pqc_sweep_on_init;
        o.replication_sweeper_enabled = replication_sweeper_enabled;
        o.cache_mode = copy_opt(cache_mode);
        o.max_cache_bytes = copy_opt(max_cache_bytes);
        o.cache_ttl_seconds = cache_ttl_seconds;
        Result<engine::Engine, errors::EngineError> built = [&] {
          // Construction takes the singleton mutex; never wait for it holding the interpreter lock.
          GilRelease released;
          auto engine = engine::engine_construct(o);
          if (engine) start_self_check_if_new(*engine);
          return engine;
        }();
        if (!built) return fail(engine_error_to_pyerr(std::move(built.error())));
        PyRef obj = new_engine_object(std::move(*built));
        if (!obj) return fail(PyErrRecord::make(PyExc::RuntimeError, "Engine allocation failed"));
        return obj;
      });
}

}  // namespace

EngineMethodTables::EngineMethodTables(const char* feature, const char* title, Methods methods, Getters getters) {
  registry().push_back(Registered{feature, title, methods, getters});
}

PyObject* engine_features() {
  std::vector<Registered> features = registry();
  std::sort(features.begin(), features.end(),
            [](const Registered& a, const Registered& b) { return a.feature < b.feature; });
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(features.size()));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < features.size(); ++i) {
    std::vector<std::string_view> names;
    for (const MethodDef& m : features[i].methods()) names.emplace_back(m.name);
    if (features[i].getters) {
      for (const GetterDef& g : features[i].getters()) names.emplace_back(g.name);
    }
    PyObject* members = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!members) {
      Py_DECREF(out);
      return nullptr;
    }
    for (std::size_t j = 0; j < names.size(); ++j) {
      PyObject* n = PyUnicode_FromStringAndSize(names[j].data(), static_cast<Py_ssize_t>(names[j].size()));
      if (!n) {
        Py_DECREF(members);
        Py_DECREF(out);
        return nullptr;
      }
      PyTuple_SetItem(members, static_cast<Py_ssize_t>(j), n);  // steals n
    }
    const std::string_view title = features[i].title;
    PyObject* pair = Py_BuildValue("(s#N)", title.data(), static_cast<Py_ssize_t>(title.size()), members);
    if (!pair) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SetItem(out, static_cast<Py_ssize_t>(i), pair);  // steals pair
  }
  return out;
}

std::optional<PyErrRecord> ensure_usable(const engine::Engine& e) {
  if (e.closed()) {
    return PyErrRecord::make(PyExc::EngineClosed, "engine has been closed \xE2\x80\x94 construct a new Engine(...)");
  }
  std::uint32_t now = engine::current_pid();
  if (now != e.creator_pid()) {
    return PyErrRecord::make(
        PyExc::EngineUsedAcrossFork,
        "engine was constructed in pid " + std::to_string(e.creator_pid()) + " but used in pid " +
            std::to_string(now) +
            " \xE2\x80\x94 a quarn-engine runtime does not survive fork(); construct the Engine after all forking is "
            "done, or set the process multiprocessing start method to 'spawn'");
  }
  return std::nullopt;
}

PyObject* engine_type() {
  if (g_engine_type) return g_engine_type;
  static newfunc ctor = engine_new();
  // Kept for the life of the process, as the tables built from them are.
  static const Result<GatheredTables, std::string> gathered = gather_tables();
  if (!gathered) {
    PyErr_SetString(PyExc_RuntimeError, gathered.error().c_str());
    return nullptr;
  }
  PyMethodDef* methods = build_method_table({std::span<const MethodDef>(gathered->methods)});
  PyGetSetDef* getset = build_getset_table({std::span<const GetterDef>(gathered->getters)});
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kEngineDoc)},
      {Py_tp_new, reinterpret_cast<void*>(ctor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&engine_dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  PyType_Spec spec = {"quarn_dizoziz.Engine", static_cast<int>(sizeof(PyEngineObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  g_engine_type = PyType_FromSpec(&spec);
  return g_engine_type;
}

PyRef new_engine_object(engine::Engine handle) {
  PyObject* type = engine_type();
  if (!type) return PyRef();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!obj) return PyRef();
  reinterpret_cast<PyEngineObject*>(obj)->handle = new engine::Engine(std::move(handle));
  return PyRef(obj);
}

}  // namespace quarn::ffi
