// The signed trace wire records: CompleteTrace, TraceComponent, DeploymentProfile and their values.
//
// Readers accept an object (unknown members skipped, repeated members refused, required members
// checked in declaration order) or an array of the member values in declaration order. Vocabulary
// texts of component and event types outside the vocabulary read as the catch-all value; trace
// levels outside it are refused. Timestamps keep the text exactly as received beside the instant,
// because the canonical values that agents sign carry the text, never a re-formatted instant.
#pragma once

#include "errors/schema.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"

namespace quarn::verify {

enum class TraceLevel : std::uint8_t { Generic, Detailed, FullTraces };
enum class ComponentType : std::uint8_t {
  Observation,
  Context,
  Rationale,
  Conscience,
  Action,
  VerbSecondPass,
  LlmCall,
  DeferralRouted,
  Unknown,
};
enum class TraceEventType : std::uint8_t {
  ThoughtStart,
  SnapshotAndContext,
  DmaResults,
  IdmaResult,
  AspdmaResult,
  TsaspdmaResult,
  VerbSecondPassResult,
  ConscienceResult,
  ActionResult,
  LlmCall,
  RoundComplete,
  Unknown,
};

std::string_view trace_level_str(TraceLevel v);
std::string_view component_type_str(ComponentType v);
std::string_view event_type_str(TraceEventType v);
// Exact, case-sensitive; other texts read as Unknown.
ComponentType component_type_from_str(std::string_view s);
TraceEventType event_type_from_str(std::string_view s);
std::optional<TraceLevel> trace_level_from_str(std::string_view s);

// The four versions the system knows (whole-text comparison); any other text is kept as given.
using errors::kSupportedTraceSchemaVersions;
inline constexpr std::string_view kDefaultTraceSchemaVersion = "2.7.legacy";
bool is_known_trace_schema_version(std::string_view v);

// A timestamp as received: the decoded text and the UTC instant it names.
struct WireTimestamp {
  std::string text;
  json::Timestamp instant;
  bool operator==(const WireTimestamp&) const = default;
};
// The wire form: YYYY-MM-DD, "T"/"t"/space, HH:MM:SS (60 as leap second), optional fraction (digits
// past the ninth ignored), then "Z"/"z" or a sign (+, -, U+2212) with HH:MM. The error is the reason.
Result<WireTimestamp, std::string> parse_wire_timestamp(std::string_view text);

// A component's payload: any JSON object, members in bytewise order (a repeated name keeps its last value).
struct ComponentData {
  json::Object object;
  bool operator==(const ComponentData&) const = default;
};

struct DeploymentProfile {
  std::string agent_role;
  std::string agent_template;
  std::string deployment_domain;
  std::string deployment_type;
  std::optional<std::string> deployment_region;
  std::string deployment_trust_mode;
  bool operator==(const DeploymentProfile&) const = default;
};

struct TraceComponent {
  ComponentType component_type = ComponentType::Unknown;
  TraceEventType event_type = TraceEventType::Unknown;
  WireTimestamp timestamp;
  ComponentData data;
  std::optional<std::string> agent_id_hash;
  bool operator==(const TraceComponent&) const = default;
};

struct CompleteTrace {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  WireTimestamp started_at;
  WireTimestamp completed_at;
  TraceLevel trace_level = TraceLevel::Generic;
  std::string trace_schema_version{kDefaultTraceSchemaVersion};
  std::vector<TraceComponent> components;
  std::optional<DeploymentProfile> deployment_profile;
  std::string cohort_scope = "federation";
  std::optional<std::string> cohort_target_id;
  std::string signature;
  std::string signature_key_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  bool operator==(const CompleteTrace&) const = default;
};

// One whole JSON text holding one trace (white space around it only).
Result<CompleteTrace, json::Error> deserialize_complete_trace(std::string_view text);
// A buffered value (a member of a larger document); failures carry no position.
Result<CompleteTrace, json::Error> complete_trace_from_value(const json::Value& v);

// While alive on this thread, trace records are read as the members of a batch event: the event's
// members are held in a buffer before the trace is read from it, and a buffered value answers a
// few shapes differently from text. A vocabulary value may then be given as an object with one
// member whose value is null or an empty object, any other shape is "invalid type: ..., expected
// string or map", and a record array with more elements than the record has members is "invalid
// length N, expected M elements in sequence" instead of "trailing characters".
class BufferedEventScope {
 public:
  BufferedEventScope() noexcept;
  ~BufferedEventScope();
  BufferedEventScope(const BufferedEventScope&) = delete;
  BufferedEventScope& operator=(const BufferedEventScope&) = delete;

