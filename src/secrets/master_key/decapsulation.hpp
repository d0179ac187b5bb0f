// The context argument of secrets_decapsulate and the declaration it is read by.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"

namespace quarn::secrets {
// The context of a decapsulation request (its members name the access-log columns they would fill).
struct DecapsulationContext {
  std::string action_type;
  std::string accessor;
  std::string purpose;
  std::optional<std::string> thought_id;
  std::optional<std::string> trace_id;
};
}  // namespace quarn::secrets

template <>
struct quarn::json::Describe<quarn::secrets::DecapsulationContext> {
  using C = quarn::secrets::DecapsulationContext;
  static constexpr auto def = json::record<C>("DecapsulationContext", json::field("action_type", &C::action_type),
                                              json::field("accessor", &C::accessor), json::field("purpose", &C::purpose),
                                              json::field("thought_id", &C::thought_id),
                                              json::field("trace_id", &C::trace_id));
};
