// Text forms the SQLite directory bodies share: the stored time form and the failure of a step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "json/time.hpp"
#include "store/sqlite/error.hpp"
#include "store/federation/attestation_reference.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::sqlite_text {

// The stored time form: RFC 3339 in UTC with the offset written "+00:00" (the session's binder).
inline std::string sqlite_time(json::Timestamp t) { return store::SqliteDialect::time(t); }

inline std::optional<std::string> sqlite_time(const std::optional<json::Timestamp>& t) {
  return store::SqliteDialect::time(t);
}

inline errors::FederationError sqlite_failure(std::string_view step, const store::SqliteError& e) {
  return errors::FederationError::backend(std::string(step) + ": " + e.message);
}

}  // namespace quarn::federation::sqlite_text
