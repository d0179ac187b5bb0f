// SecretsError: the error of every secrets operation (storage, value cipher, master keys and
// detection). Eight kinds, each carrying one detail text; the display text is the kind's template
// around it and is the exception's whole message. The kind token picks the exception class through
// the table-store token rule (pyerr_from_kind): "secrets_not_found" NotFound, "secrets_backend"
// Transient, every other token Permanent.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

enum class SecretsErrorKind : std::uint8_t {
  InvalidArgument,
  NotAuthorized,
  NotFound,
  Crypto,
  Backend,
  HardwareKeyUnavailable,
  RotationConflict,
  Internal,
};

class SecretsError : public ErrorFamily<SecretsError, SecretsErrorKind> {
  using S = std::string;

 public:
  static SecretsError invalid_argument(S m) { return {Kind::InvalidArgument, std::move(m)}; }
  static SecretsError not_authorized(S m) { return {Kind::NotAuthorized, std::move(m)}; }
  static SecretsError not_found(S m) { return {Kind::NotFound, std::move(m)}; }
  static SecretsError crypto(S m) { return {Kind::Crypto, std::move(m)}; }
  static SecretsError backend(S m) { return {Kind::Backend, std::move(m)}; }
  static SecretsError hw_unavailable(S m) { return {Kind::HardwareKeyUnavailable, std::move(m)}; }
  static SecretsError rotation_conflict(S m) { return {Kind::RotationConflict, std::move(m)}; }
  static SecretsError internal(S m) { return {Kind::Internal, std::move(m)}; }

  // The detail text (what fills the display template).
  const std::string& detail() const { return *text_field(0); }

  static std::span<const VariantSpec> table();

 private:
  SecretsError(Kind k, S m) : ErrorFamily(k, {Value{std::move(m)}}) {}
};

}  // namespace quarn::errors