 private:
  bool previous_;
};
bool reading_buffered_event() noexcept;

// Writers: JSON object values, members by name; absent optional members left out.
json::Value serialize_complete_trace(const CompleteTrace& t);
json::Value serialize_trace_component(const TraceComponent& c);
json::Value serialize_deployment_profile(const DeploymentProfile& p);

}  // namespace quarn::verify

// ---------------------------------------------------------------------------------------------
// Codecs of the value types.

template <>
struct quarn::json::Codec<quarn::verify::WireTimestamp> {
  static bool read(Reader& r, quarn::verify::WireTimestamp& out);
  static void write(std::string& out, const quarn::verify::WireTimestamp& v) { write_string(out, v.text); }
};
template <>
struct quarn::json::Codec<quarn::verify::ComponentData> {
  static bool read(Reader& r, quarn::verify::ComponentData& out);
  static void write(std::string& out, const quarn::verify::ComponentData& v);
};
template <>
struct quarn::json::Codec<quarn::verify::TraceLevel> {
  static bool read(Reader& r, quarn::verify::TraceLevel& out);
  static void write(std::string& out, quarn::verify::TraceLevel v);
};
template <>
struct quarn::json::Codec<quarn::verify::ComponentType> {
  static bool read(Reader& r, quarn::verify::ComponentType& out);
  static void write(std::string& out, quarn::verify::ComponentType v);
};
template <>
struct quarn::json::Codec<quarn::verify::TraceEventType> {
  static bool read(Reader& r, quarn::verify::TraceEventType& out);
  static void write(std::string& out, quarn::verify::TraceEventType v);
};

// The three records read by their declarations below, with the buffered-event shapes added.
template <>
struct quarn::json::Codec<quarn::verify::DeploymentProfile> {
  static bool read(Reader& r, quarn::verify::DeploymentProfile& out);
  static void write(std::string& out, const quarn::verify::DeploymentProfile& v);
};
template <>
struct quarn::json::Codec<quarn::verify::TraceComponent> {
  static bool read(Reader& r, quarn::verify::TraceComponent& out);
  static void write(std::string& out, const quarn::verify::TraceComponent& v);
};
template <>
struct quarn::json::Codec<quarn::verify::CompleteTrace> {
  static bool read(Reader& r, quarn::verify::CompleteTrace& out);
  static void write(std::string& out, const quarn::verify::CompleteTrace& v);
};

template <>
struct quarn::json::Describe<quarn::verify::DeploymentProfile> {
  using T = quarn::verify::DeploymentProfile;
  static constexpr auto def = json::record<T>(
      "DeploymentProfile", json::field("agent_role", &T::agent_role), json::field("agent_template", &T::agent_template),
      json::field("deployment_domain", &T::deployment_domain), json::field("deployment_type", &T::deployment_type),
      json::field("deployment_region", &T::deployment_region, json::kWriteNull),
      json::field("deployment_trust_mode", &T::deployment_trust_mode));
};

template <>
struct quarn::json::Describe<quarn::verify::TraceComponent> {
  using T = quarn::verify::TraceComponent;
  static constexpr auto def = json::record<T>(
      "TraceComponent", json::field("component_type", &T::component_type), json::field("event_type", &T::event_type),
      json::field("timestamp", &T::timestamp), json::field("data", &T::data),
      json::field("agent_id_hash", &T::agent_id_hash));
};

template <>
struct quarn::json::Describe<quarn::verify::CompleteTrace> {
  using T = quarn::verify::CompleteTrace;
  static constexpr auto def = json::record<T>(
      "CompleteTrace", json::field("trace_id", &T::trace_id), json::field("thought_id", &T::thought_id),
      json::field("task_id", &T::task_id), json::field("agent_id_hash", &T::agent_id_hash),
      json::field("started_at", &T::started_at), json::field("completed_at", &T::completed_at),
      json::field("trace_level", &T::trace_level),
      json::field("trace_schema_version", &T::trace_schema_version, json::kDefault),
      json::field("components", &T::components), json::field("deployment_profile", &T::deployment_profile),
      json::field("cohort_scope", &T::cohort_scope, json::kDefault | json::kSkipIfDefault),
      json::field("cohort_target_id", &T::cohort_target_id), json::field("signature", &T::signature),
      json::field("signature_key_id", &T::signature_key_id),
      json::field("signature_ml_dsa_65", &T::signature_ml_dsa_65),
      json::field("pubkey_ml_dsa_65", &T::pubkey_ml_dsa_65), json::field("pqc_key_id", &T::pqc_key_id));
};
