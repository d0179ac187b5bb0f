// Engine methods of the lifecycle, the consumer registry and the change feed.
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/bootstrap.hpp"
#include "engine/lifecycle.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "util/log.hpp"

namespace quarn::ffi {
namespace {

// "module.QualName: text" of the pending exception, which is cleared. A panic of the binding
// layer is not swallowed: it is reported back so the caller can resume it.
struct RaisedCallback {
  // Holds the type's __qualname__ without its module, then the message: ValueError("bad") gives
  // "ValueError: bad".
  std::string rendered;
  bool is_panic = false;
  // The message alone, without the type name in front, so a resumed panic carries its own text.
  // Filled for ordinary exceptions too, and left empty when str() fails.
  std::string panic_text;
};

// Call with the interpreter lock held, right after a Python call has failed. PyErr_Fetch hands
// over the three references and clears the error indicator. Normalizing makes the value a real
// exception instance, so that str() below gives the exception's message. Everything the caller
// needs is copied into the result before the references are dropped.
RaisedCallback take_callback_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  RaisedCallback out;
  // Used when there is no type or its name cannot be read. Both string views in this function are
  // copied into std::string before the objects they were read from are released at the end.
  std::string_view name = "exception";
  PyObject* qualname = type ? PyObject_GetAttrString(type, "__qualname__") : nullptr;
  if (qualname) utf8_view(qualname, name);
  // A failed lookup of __qualname__ leaves an exception of its own, and PyObject_Str must not run
  // while one is pending.
  PyErr_Clear();
  out.rendered = std::string(name) + ": ";
  // This may run a __str__ written in Python, which can itself raise; the result is then null and
  // the fallback branch is taken.
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  std::string_view t;
  if (text && utf8_view(text, t)) {
    out.rendered += t;
    out.panic_text = std::string(t);
  } else {
    // Drops the second exception, raised by str() or by reading its result as UTF-8, so that the
    // function returns with no error pending.
    PyErr_Clear();
    out.rendered += "<exception str() failed>";
  }
  // Matches subclasses of the panic class as well. It needs the type, so it has to come before the
  // releases below.
  out.is_panic = type && PyErr_GivenExceptionMatches(type, panic_exception_class());
  // The X forms accept null, which is what a missing traceback, a failed attribute lookup or a
  // failed str() leaves here.
  Py_XDECREF(text);
  Py_XDECREF(qualname);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

}  // namespace

// The table is a function-local static, built on the first call, so the returned span stays valid
// afterwards. Entries marked kUnguardedCall are those that inspect or wind down an engine (close,
// keyring_path, unsubscribe, list_subscriptions); the ones that add or use registrations are
// marked kUsable.
std::span<const MethodDef> lifecycle_methods() {
  static const MethodDef k[] = {
      engine_method<kUnguardedCall>(
          "close",
          "close($self, force=False)\n--\n\n"
          "Close the engine: later guarded calls on any handle raise EngineClosed. Refused while consumers are "
          "registered, unless force is true.",
          params(bool_arg("force", false)),
          [](engine::Engine& e, bool force) {
            // The guard lasts until the lambda returns, so nothing in this body may touch a Python
            // object; it uses only the engine and a plain bool.
            GilRelease released;  // the singleton mutex is never awaited with the interpreter lock held
            return engine::close_engine(e, force);
          }),
      engine_method<kUnguardedCall>("keyring_path",
                                    "keyring_path($self)\n--\n\n"
                                    "Where the signer keeps its key on disk, or None.",
                                    params(), [](engine::Engine& e) -> std::optional<std::string> {
                                      // The signer may be absent, and the next line dereferences
                                      // it, so this test has to come first.
                                      if (!e.signer()) return std::nullopt;
                                      return engine::signer_key_path(*e.signer());
                                    }),
      engine_method<kUsable>("engine_handle",
                             "engine_handle($self)\n--\n\nA new Engine object sharing this engine.", params(),
                             [](engine::Engine& e) { return new_engine_object(e); }),
      engine_method<kUsable>(
          "register_consumer",
          "register_consumer($self, name, substrates=None)\n--\n\n"
          "Announce an adapter attached to this engine, optionally owning substrate families.",
          params(str_arg("name"), opt_str_list_arg("substrates")),
          [](engine::Engine& e, std::string_view name, const std::optional<std::vector<std::string>>& substrates) {
            // The shared closed flag goes along with the name, so the registry can take into
            // account a close() that happened after this call was admitted.
            return e.consumers().register_consumer(name, substrates, e.shared()->closed);
          }),
      engine_method<kUsable>("deregister_consumer",
                             "deregister_consumer($self, name)\n--\n\nWithdraw a consumer; True if it was registered.",
                             params(str_arg("name")),
                             [](engine::Engine& e, std::string_view name) { return e.consumers().deregister(name); }),
      engine_method<kUsable>("substrate_owner",
                             "substrate_owner($self, substrate)\n--\n\n"
                             "The consumer that claims a substrate family, or None.",
                             params(str_arg("substrate")),
                             [](engine::Engine& e, std::string_view s) { return e.consumers().owner(s); }),
      engine_method<kUsable>("list_consumers",
                             "list_consumers($self)\n--\n\nThe registered consumers as JSON text.", params(),
                             [](engine::Engine& e) { return e.consumers().list_json(); }),
      engine_method<kUsable>(
          "subscribe",
          "subscribe($self, substrate, callback)\n--\n\n"
          "Call callback(substrate, event_json) for every change published to the family; returns the id.",
          params(str_arg("substrate"), object_arg("callback")),
          [](engine::Engine& e, std::string_view substrate, PyObject* callback) -> Result<std::uint64_t, PyErrRecord> {
            // The family is checked before the callback: a call wrong in both arguments reports
            // the unknown family, not the ValueError. The result type is PyErrRecord because this
            // method can fail with either an engine error or a plain Python one.
            if (!engine::is_known_substrate(substrate)) {
              return fail(engine_error_to_pyerr(engine::unknown_substrate(substrate)));
            }
            // Rejected here because publish_change would only log the TypeError from calling such
            // an object and move on, so the subscriber would never learn of the mistake.
            if (!PyCallable_Check(callback)) {
              return fail(PyErrRecord::make(PyExc::ValueError, "callback must be callable"));
            }
            // The argument belongs to the caller, so the registry is given a shared owner that
            // keeps the callback alive after this call returns.
            auto id = e.subscriptions().subscribe(substrate, share_py_object(callback));
            if (!id) return fail(engine_error_to_pyerr(std::move(id.error())));
            return *id;
          }),
      engine_method<kUnguardedCall>("unsubscribe",
                                    "unsubscribe($self, subscription_id)\n--\n\n"
                                    "Remove a subscription; True if it was live.",
                                    params(int_arg<std::uint64_t>("subscription_id")),
                                    [](engine::Engine& e, std::uint64_t id) {
                                      // The callback is released here, after the registry's mutex.
                                      return e.subscriptions().unsubscribe(id) != nullptr;
                                    }),
      engine_method<kUsable>(
          "publish_change",
          "publish_change($self, substrate, event_json)\n--\n\n"
          "Call every subscriber of the family now, in subscription order; returns how many were called.",
          params(str_arg("substrate"), str_arg("event_json")),
          [](engine::Engine& e, std::string_view substrate,
             std::string_view event_json) -> Result<std::uint64_t, errors::EngineError> {
            if (!engine::is_known_substrate(substrate)) return fail(engine::unknown_substrate(substrate));
            // The loop walks this snapshot, not the registry, so a callback may subscribe or
            // unsubscribe while it runs. Such a change takes effect from the next publish.
            auto subscribers = e.subscriptions().snapshot(substrate);
            // One tuple serves all the calls. The "s#" format takes a pointer and a length, so the
            // views need no terminating NUL; the event text is passed on without being parsed.
            PyRef args(Py_BuildValue("(s#s#)", substrate.data(), static_cast<Py_ssize_t>(substrate.size()),
                                     event_json.data(), static_cast<Py_ssize_t>(event_json.size())));
            if (!args) throw std::runtime_error("publish_change: cannot build the callback arguments");
            for (const auto& sub : subscribers) {
              // Runs synchronously on the publishing thread, so a slow callback delays the
              // subscribers after it and the return of publish_change. The callback's return value
              // is ignored and released at once.
              PyObject* r = PyObject_Call(static_cast<PyObject*>(sub.callback.get()), args.get(), nullptr);
              if (r) {
                Py_DECREF(r);
                continue;
              }
              // The error has to be taken and cleared before the next turn of the loop, since
              // PyObject_Call must not be entered with an exception pending. A panic ends the
              // loop, leaving later subscribers uncalled; any other exception is logged and the
              // loop goes on.
              RaisedCallback raised = take_callback_error();
              // An internal failure inside a callback is not a subscriber's error: resume it.
              if (raised.is_panic) throw std::runtime_error(raised.panic_text);
              log::warn(log::kBinding, "change-feed subscriber callback raised; continuing",
                        {log::Field("substrate", substrate), log::Field("error", raised.rendered)});
            }
            // Counts subscribers called, including those that raised: with three subscribers of
            // which the second raises, the third is still called and the result is 3. Without
            // subscribers it is 0.
            return static_cast<std::uint64_t>(subscribers.size());
          }),
      engine_method<kUnguardedCall>("list_subscriptions",
                                    "list_subscriptions($self)\n--\n\nThe live subscriptions as JSON text.", params(),
                                    [](engine::Engine& e) { return e.subscriptions().list_json(); }),
  };
  return k;
}

// All of these are unguarded, as is_closed has to be readable on a closed engine to be of use.
std::span<const GetterDef> lifecycle_getters() {
  static const GetterDef k[] = {
      engine_getter<kUnguardedCall>("is_closed", "True once close() or reset_engine() retired this engine.",
                                    [](engine::Engine& e) { return e.closed(); }),
      engine_getter<kUnguardedCall>("consumer_count", "The number of registered consumers.",
                                    [](engine::Engine& e) { return static_cast<std::uint64_t>(e.consumers().count()); }),
      engine_getter<kUnguardedCall>(
          "subscription_count", "The number of live subscriptions.",
          [](engine::Engine& e) { return static_cast<std::uint64_t>(e.subscriptions().count()); }),
  };
  return k;
}

// Constructed during static initialization; nothing else here refers to it by name. It is given
// the two functions and not their spans.
const EngineMethodTables kRegistered{"engine", "engine lifecycle, registries and capsules",
                                     lifecycle_methods, lifecycle_getters};

// The methods of this file that the README lists under "replication budget and eviction".
std::span<const MethodDef> lifecycle_methods_disk_pressure() {
  // Kept apart from the main table because each registration carries a single group title, and
  // this method is listed under a different one.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "disk_pressure_state",
          "disk_pressure_state($self)\n--\n\n"
          "Polls the disk-pressure monitor and returns its state: active, free_bytes, tier, refuses_proxy_writes, "
          "refuses_proxy_serves, force_evicts_proxy. Inactive, at the normal tier, when no monitor is configured.",
          params(), [](engine::Engine&) -> Result<PyValue, PyErrRecord> {
            // Reads the engine in the singleton slot, not the one behind the handle, which is why
            // the parameter is unnamed. An empty slot gives the NoEngine error.
            auto state = engine::disk_pressure_state();
            if (!state) return fail(engine_error_to_pyerr(std::move(state.error())));
            // A reference into the local result, valid until the lambda returns. Without a monitor
            // the snapshot is the one of no reading, so the dictionary has the same six keys in
            // either case.
            const engine::DiskPressureSnapshot& s = state->snapshot;
            PyValue d = PyValue::dict();
            d.set("active", PyValue::boolean(state->active));
            d.set("free_bytes", PyValue::uinteger(s.free_bytes));
            d.set("tier", PyValue::str(std::string(engine::disk_pressure_tier_name(s.tier))));
            d.set("refuses_proxy_writes", PyValue::boolean(s.refuses_proxy_writes));
            d.set("refuses_proxy_serves", PyValue::boolean(s.refuses_proxy_serves));
            d.set("force_evicts_proxy", PyValue::boolean(s.force_evicts_proxy));
            return d;
          }),
  };
  return k;
}

