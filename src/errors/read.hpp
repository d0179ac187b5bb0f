// Errors of the scoped trace reads and of the derived detection-record stores.
#pragma once

#include <string>
#include <variant>

#include "errors/error_value.hpp"
#include "errors/federation.hpp"

namespace quarn::errors {

enum class ReadErrorKind : std::uint8_t { InvalidArgument, InvalidCursor, Backend, ScopeRefused };

// Tokens "read_invalid_argument", "read_invalid_cursor", "read_backend", "read_scope_refused".
class ReadError : public ErrorFamily<ReadError, ReadErrorKind> {
 public:
  static ReadError invalid_argument(std::string message) { return {Kind::InvalidArgument, {Value{std::move(message)}}}; }
  static ReadError invalid_cursor(std::string message) { return {Kind::InvalidCursor, {Value{std::move(message)}}}; }
  static ReadError backend(std::string message) { return {Kind::Backend, {Value{std::move(message)}}}; }
  static ReadError scope_refused(WriteScopeRefusal r) { return {Kind::ScopeRefused, {Value{nest(std::move(r))}}}; }
  static std::span<const VariantSpec> table();

 private:
  ReadError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

// The text the scoped reads give a failed caller admission:
// "caller admission resolution failed: admission resolution failed: <federation text>".
std::string caller_admission_failure_text(const CallerAdmissionError& e);

// A failed caller admission: the full text the caller raises as ValueError
// ("caller admission resolution failed: {}").
struct AdmissionFailure {
  std::string message;
};

// How a scoped read fails: its caller's admission, or the read itself.
using ReadFailure = std::variant<AdmissionFailure, ReadError>;

enum class DerivedErrorKind : std::uint8_t { InvalidArgument, Conflict, CalibrationVersionNotFound, Backend, NotImplemented };

// Tokens "derived_invalid_argument", "derived_conflict", "derived_calibration_version_not_found",
// "derived_backend", "derived_not_implemented".
class DerivedError : public ErrorFamily<DerivedError, DerivedErrorKind> {
 public:
  static DerivedError invalid_argument(std::string message) {
    return {Kind::InvalidArgument, {Value{std::move(message)}}};
  }
  static DerivedError conflict(std::string message) { return {Kind::Conflict, {Value{std::move(message)}}}; }
  static DerivedError calibration_version_not_found(std::int32_t version) {
    return {Kind::CalibrationVersionNotFound, {i64(version)}};
  }
  static DerivedError backend(std::string message) { return {Kind::Backend, {Value{std::move(message)}}}; }
  // `operation`: a fixed text naming the operation.
  static DerivedError not_implemented(std::string operation) {
    return {Kind::NotImplemented, {Value{std::move(operation)}}};
  }
  static std::span<const VariantSpec> table();

 private:
  DerivedError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
