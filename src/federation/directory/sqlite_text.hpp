// Text forms the SQLite directory bodies share: the stored time form and the failure of a step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "json/time.hpp"
#include "store/sqlite/error.hpp"

namespace quarn::federation::sqlite_text {

// The stored time form: RFC 3339 in UTC with the offset written "+00:00".
inline std::string sqlite_time(json::Timestamp t) {
  std::string s = json::format_rfc3339(t);
  s.pop_back();
  return s + "+00:00";
}

inline std::optional<std::string> sqlite_time(const std::optional<json::Timestamp>& t) {
  if (!t) return std::nullopt;
  return sqlite_time(*t);
}

inline errors::FederationError sqlite_failure(std::string_view step, const store::SqliteError& e) {
  return errors::FederationError::backend(std::string(step) + ": " + e.message);
}

}  // namespace quarn::federation::sqlite_text
