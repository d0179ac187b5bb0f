// The detection event record: what the analytics consumer hands back each time one of its
// detectors flags a trace, hybrid-signed over `canonical_bytes`, with its strict JSON reader and
// compact writer, and the listing's filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"
#include "errors/read.hpp"
#include "json/value.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace quarn::derived {

enum class DetectionSeverity : std::uint8_t { Info, Warning, Critical };
enum class ConformityVariant : std::uint8_t { Numeric, Indeterminate, Unavailable };

// A detection id: read from every UUID spelling, written and stored lower-case hyphenated.
struct DetectionId {
  util::Uuid16 bytes{};
  std::string text() const { return util::uuid_text(bytes); }
  friend bool operator==(const DetectionId&, const DetectionId&) = default;
};

struct DetectionEvent {
  DetectionId detection_id;
  std::string trace_id;
  std::vector<std::uint8_t> body_sha256;
  std::string detector;
  DetectionSeverity severity = DetectionSeverity::Info;
  json::Value cohort_cell;
  ConformityVariant conformity_variant = ConformityVariant::Numeric;
  json::Value conformity_payload;
  std::string vorn_core_version;
  std::int32_t rizuror_calibration_version = 0;
  std::vector<std::uint8_t> canonical_bytes;
  std::vector<std::uint8_t> ed25519_sig;
  std::vector<std::uint8_t> ml_dsa_65_sig;
  std::string signing_key_id;
  json::Timestamp ts;
};

// The byte lengths every admitted record has.
inline constexpr std::size_t kBodySha256Size = 32;
inline constexpr std::size_t kEd25519SigSize = 64;
inline constexpr std::size_t kMlDsa65SigSize = 3309;

// The listing's narrowing: each member unset (absent or null) narrows nothing.
struct EventFilter {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<json::Timestamp> since;
};

// The most rows one listing answers, newest first.
inline constexpr std::int64_t kDetectionListLimit = 1000;

std::string_view as_sql_str(DetectionSeverity s);
std::string_view as_sql_str(ConformityVariant v);

// Whether any text or JSON string of the record holds U+0000 (PostgreSQL text and JSON cannot).
bool has_nul(const DetectionEvent& e);
bool has_nul(const EventFilter& f);

// The refusal of a record whose texts hold U+0000, before anything else is done with it.
Result<void, errors::DerivedError> refuse_nul(const DetectionEvent& e);

// The records as one compact JSON array text, in the order given.
std::string write_detection_events(const std::vector<DetectionEvent>& events);

}  // namespace quarn::derived

template <>
struct quarn::json::Codec<quarn::derived::DetectionId> {
  static bool read(Reader& r, quarn::derived::DetectionId& out);
  static void write(std::string& out, const quarn::derived::DetectionId& id);
};

template <>
struct quarn::json::Describe<quarn::derived::DetectionSeverity> {
  using S = quarn::derived::DetectionSeverity;
  static constexpr auto def = json::string_enum<S>("DetectionSeverity", json::wire("info", S::Info),
                                                   json::wire("warning", S::Warning),
                                                   json::wire("critical", S::Critical))
                                  .with_unit_object();
};

template <>
struct quarn::json::Describe<quarn::derived::ConformityVariant> {
  using V = quarn::derived::ConformityVariant;
  static constexpr auto def = json::string_enum<V>("ConformityVariant", json::wire("numeric", V::Numeric),
                                                   json::wire("indeterminate", V::Indeterminate),
                                                   json::wire("unavailable", V::Unavailable))
                                  .with_unit_object();
};

template <>
struct quarn::json::Describe<quarn::derived::DetectionEvent> {
  using T = quarn::derived::DetectionEvent;
  static constexpr auto def = json::record<T>(
      "DetectionEvent", json::field("detection_id", &T::detection_id), json::field("trace_id", &T::trace_id),
      json::field("body_sha256", &T::body_sha256), json::field("detector", &T::detector),
      json::field("severity", &T::severity), json::field("cohort_cell", &T::cohort_cell),
      json::field("conformity_variant", &T::conformity_variant),
      json::field("conformity_payload", &T::conformity_payload),
      json::field("vorn_core_version", &T::vorn_core_version),
      json::field("rizuror_calibration_version", &T::rizuror_calibration_version),
      json::field("canonical_bytes", &T::canonical_bytes), json::field("ed25519_sig", &T::ed25519_sig),
      json::field("ml_dsa_65_sig", &T::ml_dsa_65_sig), json::field("signing_key_id", &T::signing_key_id),
      json::field("ts", &T::ts));
};

// The array form holds all three members (null for none): a shorter array is an invalid length.
template <>
struct quarn::json::Describe<quarn::derived::EventFilter> {
  using T = quarn::derived::EventFilter;
  static constexpr auto def = json::record<T>(
      "EventFilterJson", json::field("trace_id", &T::trace_id, json::kInEveryArray),
      json::field("detector", &T::detector, json::kInEveryArray), json::field("since", &T::since, json::kInEveryArray));
};
