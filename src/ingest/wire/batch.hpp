// The trace batch: the JSON body a host hands to ingest, its reader, its batch-level rules and its
// writers.
//
// A batch is one envelope whose "events" each carry one signed CompleteTrace (the trace records
// themselves live in quarn/verify/trace.hpp). Reading follows the record rules everywhere: exact
// member names, unknown members skipped, a repeated member refused, null only for optional
// members, and each record also accepted as an array of its members in declared order.
//
// parse_batch_envelope is the whole first stage of an ingest: it reads the body and then applies
// the rules the readers do not (known envelope version, at least one event, bounded depth of
// component data, a deployment profile on every "2.7.9" trace, a known cohort scope). Every refusal
// is a SchemaError and refuses the batch as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/schema.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarn/verify/trace.hpp"
#include "util/result.hpp"

namespace quarn::ingest {

// Batch-level correlation data: free texts handed to the scrubber and read back; nothing stores it.
struct CorrelationMetadata {
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> user_location;
  std::optional<std::string> user_timezone;
  std::optional<std::string> user_latitude;
  std::optional<std::string> user_longitude;
  bool operator==(const CorrelationMetadata&) const = default;
};

// One "complete_trace" event: the trace and the level the event declares for it.
struct BatchEvent {
  verify::CompleteTrace trace;
  verify::TraceLevel trace_level = verify::TraceLevel::Generic;
  bool operator==(const BatchEvent&) const = default;
};

struct BatchEnvelope {
  std::vector<BatchEvent> events;
  json::Timestamp batch_timestamp;
  json::Timestamp consent_timestamp;
  verify::TraceLevel trace_level = verify::TraceLevel::Generic;
  std::string trace_schema_version{verify::kDefaultTraceSchemaVersion};
  std::optional<CorrelationMetadata> correlation_metadata;
  bool operator==(const BatchEnvelope&) const = default;
};

// Limits of a batch.
inline constexpr std::uint32_t kMaxAttemptIndex = 1024;
using errors::kMaxComponentDataDepth;

// The cohort scopes a trace may be written into (exact, case-sensitive).
inline constexpr std::array<std::string_view, 7> kCohortScopes = {"self",    "family",    "community", "affiliations",
                                                                  "species", "biosphere", "federation"};
bool is_cohort_scope(std::string_view scope) noexcept;

// Reads the body and applies every batch rule; the first refusal wins. Reader refusals are
// schema_malformed_json carrying the reader's message with its position.
Result<BatchEnvelope, errors::SchemaError> parse_batch_envelope(std::string_view body);

// The batch rules alone, on an envelope already read: the envelope's version is a known one, there
// is at least one event, and for each event in order the depth of its component data, the
// deployment profile of a "2.7.9" trace and the trace's cohort scope. Also usable on a batch taken
// back from the scrubber.
Result<void, errors::SchemaError> validate_batch_envelope(const BatchEnvelope& batch);

// Depth rule of component data: the values directly inside a data object have depth 1; a value
// deeper than 32 is refused with schema_data_too_deep, whatever it is.
Result<void, errors::SchemaError> check_json_depth(const json::Value& value, std::uint32_t depth);

// The plain reader, without the batch rules (the scrubber bridge reads its batch back with it).
Result<BatchEnvelope, json::Error> batch_envelope_from_value(const json::Value& value);

// Writers. Absent optional members are left out (never null), except deployment_region inside a
// written profile. Batch instants are written as RFC 3339 in UTC with "Z". They do not fail on
// records the readers produce; the error is the writer's failure text.
Result<json::Value, std::string> batch_envelope_to_value(const BatchEnvelope& batch);
Result<json::Value, std::string> complete_trace_to_value(const verify::CompleteTrace& trace);
// The present metadata members only (all absent: an empty object).
json::Value correlation_metadata_to_value(const CorrelationMetadata& metadata);

// The attempt index of one component: the data member "attempt_index", an integer literal from 0
// to 1024. Absent: schema_missing_field; not an integer literal within 64 bits:
// schema_field_type_mismatch; below 0: schema_negative_attempt_index; above 1024:
// schema_attempt_index_out_of_range.
Result<std::uint32_t, errors::SchemaError> read_attempt_index(const json::Object& data);

// The relaxed date-time reading of batch instants: RFC 3339 fields, where numeric fields may be
// shorter, blanks may stand before each field and after the end, the year may carry a sign, the
// colon of a numeric offset may be left out and "UTC" (any case) is an offset. The error is the
// date-time reader's message.
Result<json::Timestamp, std::string> parse_batch_instant(std::string_view text);

}  // namespace quarn::ingest
