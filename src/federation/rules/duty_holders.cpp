/*
 * Holds the text tests that need no directory, which the duty templates run to refuse an argument
 * or skip a read.
 */
#include "federation/rules/duty_holders.hpp"

#include "federation/rules/text.hpp"

namespace quarn::federation::rules {

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<void, FederationError> refuse_nul_text(std::string_view argument, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return fail(FederationError::invalid_argument(std::string(argument) + " holds U+0000"));
  return {};
}

std::optional<std::string_view> moderation_duty_for(std::string_view dimension) {
  const std::string_view trimmed = trim_unicode_white_space(dimension);
  // The colon belongs to the prefix, so a bare "moderation" demands no duty. The view returned
  // points at a literal and outlives `dimension`.
  if (trimmed.starts_with("moderation:")) return std::string_view("moderate");
  if (trimmed.starts_with("reconsideration:")) return std::string_view("review");
  return std::nullopt;
}

}  // namespace quarn::federation::rules
