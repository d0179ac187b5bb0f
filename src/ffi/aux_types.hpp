// The two auxiliary classes: ScoringFactorStream and ReconsiderDosGuard.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ffi/frame.hpp"

namespace quarn::ffi {

PyObject* scoring_factor_stream_type();  // borrowed, created once
PyObject* reconsider_dos_guard_type();   // borrowed, created once

// A stream over already-computed aggregates (JSON texts) and its terminal summary (JSON text).
PyRef new_scoring_factor_stream(std::vector<std::string> items, std::string summary);

// State of one filing guard; its rules are owned by the node-attestation code.
struct DosGuardState;
struct DosGuardDeleter {
  void operator()(DosGuardState* s) const;
};
std::unique_ptr<DosGuardState, DosGuardDeleter> make_dos_guard_state();

}  // namespace quarn::ffi
