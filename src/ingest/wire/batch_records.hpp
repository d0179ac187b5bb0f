// The batch body's wire form as its reader declares it: the envelope, the tagged event and the
// relaxed batch instants. batch.cpp reads through these declarations; the method reference
// describes the body from them (ingest's shape declarations include this header).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ingest/wire/batch.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"

namespace quarn::ingest::wire_detail {

// A batch instant on the wire (relaxed reading; the text is not kept).
struct BatchInstant {
  json::Timestamp instant;
};

// An event as it stands on the wire: tagged by "event_type", whose only variant is "complete_trace".
struct TaggedEvent {
  std::variant<BatchEvent> v;
};

// The envelope as read; moved into BatchEnvelope afterwards.
struct WireEnvelope {
  std::vector<BatchEvent> events;
  BatchInstant batch_timestamp;
  BatchInstant consent_timestamp;
  verify::TraceLevel trace_level = verify::TraceLevel::Generic;
  std::string trace_schema_version{verify::kDefaultTraceSchemaVersion};
  std::optional<CorrelationMetadata> correlation_metadata;
};

}  // namespace quarn::ingest::wire_detail

template <>
struct quarn::json::Codec<quarn::ingest::wire_detail::BatchInstant> {
  static bool read(Reader& r, quarn::ingest::wire_detail::BatchInstant& out) {
    if (r.peek() != Token::String) return r.fail_invalid_type("an RFC 3339 formatted date and time string");
    std::string scratch;
    std::string_view s;
    if (!r.read_string_view(s, scratch)) return false;
    auto t = quarn::ingest::parse_batch_instant(s);
    if (!t) return r.fail(std::move(t.error()));
    out.instant = *t;
    return true;
  }
  static void write(std::string& out, const quarn::ingest::wire_detail::BatchInstant& v) {
    out.push_back('"');
    json::append_rfc3339(out, v.instant);
    out.push_back('"');
  }
};

// The event as the tagged wire value: read with the trace in the buffered-event shapes.
template <>
struct quarn::json::Codec<quarn::ingest::BatchEvent> {
  static bool read(Reader& r, quarn::ingest::BatchEvent& out);
  static void write(std::string& out, const quarn::ingest::BatchEvent& v);
};

template <>
struct quarn::json::Describe<quarn::ingest::CorrelationMetadata> {
  using T = quarn::ingest::CorrelationMetadata;
  static constexpr auto def = json::record<T>(
      "CorrelationMetadata", json::field("deployment_region", &T::deployment_region),
      json::field("deployment_type", &T::deployment_type), json::field("agent_role", &T::agent_role),
      json::field("agent_template", &T::agent_template), json::field("user_location", &T::user_location),
      json::field("user_timezone", &T::user_timezone), json::field("user_latitude", &T::user_latitude),
      json::field("user_longitude", &T::user_longitude));
};

// The body of the "complete_trace" variant.
template <>
struct quarn::json::Describe<quarn::ingest::BatchEvent> {
  using T = quarn::ingest::BatchEvent;
  static constexpr auto def =
      json::record<T>("CompleteTrace", json::field("trace", &T::trace), json::field("trace_level", &T::trace_level));
};

template <>
struct quarn::json::Describe<quarn::ingest::wire_detail::TaggedEvent> {
  static constexpr auto def = json::internally_tagged<quarn::ingest::wire_detail::TaggedEvent>(
      "BatchEvent", "event_type", &quarn::ingest::wire_detail::TaggedEvent::v,
      json::struct_variant<quarn::ingest::BatchEvent>("complete_trace", "CompleteTrace"));
};

template <>
struct quarn::json::Describe<quarn::ingest::wire_detail::WireEnvelope> {
  using T = quarn::ingest::wire_detail::WireEnvelope;
  static constexpr auto def = json::record<T>(
      "BatchEnvelope", json::field("events", &T::events), json::field("batch_timestamp", &T::batch_timestamp),
      json::field("consent_timestamp", &T::consent_timestamp), json::field("trace_level", &T::trace_level),
      json::field("trace_schema_version", &T::trace_schema_version, json::kDefault),
      json::field("correlation_metadata", &T::correlation_metadata));
};

