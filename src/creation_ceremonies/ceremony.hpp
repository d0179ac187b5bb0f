// The creation ceremony: the record of one act of agent creation (creator, witnessing human,
// approving wise authority, the new agent's identity and purpose, why and with what considerations)
// and where the ceremony stands. The identities are free texts, never verified: the record says what
// its writer claimed, it proves nothing. Read strictly (unknown members skipped, a repeated member
// refused, the positional array form accepted) and written compactly in declaration order; the
// timestamp by the relaxed RFC 3339 rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/relaxed_time.hpp"
#include "json/value.hpp"
#include "store/common/claim_result.hpp"
#include "store/common/row_columns.hpp"
#include "util/result.hpp"

namespace quarn::creation_ceremonies {

// Any status may follow any other: the store keeps what it is told.
enum class CeremonyStatus : std::uint8_t { Pending, InProgress, Completed, Failed, Revoked };

// The stored and exchanged word ("pending", ...).
std::string_view as_sql_str(CeremonyStatus s);
// The whole text, byte for byte; other letter case, blanks or the empty text give none.
std::optional<CeremonyStatus> parse_ceremony_status(std::string_view text);

struct CreationCeremony {
  std::string ceremony_id;
  json::RelaxedTimestamp timestamp;
  std::string creator_agent_id;
  std::string creator_human_id;
  std::string wise_authority_id;
  std::string new_agent_id;
  std::string new_agent_name;
  std::string new_agent_purpose;
  std::optional<std::string> new_agent_description;
  std::string creation_justification;
  // A JSON array written out as text by the caller: kept and returned as given, never parsed.
  std::optional<std::string> expected_capabilities;
  std::string ethical_considerations;
  std::optional<std::string> template_profile_hash;
  CeremonyStatus ceremony_status = CeremonyStatus::Pending;
};

struct CeremonyFilter {
  std::optional<std::string> creator_agent_id;
  std::optional<std::string> creator_human_id;
  std::optional<std::string> wise_authority_id;
  std::optional<std::string> new_agent_id;
  std::optional<CeremonyStatus> ceremony_status;
  std::optional<json::RelaxedTimestamp> timestamp_after;
  std::optional<json::RelaxedTimestamp> timestamp_before;
};

// The nine required texts non-empty (blanks pass), in the order ceremony_id, creator_agent_id,
// creator_human_id, wise_authority_id, new_agent_id, new_agent_name, new_agent_purpose,
// creation_justification, ethical_considerations; no U+0000 in any text; the indexed ids within the
// key bound. The first failure, as invalid argument.
Result<void, errors::TableStoreError> validate_ceremony(const CreationCeremony& c);

std::string creation_ceremony_to_json(const CreationCeremony& c);
std::string creation_ceremonies_to_json(const std::vector<CreationCeremony>& list);
// The ceremony as a dynamic value (members in bytewise name order): the claim answer's form.
json::Value creation_ceremony_to_value(const CreationCeremony& c);

// Write-once recording keyed on ceremony_id: Stored when this call inserted the row, AlreadyClaimed
// with the stored row (unchanged, whatever this call passed) otherwise.
struct CeremonyClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  CreationCeremony ceremony;
};
// {"ceremony": the row, "outcome": ...}, members in bytewise order at every level.
std::string ceremony_claim_result_json(const CeremonyClaim& claim);

}  // namespace quarn::creation_ceremonies

// A status is its word as a JSON string, or an object holding that word as its one member with the
// value null (the unit-variant form); a word outside the five is an unknown variant, and a value of
// another JSON type, or an object of another shape, is "expected value".
template <>
struct quarn::json::Describe<quarn::creation_ceremonies::CeremonyStatus> {
  using S = quarn::creation_ceremonies::CeremonyStatus;
  static constexpr auto def = json::string_enum<S>("CeremonyStatus", json::wire("pending", S::Pending),
                                                   json::wire("in_progress", S::InProgress),
                                                   json::wire("completed", S::Completed),
                                                   json::wire("failed", S::Failed), json::wire("revoked", S::Revoked))
                                  .with_unit_object()
                                  .expected_value_on_other_objects();
};

template <>
struct quarn::json::Describe<quarn::creation_ceremonies::CreationCeremony> {
  using T = quarn::creation_ceremonies::CreationCeremony;
  static constexpr auto def = json::record<T>(
      "CreationCeremony", json::field("ceremony_id", &T::ceremony_id), json::field("timestamp", &T::timestamp),
      json::field("creator_agent_id", &T::creator_agent_id), json::field("creator_human_id", &T::creator_human_id),
      json::field("wise_authority_id", &T::wise_authority_id), json::field("new_agent_id", &T::new_agent_id),
      json::field("new_agent_name", &T::new_agent_name), json::field("new_agent_purpose", &T::new_agent_purpose),
      json::field("new_agent_description", &T::new_agent_description),
      json::field("creation_justification", &T::creation_justification),
      json::field("expected_capabilities", &T::expected_capabilities),
      json::field("ethical_considerations", &T::ethical_considerations),
      json::field("template_profile_hash", &T::template_profile_hash),
      json::field("ceremony_status", &T::ceremony_status));
};

template <>
struct quarn::json::Describe<quarn::creation_ceremonies::CeremonyFilter> {
  using T = quarn::creation_ceremonies::CeremonyFilter;
  static constexpr auto def = json::record<T>(
      "CeremonyFilter", json::field("creator_agent_id", &T::creator_agent_id),
      json::field("creator_human_id", &T::creator_human_id), json::field("wise_authority_id", &T::wise_authority_id),
      json::field("new_agent_id", &T::new_agent_id), json::field("ceremony_status", &T::ceremony_status),
      json::field("timestamp_after", &T::timestamp_after), json::field("timestamp_before", &T::timestamp_before));
};

namespace quarn::creation_ceremonies {

// A stored ceremony: its columns in the order every statement selects them (CEREMONY_COLUMNS in the
// dialect files), each with the member it fills. Both dialects' decoders read rows through this.
inline constexpr auto kCeremonyRow = [] {
  namespace r = store::rows;
  using T = CreationCeremony;
  return r::describe(
      errors::domain::kCreationCeremonies, "timestamp", "ceremony_id", r::col<r::Text>("ceremony_id", &T::ceremony_id),
      r::col<r::Time>("timestamp", &T::timestamp), r::col<r::Text>("creator_agent_id", &T::creator_agent_id),
      r::col<r::Text>("creator_human_id", &T::creator_human_id),
      r::col<r::Text>("wise_authority_id", &T::wise_authority_id), r::col<r::Text>("new_agent_id", &T::new_agent_id),
      r::col<r::Text>("new_agent_name", &T::new_agent_name),
      r::col<r::Text>("new_agent_purpose", &T::new_agent_purpose),
      r::col<r::OptText>("new_agent_description", &T::new_agent_description),
      r::col<r::Text>("creation_justification", &T::creation_justification),
      r::col<r::OptText>("expected_capabilities", &T::expected_capabilities),
      r::col<r::Text>("ethical_considerations", &T::ethical_considerations),
      r::col<r::OptText>("template_profile_hash", &T::template_profile_hash),
      r::col<r::Word<&parse_ceremony_status, r::WordFailure::Vocabulary>>("ceremony_status", &T::ceremony_status));
}();

}  // namespace quarn::creation_ceremonies
