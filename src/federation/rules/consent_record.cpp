/*
 * Holds consent records to their shape at admission and reads the day count out of deletion SLA
 * dimensions. Admission lets other subject kinds through, then checks the attestation type, the
 * three required strings, the stance and finally the tier, returning the first failure. The SLA
 * parser is independent of that path: it tries each piece after the prefix with the strict number
 * reader until one fits.
 */
#include "federation/rules/consent_record.hpp"

#include <string>

#include "federation/rules/text.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::rules {

namespace {
constexpr std::string_view kDeletionSlaPrefix = "consent:deletion_sla:";

// Reads digits after at most one "+", so "+30" gives 30, while "+", "++5" and "30d" give nothing.
std::optional<std::uint32_t> read_u32_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing however long the piece is:
    // 4294967295 is accepted and 4294967296 is not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}
}  // namespace

bool is_consent_stance(std::string_view text) {
  return text == "granted" || text == "revoked" || text == "expired";
}

Result<std::string_view, FederationError> consent_record_require_str(const json::Value& envelope,
                                                                     std::string_view name) {
  if (const json::Value* m = envelope.get(name)) {
    // Trimming only decides whether the text is blank. The original is returned, so " granted "
    // passes here and later fails the byte-for-byte stance check.
    if (auto s = m->as_string(); s && !trim_unicode_white_space(*s).empty()) return *s;
  }
  return fail(FederationError::invalid_argument(
      fmt::fill("consent_record requires a non-empty string '{}' (ZOL §5.6.8.7 admission rule 1)", name)));
}

Result<void, FederationError> check_consent_record_admission(std::string_view attestation_type,
                                                             const json::Value& envelope, std::string_view tier) {
  const json::Value* kind = envelope.get("subject_kind");
  // A subject_kind that is not a string yields an empty optional, which compares unequal, so that
  // envelope is not treated as a consent record.
  if (!kind || kind->as_string() != std::optional<std::string_view>("consent_record")) return {};
  if (attestation_type != "scores")
    return fail(FederationError::invalid_argument(fmt::fill(
        "consent_record subject_kind must ride attestation_type='scores' (ZOL §5.6.8.7), got '{}'", attestation_type)));
  if (auto r = consent_record_require_str(envelope, "subject_key_id"); !r) return fail(std::move(r.error()));
  auto stance = consent_record_require_str(envelope, "stance");
  if (!stance) return fail(std::move(stance.error()));
  // Only non-blank text is required here; it is not parsed as a time.
  if (auto r = consent_record_require_str(envelope, "asserted_at"); !r) return fail(std::move(r.error()));
  if (!is_consent_stance(*stance))
    return fail(FederationError::invalid_argument(fmt::fill(
        "consent_record stance '{}' is not in the closed set {granted, revoked, expired} (ZOL §5.6.8.7 admission "
        "rule 2)",
        *stance)));
  // "expired" belongs to the closed set, so it passes the test above and needs its own refusal.
  if (*stance == "expired")
    return fail(FederationError::invalid_argument(
        "consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT assert it (ZOL "
        "§5.6.8.7 admission rule 2)"));
  if (*stance == "revoked" && tier == "local")
    return fail(FederationError::invalid_argument(
        "a consent_record with stance 'revoked' is NOT local-tier-eligible (ZOL §10.1.3 / §5.6.8.7 admission rule 3): "
        "it carries subject revocation authority — it must be federation-tier (hybrid-signed) or promoted within the "
        "§10.1.3 bounded window"));
  return {};
}

std::optional<std::uint32_t> parse_consent_deletion_sla(std::string_view dimension) {
  if (dimension.size() <= kDeletionSlaPrefix.size() || !dimension.starts_with(kDeletionSlaPrefix)) return std::nullopt;
  std::string_view rest = dimension.substr(kDeletionSlaPrefix.size());
  while (true) {
    // For "consent:deletion_sla:v1:30:7" the piece "v1" fails and 30 is returned without looking
    // at 7. With no colon left, substr takes the whole rest, and a failure there ends the loop.
    const std::size_t colon = rest.find(':');
    if (auto n = read_u32_piece(rest.substr(0, colon))) return n;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace quarn::federation::rules
