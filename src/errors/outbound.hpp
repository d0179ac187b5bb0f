// OutboundError: the failure of every outbound-queue operation. Four kinds; the Python exception
// carries only the kind token, the display text goes to the "outbound error" log event.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

enum class OutboundErrorKind : std::uint8_t { InvalidArgument, NotFound, InvalidTransition, Backend };

// Tokens "outbound_invalid_argument", "outbound_not_found", "outbound_invalid_transition",
// "outbound_backend"; texts "invalid argument: {}", "queue_id not found: {}",
// "invalid state transition: {}", "backend: {}".
class OutboundError : public ErrorFamily<OutboundError, OutboundErrorKind> {
 public:
  static OutboundError invalid_argument(std::string message) {
    return {Kind::InvalidArgument, {Value{std::move(message)}}};
  }
  static OutboundError not_found(std::string message) { return {Kind::NotFound, {Value{std::move(message)}}}; }
  static OutboundError invalid_transition(std::string message) {
    return {Kind::InvalidTransition, {Value{std::move(message)}}};
  }
  static OutboundError backend(std::string message) { return {Kind::Backend, {Value{std::move(message)}}}; }
  static std::span<const VariantSpec> table();

 private:
  OutboundError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
