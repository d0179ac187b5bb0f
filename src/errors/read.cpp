/*
 * Holds the per-kind tokens and display templates of the scoped-read and derived-store errors, and
 * builds the text a read reports when its caller's admission fails.
 */
#include "errors/read.hpp"

namespace quarn::errors {

std::span<const VariantSpec> ReadError::table() {
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "read_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"InvalidCursor", "read_invalid_cursor", "invalid cursor: {}", "(message)", "0p"},
      {"Backend", "read_backend", "backend: {}", "(message)", "0p"},
      {"ScopeRefused", "read_scope_refused", "scope refused: {}", "(refusal)", "0p"},
  };
  return kTable;
}

// display() already supplies the inner "admission resolution failed: ..." part, so only the outer
// prefix is added here.
std::string caller_admission_failure_text(const CallerAdmissionError& e) {
  return "caller admission resolution failed: " + e.display();
}

std::span<const VariantSpec> DerivedError::table() {
  // Rows follow DerivedErrorKind's order; calibration_version_not_found(7) fills the third one as
  // "calibration version not found: 7".
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "derived_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"Conflict", "derived_conflict", "conflicts with existing row: {}", "(message)", "0p"},
      {"CalibrationVersionNotFound", "derived_calibration_version_not_found", "calibration version not found: {}",
       "(version)", "0p"},
      {"Backend", "derived_backend", "backend: {}", "(message)", "0p"},
      {"NotImplemented", "derived_not_implemented", "not implemented: {}", "(operation)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
