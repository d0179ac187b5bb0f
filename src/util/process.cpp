/*
 * Keeps the process id in one atomic that static initialization fills and a fork handler rewrites
 * in the child; a caller that runs before that initialization reads 0 and fills it itself.
 */
#include <pthread.h>
#include <unistd.h>

#include "util/process.hpp"

#include <atomic>

namespace quarn::process {
namespace {

std::atomic<std::uint32_t> g_pid{0};

void refresh_pid() { g_pid.store(static_cast<std::uint32_t>(::getpid()), std::memory_order_relaxed); }

struct PidCache {
  PidCache() {
    refresh_pid();
    ::pthread_atfork(nullptr, nullptr, &refresh_pid);
  }
};
const PidCache g_pid_cache;

}  // namespace

std::uint32_t current_pid() {
  std::uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    refresh_pid();
    pid = g_pid.load(std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace quarn::process
