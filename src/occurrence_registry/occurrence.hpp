// One row of the occurrence registry as the live listing answers it, its JSON form (members in
// declaration order, no metadata member when the row has none) and its column description.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "store/common/row_columns.hpp"

namespace quarn::occurrence_registry {

struct OccurrenceRecord {
  std::string occurrence_id;
  std::string identity;
  json::Timestamp registered_at;
  json::Timestamp last_heartbeat;
  json::Timestamp expires_at;
  std::optional<json::Value> metadata;
};

// The listing's answer: a compact JSON array of the records in order ("[]" for none).
std::string occurrence_records_to_json(const std::vector<OccurrenceRecord>& records);

}  // namespace quarn::occurrence_registry

template <>
struct quarn::json::Describe<quarn::occurrence_registry::OccurrenceRecord> {
  using T = quarn::occurrence_registry::OccurrenceRecord;
  static constexpr auto def = json::record<T>(
      "OccurrenceRecord", json::field("occurrence_id", &T::occurrence_id), json::field("identity", &T::identity),
      json::field("registered_at", &T::registered_at), json::field("last_heartbeat", &T::last_heartbeat),
      json::field("expires_at", &T::expires_at),
      json::field("metadata", &T::metadata, json::kSignedExponent));
};

namespace quarn::occurrence_registry {

// A stored registry row, in the order every statement selects its columns.
inline constexpr auto kOccurrenceRow = [] {
  namespace r = store::rows;
  using T = OccurrenceRecord;
  return r::describe(errors::domain::kOccurrence, "expires_at", "occurrence_id",
                     r::col<r::Text>("occurrence_id", &T::occurrence_id), r::col<r::Text>("identity", &T::identity),
                     r::col<r::Time>("registered_at", &T::registered_at),
                     r::col<r::Time>("last_heartbeat", &T::last_heartbeat),
                     r::col<r::Time>("expires_at", &T::expires_at), r::col<r::OptJson>("metadata", &T::metadata));
}();

}  // namespace quarn::occurrence_registry