const EngineMethodTables kRegisteredDiskPressure{"engine.disk_pressure", "replication budget and eviction",
                                                 lifecycle_methods_disk_pressure};

}  // namespace quarn::ffi

// The registries' listings as ConsumerRegistry::list_json and SubscriptionRegistry::list_json write
// them, declared only to describe them (WrittenOnly): a consumer is keyed by its name, a
// subscription's family by the subscription id as text.
namespace quarn::ffi::shapes {
// A consumer "a" that claims family "x" is listed as {"a": {"registered_at": ..., "substrates":
// ["x"]}}; the name is the map key and so is no field here.
struct RegisteredConsumer {
  json::Timestamp registered_at;
  std::vector<std::string> substrates;
};
}  // namespace quarn::ffi::shapes

// This specialization and the one below must be declared before engine_shapes, the first code here
// to use the type as a JSON shape.
template <>
struct quarn::json::Describe<quarn::ffi::shapes::RegisteredConsumer> {
  using T = quarn::ffi::shapes::RegisteredConsumer;
  // The member pointers tie the fields to the struct, but nothing here ties the key strings to
  // what list_json writes: a key renamed there has to be renamed here too.
  static constexpr auto def = json::record<T>("RegisteredConsumer", json::field("registered_at", &T::registered_at),
                                              json::field("substrates", &T::substrates));
};
template <>
struct quarn::json::WrittenOnly<quarn::ffi::shapes::RegisteredConsumer> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp). A published
// change is handed to the subscribers as the text it was given.
namespace {
// Methods and parameters are matched by text, so the strings must equal those in
// lifecycle_methods. Subscription ids appear as string keys because JSON object keys are strings:
// id 7 becomes "7" mapped to its family. The json::Value shape lets event_json be described as any
// JSON value.
void engine_shapes(MethodShapes& s) {
  s.returns<std::map<std::string, shapes::RegisteredConsumer>>("list_consumers")
      .returns<std::map<std::string, std::string>>("list_subscriptions")
      .takes<json::Value>("publish_change", "event_json");
}
}  // namespace

const EngineShapeTables kShapes{"engine", engine_shapes};

}  // namespace quarn::ffi
