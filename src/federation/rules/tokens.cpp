/*
 * Checks cohort scopes and device classes against fixed tables, byte for byte, so "Family" or an
 * empty string is refused. The parse functions return only a verdict, and their error carries the
 * rejected text.
 */
#include "federation/rules/tokens.hpp"

#include <array>
#include <string>

namespace quarn::federation::rules {

namespace {
// admit_cohort_scope spells out the same seven tokens; one added only here would pass
// parse_cohort_scope and then be refused there as an invalid scope.
constexpr std::array<std::string_view, 7> kCohortScopes = {"self",      "family",     "species",     "community",
                                                           "biosphere", "federation", "affiliations"};
constexpr std::array<std::string_view, 6> kDeviceClasses = {"phone", "agent", "laptop", "server", "service", "embedded"};
}  // namespace

bool is_cohort_scope_token(std::string_view text) {
  for (auto t : kCohortScopes)
    if (t == text) return true;
  return false;
}

bool is_device_class_token(std::string_view text) {
  for (auto t : kDeviceClasses)
    if (t == text) return true;
  return false;
}

Result<void, FederationError> parse_cohort_scope(std::string_view cohort_scope) {
  if (is_cohort_scope_token(cohort_scope)) return {};
  return fail(FederationError::cohort_scope_rejected(std::string(cohort_scope)));
}

Result<void, FederationError> parse_device_class(std::string_view device_class) {
  if (is_device_class_token(device_class)) return {};
  return fail(FederationError::device_class_rejected(std::string(device_class)));
}

}  // namespace quarn::federation::rules
