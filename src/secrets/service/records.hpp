// Records of secret detection: the filter catalogue row and its update, the catalogue's pattern
// entries, a secret that an agent detected itself, and the JSON answers of the four methods.
//
// Typed records (FilterConfig, FilterUpdateResult) are written compactly with their members in
// declared order. The answers built around a SecretReference (the detection result, the claim
// result) list every object's members in ascending byte order of their names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "secrets/storage/records.hpp"

namespace quarn::secrets {

// One row of the filter catalogue table as it crosses the boundary.
struct FilterConfig {
  std::string config_id;
  json::Value config_value;
  std::int32_t version = 0;
  Timestamp updated_at;
  std::string updated_by;
};
// {"config_id":..,"config_value":..,"version":..,"updated_at":..,"updated_by":..}; objects inside
// config_value come out with their keys sorted.
std::string encode_filter_config(const FilterConfig& c);

// The decoded `updates_json`: an object with both keys (others ignored), or [config_id, new_config].
struct FilterUpdateRequest {
  std::string config_id;
  json::Value new_config;
};
// The JSON reader's message (with its position) on failure.
Result<FilterUpdateRequest, std::string> decode_filter_update_request(std::string_view text);

struct FilterUpdateResult {
  std::int32_t new_version = 0;
  Timestamp updated_at;
};
std::string encode_filter_update_result(const FilterUpdateResult& r);

// One entry of the catalogue's "patterns": an object by field name, or an array of 3 to 5 values
// in field order. `regex` and `description` are required; `pattern_id` may be null or absent;
// `sensitivity` defaults to high and `auto_decapsulate_for_actions` to the empty list (null is
// refused for both).
struct CatalogPattern {
  std::optional<std::string> pattern_id;
  std::string regex;
  std::string description;
  Sensitivity sensitivity = Sensitivity::High;
  std::vector<std::string> auto_decapsulate_for_actions;
};
// The reader's message (no position: the value was parsed already) on failure.
Result<std::vector<CatalogPattern>, std::string> decode_catalog_patterns(const json::Value& patterns);

// The payload's members in member order (the order of the array form); the first
// kDetectedSecretRequired are required. The reader and the payload's description read this list.
inline constexpr std::array<std::string_view, 9> kDetectedSecretMembers = {
    "secret_uuid",       "value",        "description",
    "sensitivity",       "detected_pattern", "context_hint",
    "source_message_id", "auto_decapsulate_for_actions", "manual_access_only"};
inline constexpr std::size_t kDetectedSecretRequired = 5;

// A secret an agent found itself, with the UUID it chose and the full metadata.
struct DetectedSecret {
  std::string secret_uuid;
  std::string value;  // the plaintext
  std::string description;
  Sensitivity sensitivity = Sensitivity::Medium;
  std::string detected_pattern;
  std::optional<std::string> context_hint;
  std::optional<std::string> source_message_id;
  std::vector<std::string> auto_decapsulate_for_actions;
  bool manual_access_only = false;
};
// An object by member name (unknown members skipped, a repeated one refused) or an array of 5 to 9
// values in member order. Failures name the member and the position, never a member's value: a
// payload's values may be secrets.
Result<DetectedSecret, std::string> decode_detected_secret(std::string_view text);

enum class ClaimOutcome { Stored, AlreadyClaimed };

// The outcome of storing one plaintext and the reference of the row that holds it (for an
// already-claimed value, the row that was there first).
struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  SecretReference ref;
};
// {"outcome":"stored"|"already_claimed","ref":{...}}
std::string encode_claim_result(const ClaimResult& r);

// The filtered text and one reference per distinct secret claimed, in production order.
struct DetectionResult {
  std::string filtered_text;
  std::vector<SecretReference> refs;
};
// {"filtered_text":..,"refs":[...]}
std::string encode_detection_result(const DetectionResult& r);

// A reference as a JSON object with its eight members in byte order: "auto_decapsulate_actions",
// "context_hint", "created_at", "description", "detected_pattern", "last_accessed", "sensitivity",
// "uuid"; absent values as null.
void append_reference_sorted(std::string& out, const SecretReference& ref);

// The placeholder that stands for a stored secret in filtered text.
std::string secret_placeholder(const SecretReference& ref);

}  // namespace quarn::secrets

// The declarations the readers and writers above use (and the method reference describes).
template <>
struct quarn::json::Describe<quarn::secrets::FilterConfig> {
  using C = quarn::secrets::FilterConfig;
  static constexpr auto def = json::record<C>("FilterConfig", json::field("config_id", &C::config_id),
                                              json::field("config_value", &C::config_value),
                                              json::field("version", &C::version),
                                              json::field("updated_at", &C::updated_at),
                                              json::field("updated_by", &C::updated_by));
};

template <>
struct quarn::json::Describe<quarn::secrets::FilterUpdateRequest> {
  using R = quarn::secrets::FilterUpdateRequest;
  static constexpr auto def = json::record<R>("FilterUpdateRequest", json::field("config_id", &R::config_id),
                                              json::field("new_config", &R::new_config));
};

template <>
struct quarn::json::Describe<quarn::secrets::FilterUpdateResult> {
  using R = quarn::secrets::FilterUpdateResult;
  static constexpr auto def = json::record<R>("FilterUpdateResult", json::field("new_version", &R::new_version),
                                              json::field("updated_at", &R::updated_at));
};

template <>
struct quarn::json::Describe<quarn::secrets::CatalogPattern> {
  using P = quarn::secrets::CatalogPattern;
  static constexpr auto def = json::record<P>(
      "CatalogPattern", json::field("pattern_id", &P::pattern_id), json::field("regex", &P::regex),
      json::field("description", &P::description), json::field("sensitivity", &P::sensitivity, json::kDefault),
      json::field("auto_decapsulate_for_actions", &P::auto_decapsulate_for_actions, json::kDefault));
};
