// IncidentError: the error of the incident store (recording, transitions, listing, the key
// lookup). Six kinds, each with a message; the display text is the kind's prefix around the
// message and is the exception's whole message. The kind token ("incident_<kind>") picks the
// exception class through the table-store token rule (pyerr_from_kind): not found NotFound,
// backend Transient, every other kind Permanent. There is no conflict kind: a constraint failure
// is the caller's (invalid argument) or the backend's.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

enum class IncidentErrorKind : std::uint8_t {
  InvalidArgument,
  InvalidTransition,
  NotFound,
  Backend,
  NotImplemented,
  Internal,
};

class IncidentError : public ErrorFamily<IncidentError, IncidentErrorKind> {
  using S = std::string;

 public:
  static IncidentError invalid_argument(S m) { return {Kind::InvalidArgument, {Value{std::move(m)}}}; }
  static IncidentError invalid_transition(S m) { return {Kind::InvalidTransition, {Value{std::move(m)}}}; }
  static IncidentError not_found(S m) { return {Kind::NotFound, {Value{std::move(m)}}}; }
  static IncidentError backend(S m) { return {Kind::Backend, {Value{std::move(m)}}}; }
  // A fixed text known when the program is built.
  static IncidentError not_implemented(std::string_view what) { return {Kind::NotImplemented, {Value{S(what)}}}; }
  static IncidentError internal(S m) { return {Kind::Internal, {Value{std::move(m)}}}; }

  // The message without the kind's prefix.
  std::string message() const {
    const std::string* t = text_field(0);
    return t ? *t : std::string();
  }

  static std::span<const VariantSpec> table();

 private:
  IncidentError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
