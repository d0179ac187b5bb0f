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

json::Timestamp now_utc() { return now_utc_precise().truncated_to_micros(); }

json::Timestamp now_utc_precise() {
  return json::Timestamp::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace quarn::store
