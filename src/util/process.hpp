// The current process id, cached and refreshed in a forked child (pthread_atfork), so per-call
// "is this still the creating process?" checks cost a load instead of a system call.
#pragma once

#include <cstdint>

namespace quarn::process {

std::uint32_t current_pid();

}  // namespace quarn::process
