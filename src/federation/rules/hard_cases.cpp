/*
 * Builds hard-case events for roster changes and witness equivocations. Each builder writes the
 * facts twice: into a JSON detail, and into an event id joined with colons from the kind and the
 * keys involved. The id is what storage deduplicates on, so changing its format would let a case
 * already stored be stored again.
 */
#include "federation/rules/hard_cases.hpp"

#include "federation/rules/text.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::rules {

// Self leaves the switch and shares the final return, which also covers a value outside the
// enumerators.
std::optional<std::string_view> membership_change_kind(CohortKind cohort) {
  switch (cohort) {
    case CohortKind::Family:
      return std::string_view("family_membership_change");
    case CohortKind::Community:
      return std::string_view("community_membership_change");
    case CohortKind::Self:
      break;
  }
  return std::nullopt;
}

// The second is part of the id: adding "m" to "g" at 1700000000 as a family change gives
// "family_membership_change:g:m:1700000000". A later add of the same member is a new case, while a
// repeat within that second is the same one.
HardCaseEvent membership_added_event(std::string_view kind, std::string_view group_key_id,
                                     std::string_view member_key_id, Timestamp now) {
  json::Object detail = json::Object::from_unsorted({
      {"change_kind", json::Value("added")},
      {"cohort_key_id", json::Value(group_key_id)},
      {"subject_key_id", json::Value(member_key_id)},
  });
  return HardCaseEvent{fmt::concat(kind, ":", group_key_id, ":", member_key_id, ":", whole_unix_seconds(now)),
                       std::string(kind),
                       std::string(group_key_id),
                       std::string(member_key_id),
                       json::Value(std::move(detail)),
                       now};
}

HardCaseEvent membership_removed_event(std::string_view kind, std::string_view group_key_id,
                                       std::string_view removed_key_id, Timestamp effective_at) {
  json::Object detail = json::Object::from_unsorted({
      {"change_kind", json::Value("removed")},
      {"cohort_key_id", json::Value(group_key_id)},
      {"subject_key_id", json::Value(removed_key_id)},
      {"effective_at", json::Value(rfc3339_plus_offset(effective_at))},
  });
  // The ":removed:" part keeps a removal apart from an add of the same member in the same second.
  // The time used is effective_at, so reporting one revocation twice gives one id.
  return HardCaseEvent{
      fmt::concat(kind, ":removed:", group_key_id, ":", removed_key_id, ":", whole_unix_seconds(effective_at)),
      std::string(kind),
      std::string(group_key_id),
      std::string(removed_key_id),
      json::Value(std::move(detail)),
      effective_at};
}

std::string lower_hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    // High half first, so the byte 0xAF becomes "af" and 32 bytes fill the 64 characters reserved.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

HardCaseEvent witness_equivocation_event(const WitnessEquivocation& e, Timestamp at) {
  const std::string a = lower_hex(e.root_a);
  const std::string b = lower_hex(e.root_b);
  json::Array namespaces;
  namespaces.reserve(e.claim_namespaces.size());
  for (const auto& n : e.claim_namespaces) namespaces.emplace_back(n);
  json::Object detail = json::Object::from_unsorted({
      {"peer_id", json::Value(e.peer_id)},
      {"epoch_id", json::Value(e.epoch_id)},
      {"claim_namespaces", json::Value(std::move(namespaces))},
      {"root_a", json::Value(a)},
      {"root_b", json::Value(b)},
  });
  // `at` stays out of the id, so the same peer, epoch and roots reported later repeat the id. The
  // peer is the target and there is no subject.
  return HardCaseEvent{fmt::concat("witness_equivocation:", e.peer_id, ":", e.epoch_id, ":", a, ":", b),
                       "witness_equivocation",
                       e.peer_id,
                       std::nullopt,
                       json::Value(std::move(detail)),
                       at};
}

}  // namespace quarn::federation::rules
