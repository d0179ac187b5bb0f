// TelemetryError: the error of the telemetry observations and the time-series summaries. Five
// kinds, each with a message; the display text is the kind's prefix around the message and is the
// exception's whole message. The kind token ("telemetry_<kind>") picks the exception class through
// the table-store token rule (pyerr_from_kind): backend Transient, every other kind Permanent.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

enum class TelemetryErrorKind : std::uint8_t {
  InvalidArgument,
  LockContention,
  Backend,
  NotImplemented,
  Internal,
};

class TelemetryError : public ErrorFamily<TelemetryError, TelemetryErrorKind> {
  using S = std::string;

 public:
  static TelemetryError invalid_argument(S m) { return {Kind::InvalidArgument, {Value{std::move(m)}}}; }
  static TelemetryError lock_contention(S m) { return {Kind::LockContention, {Value{std::move(m)}}}; }
  static TelemetryError backend(S m) { return {Kind::Backend, {Value{std::move(m)}}}; }
  // A fixed text known when the program is built.
  static TelemetryError not_implemented(std::string_view what) { return {Kind::NotImplemented, {Value{S(what)}}}; }
  static TelemetryError internal(S m) { return {Kind::Internal, {Value{std::move(m)}}}; }

  // The message without the kind's prefix.
  std::string message() const {
    const std::string* t = text_field(0);
    return t ? *t : std::string();
  }

  static std::span<const VariantSpec> table();

 private:
  TelemetryError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
