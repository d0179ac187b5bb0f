/*
 * Checks operational records before they are accepted. One path bounds the asserted time and then
 * searches the whole JSON value for payment processor ids; the other checks a partner record's set
 * arrays for order and then its steward quorum. Each check stops at the first failure and returns
 * it as a FederationError, so the order of the steps decides which error a caller sees.
 */
#include "federation/rules/operational.hpp"

#include <array>
#include <string>

#include "federation/rules/text.hpp"

namespace quarn::federation::rules {

namespace {
// Each entry ends in its only underscore, so no entry is a prefix of another and the order of the
// table cannot change a result.
constexpr std::array<std::string_view, 17> kPaymentPrefixes = {
    "cus_", "sub_", "ch_", "pi_", "card_", "in_", "pm_", "seti_", "price_",
    "prod_", "ba_", "src_", "tok_", "re_", "py_", "txn_", "ii_",
};
constexpr std::array<std::string_view, 4> kPartnerSetArrays = {
    "allowed_identity_templates", "capabilities_denied", "capabilities_granted", "geographic_restrictions"};

bool later_than(Timestamp a, Timestamp b) { return a > b; }

}  // namespace

std::span<const std::string_view> partner_record_set_arrays() { return kPartnerSetArrays; }

std::optional<std::string_view> payment_processor_prefix(std::string_view text) {
  // Something must follow the prefix: "sub_1" gives "sub_", while "sub_" alone gives none. The
  // view returned points into the static table, not into `text`.
  for (auto p : kPaymentPrefixes)
    if (text.size() > p.size() && text.starts_with(p)) return p;
  return std::nullopt;
}

// Walks depth first, recursing once per nesting level. The error carries only the matched prefix,
// so the identifier itself is not repeated in it.
Result<void, FederationError> scan_payment_processor_ids(const json::Value& value) {
  if (auto s = value.as_string()) {
    if (auto p = payment_processor_prefix(*s)) return fail(FederationError::payment_processor_identifier(std::string(*p)));
    return {};
  }
  if (const auto* a = value.if_array()) {
    for (const auto& item : *a)
      if (auto r = scan_payment_processor_ids(item); !r) return r;
    return {};
  }
  if (const auto* o = value.if_object()) {
    // Objects keep their members in ascending bytewise key order already.
    for (const auto& m : *o) {
      // A key is tested before its value, and members go in key order: {"a": "pi_1", "cus_2": 0}
      // reports "pi_".
      if (auto p = payment_processor_prefix(m.key))
        return fail(FederationError::payment_processor_identifier(std::string(*p)));
      if (auto r = scan_payment_processor_ids(m.value); !r) return r;
    }
  }
  // Reached by numbers, booleans and null, which hold no text, and by objects whose members all
  // passed.
  return {};
}

Result<void, FederationError> check_operational_record(Timestamp asserted_at, Timestamp now,
                                                       const json::Value& record) {
  // Only the future is bounded: a time exactly at the bound passes, as does any earlier one.
  Timestamp bound{now.seconds + kOperationalClockSkewSeconds, now.nanos};
  if (later_than(asserted_at, bound))
    return fail(FederationError::clock_skew_violation(rfc3339_plus_offset(asserted_at), rfc3339_plus_offset(now)));
  return scan_payment_processor_ids(record);
}

Result<void, FederationError> verify_partner_record(const json::Value& record_body,
                                                    std::span<const ThresholdSignature> steward_signatures,
                                                    std::uint64_t threshold,
                                                    std::span<const verify::ThresholdMember> steward_roster) {
  std::vector<std::string> names(kPartnerSetArrays.begin(), kPartnerSetArrays.end());
  // Runs before the quorum check, so an unsorted array is reported even when the signatures would
  // fail too.
  if (auto r = verify::check_set_semantics_sorted(record_body, names); !r)
    return fail(FederationError::set_semantics_unsorted(r.error().display()));
  std::vector<verify::ThresholdSignature> signatures;
  signatures.reserve(steward_signatures.size());
  // Filled by position: both signatures are base64 text, so swapping them would still compile.
  for (const auto& s : steward_signatures)
    signatures.push_back({s.member_id, s.ed25519_signature_base64, s.mldsa65_signature_base64});
  const std::vector<verify::ThresholdMember> roster(steward_roster.begin(), steward_roster.end());
  if (auto r = verify::verify_partner_record_quorum(record_body, roster, signatures, threshold); !r)
    return fail(FederationError::operational_authority("partner_record quorum: " + r.error().display()));
  return {};
}

// Unpacks a signed record for the overload above; the roster still comes from the caller.
Result<void, FederationError> verify_partner_record(const SignedPartnerRecord& record,
                                                    std::span<const verify::ThresholdMember> steward_roster) {
  return verify_partner_record(record.partner_record.signed_envelope, record.steward_signatures, record.threshold,
                               steward_roster);
}

}  // namespace quarn::federation::rules
