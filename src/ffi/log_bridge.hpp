// The engine's log, seen through Python's `logging`.
//
// The engine logs through util/log.hpp from any thread, mostly with the interpreter lock released
// (storage work, the task runner's workers). A thread without the lock must never wait for it, so
// the bridge's sink only queues each record (log::QueueSink, bounded; a record that finds the
// queue full is dropped and counted) and the records reach `logging` where the lock is held: at
// the start and the end of every call through the binding frame (entry_guard), and through a
// pending call (Py_AddPendingCall) that the interpreter's main thread runs soon after a record
// lands in an empty queue, so records of background work arrive even while Python calls nothing.
//
// A record becomes one `logging` call on the logger python_logger_name(target) ("quarn_dizoziz"
// and its children), at the mapped level (ERROR, WARNING, INFO, DEBUG). Its getMessage() is the
// event's message followed by its fields as key=value pairs ("applied migration version=1 name=...
// execution_ms=0"; the message itself is never %-formatted), and it carries two extra attributes:
// `target`, the engine's target text, and `fields`, a dict of the event's named fields (texts).
// Which records are shown is decided by `logging` when the record is delivered, with the logger's
// level at that moment. The "quarn_dizoziz" logger has a NullHandler and no other handler of the
// engine's: a program that configures no logging sees nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ffi/py.hpp"

namespace quarn::ffi {

// The records the queue holds at most while no thread holding the interpreter lock takes them.
inline constexpr std::size_t kLogQueueCapacity = 4096;

// The logger of a target: "quarn_dizoziz::store::sqlite" is "quarn_dizoziz.store.sqlite"; a target
// outside the module's own path goes under it without its "quarn_" prefix ("quarn_keyring" is
// "quarn_dizoziz.keyring").
std::string python_logger_name(std::string_view target);

// Installs the bridge as the process's log sink (the module's exec slot; once per process, later
// calls do nothing). Imports `logging`. The caller holds the interpreter lock; -1 with an
// exception set on failure.
int install_log_bridge();

// Hands every queued record to `logging`. The caller holds the interpreter lock; a pending
// exception is kept as it was. Nothing happens when the queue is empty (one atomic load), when
// the bridge is not installed, or inside a delivery on this thread (a handler calling the engine).
void deliver_log_records() noexcept;

// From the module's exit hook: delivers what is queued, then stops asking the interpreter for
// pending calls (it is shutting down); later records stay queued.
void close_log_bridge() noexcept;

// Registers the module's exit hook with `atexit`: it runs `stop_background` (when not null) with
// the interpreter lock released, so a task waiting for the lock can finish, then close_log_bridge().
// Once the exit hooks have started, the interpreter runs no pending call, so this delivery is the
// only one for records that arrive while no Python code runs (C exit hooks, the joined tasks'
// last words); `logging`, imported before the hook is registered, still has its handlers then.
// The caller holds the interpreter lock; -1 with an exception set on failure.
int register_exit_delivery(PyObject* module, void (*stop_background)());

// Records dropped because the queue was full, since the process started.
std::uint64_t dropped_log_records();

}  // namespace quarn::ffi
