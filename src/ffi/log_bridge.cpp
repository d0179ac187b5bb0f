#include "ffi/log_bridge.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <unordered_map>

#include "util/log.hpp"
#include "util/quoted.hpp"

namespace quarn::ffi {
namespace {

constexpr std::string_view kRootLogger = "quarn_dizoziz";

// Set once, under the interpreter lock, and kept for the life of the process: threads that write
// to it hold it through log::set_sink's shared reference, and deliveries read it under the lock.
std::shared_ptr<log::QueueSink> g_sink;
PyObject* g_get_logger = nullptr;                         // logging.getLogger, owned
std::unordered_map<std::string, PyObject*>* g_loggers;    // name -> logger, owned; under the lock
std::atomic<bool> g_delivery_asked{false};                // a pending call is on its way
std::atomic<bool> g_closed{false};                        // the interpreter is shutting down
thread_local bool t_delivering = false;

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
  }
  return 30;
}

// Engine texts are UTF-8 but may carry a path's stray bytes; those become U+FFFD.
PyRef text(std::string_view s) {
  return PyRef(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

int run_pending_delivery(void*) {
  g_delivery_asked.store(false, std::memory_order_release);
  deliver_log_records();
  return 0;  // never an exception: it would surface in whatever the main thread runs
}

// The sink's on_first: runs on the writing thread, with or without the interpreter lock, and
// never waits. When the interpreter's own queue of pending calls is full, the records wait for
// the next call through the frame.
void ask_for_delivery() {
  if (g_closed.load(std::memory_order_acquire)) return;
  if (g_delivery_asked.exchange(true, std::memory_order_acq_rel)) return;
  if (Py_AddPendingCall(&run_pending_delivery, nullptr) != 0) g_delivery_asked.store(false, std::memory_order_release);
}

PyObject* logger_named(const std::string& name) {
  if (auto it = g_loggers->find(name); it != g_loggers->end()) return it->second;
  PyObject* logger = PyObject_CallFunction(g_get_logger, "s#", name.data(), static_cast<Py_ssize_t>(name.size()));
  if (logger) g_loggers->emplace(name, logger);
  return logger;
}

// A failure inside the delivery is shown as Python shows an exception nobody can catch (a filter
// that raised, no memory), never raised into the caller's code.
void report_failure(PyObject* where) { PyErr_WriteUnraisable(where); }

// A field's value as a plain key=value formatter writes it: as it is when it holds no space, quote,
// '=', backslash or control character (and is not empty), else in the messages' quoted form.
void append_plain_value(std::string& out, std::string_view v) {
  bool bare = !v.empty();
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '=' || c == '\\') {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += v;
  } else {
    text::append_quoted(out, v);
  }
}

// `msg` is a %-template, as Python's own loggers write them: the event's message (its '%' doubled,
// so it is never formatted) followed by " name=%s" for each field, and `args` holds the fields'
// plain values. getMessage() therefore reads "applied migration version=1 name=... execution_ms=0"
// under any formatter, while `msg` stays the same for every record of one event (log aggregators
// group by it) and `fields` keeps the values as they are.
std::string message_template(const log::Event& event) {
  std::string out;
  out.reserve(event.message.size() + 16 * event.fields.size());
  for (char c : event.message) {
    out += c;
    if (c == '%') out += '%';
  }
  for (const auto& f : event.fields) {
    out += ' ';
    for (char c : f.name) {
      out += c;
      if (c == '%') out += '%';
    }
    out += "=%s";
  }
  return out;
}

void hand_over(const log::Event& event) {
  PyObject* logger = logger_named(python_logger_name(event.target));
  if (!logger) return report_failure(g_get_logger);
  const int level = python_level(event.level);
  // Nothing is built for a record the logger does not take.
  PyRef enabled(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  if (!enabled) return report_failure(logger);
  const int wanted = PyObject_IsTrue(enabled.get());
  if (wanted < 0) return report_failure(logger);
  if (wanted == 0) return;
  PyRef fields(PyDict_New());
  PyRef args(PyTuple_New(static_cast<Py_ssize_t>(event.fields.size() + 2)));
  if (!fields || !args) return report_failure(logger);
  PyRef message = text(message_template(event));
  if (!message) return report_failure(logger);
  PyTuple_SetItem(args.get(), 0, PyLong_FromLong(level));
  PyTuple_SetItem(args.get(), 1, message.release());
  Py_ssize_t i = 2;
  std::string plain;
  for (const auto& f : event.fields) {
    PyRef value = text(f.value);
    if (!value || PyDict_SetItemString(fields.get(), f.name.c_str(), value.get()) < 0) return report_failure(logger);
    plain.clear();
    append_plain_value(plain, f.value);
    PyObject* shown = text(plain).release();
    if (!shown || PyTuple_SetItem(args.get(), i++, shown) < 0) return report_failure(logger);
  }
  PyRef target = text(event.target);
  PyRef extra(PyDict_New());
  if (!target || !extra || PyDict_SetItemString(extra.get(), "target", target.get()) < 0 ||
      PyDict_SetItemString(extra.get(), "fields", fields.get()) < 0) {
    return report_failure(logger);
  }
  PyRef kwargs(PyDict_New());
  PyRef log_fn(PyObject_GetAttrString(logger, "log"));
  if (!kwargs || !log_fn || PyDict_SetItemString(kwargs.get(), "extra", extra.get()) < 0) {
    return report_failure(logger);
  }
  PyRef done(PyObject_Call(log_fn.get(), args.get(), kwargs.get()));
  if (!done) report_failure(logger);
}

}  // namespace

std::string python_logger_name(std::string_view target) {
  std::string name(kRootLogger);
  std::string_view rest = target;
  if (rest.starts_with(kRootLogger) && (rest.size() == kRootLogger.size() || rest.substr(kRootLogger.size()).starts_with("::"))) {
    rest.remove_prefix(kRootLogger.size());
    if (rest.starts_with("::")) rest.remove_prefix(2);
  } else if (rest.starts_with("quarn_")) {
    rest.remove_prefix(6);
  }
  // Each "::" step of the path is one level of the logger hierarchy.
  while (!rest.empty()) {
    const auto sep = rest.find("::");
    name += '.';
    name += rest.substr(0, sep);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  return name;
}

int install_log_bridge() {
  if (g_sink) return 0;
  PyObject* logging = PyImport_ImportModule("logging");
  if (!logging) return -1;
  g_get_logger = PyObject_GetAttrString(logging, "getLogger");
  // A library's logger gets a NullHandler and nothing else: a program that configures no logging
  // sees nothing from the engine (not even through logging's last-resort handler), and every record
  // reaches each handler a program installs.
  PyRef null_handler(PyObject_CallMethod(logging, "NullHandler", nullptr));
  Py_DECREF(logging);
  if (!g_get_logger || !null_handler) return -1;
  PyRef root(PyObject_CallFunction(g_get_logger, "s", std::string(kRootLogger).c_str()));
  if (!root) return -1;
  PyRef added(PyObject_CallMethod(root.get(), "addHandler", "O", null_handler.get()));
  if (!added) return -1;
  g_loggers = new std::unordered_map<std::string, PyObject*>();
  g_sink = std::make_shared<log::QueueSink>(kLogQueueCapacity, &ask_for_delivery);
  ::pthread_atfork([] { g_sink->before_fork(); },
                   [] { g_sink->after_fork(false); },
                   [] {
                     g_sink->after_fork(true);
                     g_delivery_asked.store(false, std::memory_order_relaxed);
                   });
  log::set_sink(g_sink);
  return 0;
}

void deliver_log_records() noexcept {
  log::QueueSink* sink = g_sink.get();
  if (sink == nullptr || !sink->has_work() || t_delivering) return;
  t_delivering = true;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    auto batch = sink->take();
    for (const auto& event : batch.events) hand_over(event);
    if (batch.dropped > 0) {
      hand_over(log::Event{log::Level::Warn, std::string(kRootLogger),
                           "engine log records dropped: the queue was full",
                           {log::Field("dropped", static_cast<unsigned long long>(batch.dropped)),
                            log::Field("capacity", static_cast<unsigned long long>(sink->capacity()))}});
    }
  } catch (...) {
    // Out of memory while copying a record: what is left of the batch is lost.
  }
  PyErr_Restore(type, value, traceback);
  t_delivering = false;
}

void close_log_bridge() noexcept {
  deliver_log_records();
  g_closed.store(true, std::memory_order_release);
}

std::uint64_t dropped_log_records() { return g_sink ? g_sink->dropped_total() : 0; }

namespace {

void (*g_stop_background)() = nullptr;

PyObject* deliver_at_exit(PyObject*, PyObject*) {
  if (g_stop_background != nullptr) {
    PyThreadState* saved = PyEval_SaveThread();
    g_stop_background();
    PyEval_RestoreThread(saved);
  }
  close_log_bridge();
  Py_RETURN_NONE;
}

}  // namespace

int register_exit_delivery(PyObject* module, void (*stop_background)()) {
  static PyMethodDef def = {"_stop_background_work", &deliver_at_exit, METH_NOARGS, nullptr};
  g_stop_background = stop_background;
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef fn(PyCFunction_NewEx(&def, module, nullptr));
  if (!fn) return -1;
  PyRef r(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return r ? 0 : -1;
}

}  // namespace quarn::ffi
