// The edge detection event record: a verdict that a detector on the transport side raises about a
// federation key it observed, stored as its producer supplied it (the signature and its
// `signature_verified` flag are the producer's claims, never checked here), with its strict JSON
// reader and compact writer, and the listing's filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"

namespace quarn::derived {

struct EdgeDetectionEvent {
  // Read as any text; the store takes only a UUID, kept lower-case hyphenated, so every spelling of
  // one UUID names one row on both backends.
  std::string detection_id;
  std::string tenant_id;
  std::string detector_kind;   // the tables keep "unconsented_external_probe", "excessive_recursion", "consent_gate_leak"
  std::string subject_key_id;  // the suspect's federation key; the tables refer to the key directory
  json::Timestamp observed_at;
  json::Value evidence;
  std::string severity;  // the tables keep "info", "warn", "block"
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  // The producer's hash of the row: a repeated put with the same hash is the same event.
  std::string dizoziz_row_hash;
};

// The listing's narrowing: each member unset (absent or null) narrows nothing.
struct EdgeEventFilter {
  std::optional<std::string> tenant_id;
  std::optional<std::string> peer_key_id;  // matches subject_key_id
  std::optional<std::string> event_type;   // matches detector_kind
  std::optional<json::Timestamp> recorded_after;  // observed_at strictly later
  std::optional<std::uint64_t> limit;
};

// The rows one listing answers when the filter names no limit.
inline constexpr std::int64_t kEdgeListDefaultLimit = 1000;

// Whether any text or JSON string of the record holds U+0000 (PostgreSQL text and JSON cannot).
bool has_nul(const EdgeDetectionEvent& e);
bool has_nul(const EdgeEventFilter& f);

// The records as one compact JSON array text, in the order given.
std::string write_edge_detection_events(const std::vector<EdgeDetectionEvent>& events);

}  // namespace quarn::derived

template <>
struct quarn::json::Describe<quarn::derived::EdgeDetectionEvent> {
  using T = quarn::derived::EdgeDetectionEvent;
  static constexpr auto def = json::record<T>(
      "EdgeDetectionEvent", json::field("detection_id", &T::detection_id), json::field("tenant_id", &T::tenant_id),
      json::field("detector_kind", &T::detector_kind), json::field("subject_key_id", &T::subject_key_id),
      json::field("observed_at", &T::observed_at), json::field("evidence", &T::evidence),
      json::field("severity", &T::severity), json::field("signature", &T::signature),
      json::field("signing_key_id", &T::signing_key_id), json::field("signature_verified", &T::signature_verified),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};

// The array form holds all five members (null for none): a shorter array is an invalid length that
// counts the values present.
template <>
struct quarn::json::Describe<quarn::derived::EdgeEventFilter> {
  using T = quarn::derived::EdgeEventFilter;
  static constexpr auto def = json::record<T>(
      "EdgeEventFilterJson", json::field("tenant_id", &T::tenant_id, json::kInEveryArray),
      json::field("peer_key_id", &T::peer_key_id, json::kInEveryArray),
      json::field("event_type", &T::event_type, json::kInEveryArray),
      json::field("recorded_after", &T::recorded_after, json::kInEveryArray),
      json::field("limit", &T::limit, json::kInEveryArray));
};
