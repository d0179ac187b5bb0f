// The payload of secrets_store_detected_secret and the answers of the detection methods, declared
// for json/describe.hpp so the method reference can say what each holds. records.cpp reads the
// payload by hand (its messages never quote a value), so its declaration only describes; its member
// names are the list the reader uses, and a test hands the method every described member.
// records.cpp writes the answers by hand too (WrittenOnly), every object's members in byte order of
// their names, a reference's among them. Only the shape declarations beside the methods include
// this header.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "secrets/service/records.hpp"
#include "secrets/storage/shapes.hpp"

namespace quarn::secrets::shapes {

// A SecretReference as the detection answers write it: its members in byte order of their names.
struct SortedReference {
  std::vector<std::string> auto_decapsulate_actions;
  std::optional<std::string> context_hint;
  json::Timestamp created_at;
  std::string description;
  std::string detected_pattern;
  std::optional<json::Timestamp> last_accessed;
  Sensitivity sensitivity = Sensitivity::Medium;
  std::string uuid;
};

struct ClaimOutcomeWord {};
struct ClaimResult {
  ClaimOutcomeWord outcome;
  SortedReference ref;
};

struct DetectionResult {
  std::string filtered_text;
  std::vector<SortedReference> refs;
};

}  // namespace quarn::secrets::shapes

template <>
struct quarn::json::TypeWording<quarn::secrets::shapes::ClaimOutcomeWord> {
  static std::string text(ShapeSet&) { return R"(string, one of "stored" or "already_claimed")"; }
};

template <>
struct quarn::json::Describe<quarn::secrets::shapes::SortedReference> {
  using T = quarn::secrets::shapes::SortedReference;
  static constexpr unsigned w = json::kWriteNull;
  static constexpr auto def = json::record<T>(
      "SortedSecretReference", json::field("auto_decapsulate_actions", &T::auto_decapsulate_actions),
      json::field("context_hint", &T::context_hint, w), json::field("created_at", &T::created_at),
      json::field("description", &T::description), json::field("detected_pattern", &T::detected_pattern),
      json::field("last_accessed", &T::last_accessed, w), json::field("sensitivity", &T::sensitivity),
      json::field("uuid", &T::uuid));
};

template <>
struct quarn::json::Describe<quarn::secrets::shapes::ClaimResult> {
  using T = quarn::secrets::shapes::ClaimResult;
  static constexpr auto def =
      json::record<T>("SecretClaimResult", json::field("outcome", &T::outcome), json::field("ref", &T::ref));
};

template <>
struct quarn::json::Describe<quarn::secrets::shapes::DetectionResult> {
  using T = quarn::secrets::shapes::DetectionResult;
  static constexpr auto def = json::record<T>(
      "SecretDetectionResult", json::field("filtered_text", &T::filtered_text), json::field("refs", &T::refs));
};

template <>
struct quarn::json::WrittenOnly<quarn::secrets::shapes::SortedReference> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::secrets::shapes::ClaimResult> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::secrets::shapes::DetectionResult> : std::true_type {};

// The first five required; an array holds five to nine values in this order; others skipped.
template <>
struct quarn::json::Describe<quarn::secrets::DetectedSecret> {
  using T = quarn::secrets::DetectedSecret;
  static constexpr const auto& n = quarn::secrets::kDetectedSecretMembers;
  static constexpr auto def = json::record<T>(
      "DetectedSecret", json::field(n[0], &T::secret_uuid), json::field(n[1], &T::value),
      json::field(n[2], &T::description), json::field(n[3], &T::sensitivity), json::field(n[4], &T::detected_pattern),
      json::field(n[5], &T::context_hint), json::field(n[6], &T::source_message_id),
      json::field(n[7], &T::auto_decapsulate_for_actions, json::kDefault),
      json::field(n[8], &T::manual_access_only, json::kDefault));
};
