/*
 * Builds the text of a failed step in one string, reserved up front at its exact length.
 */
#include "store/common/session.hpp"

#include <chrono>

namespace quarn::store {

std::string step_message(std::string_view op, std::string_view message) {
  if (op.empty()) return std::string(message);
  std::string text;
  text.reserve(op.size() + 2 + message.size());
  text += op;
  text += ": ";
  text += message;
  return text;
}

}  // namespace quarn::store
