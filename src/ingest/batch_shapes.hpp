// What receive_and_dizoziz reads and gives, in the words of json/describe.hpp: the envelope as its
// reader declares it (ingest/wire/batch_records.hpp) and the six counts of a run. A batch event
// is read by hand (the "event_type" tag first, then the trace in the buffered-event shapes), so
// the event is described here as the tagged value it reads, its body as Describe<BatchEvent>
// reads it. Only the shape declarations beside the methods include this header.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "ingest/pipeline.hpp"
#include "ingest/wire/batch_records.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "verify/trace_shapes.hpp"

namespace quarn::ingest::shapes {

// The body of a "complete_trace" event: the signed trace and the level the event declares for it.
struct TraceEventBody {
  verify::CompleteTrace trace;
  verify::TraceLevel trace_level = verify::TraceLevel::Generic;
};
struct TaggedEvent {
  std::variant<TraceEventBody> v;
};

// One dict of debug_canonicalize's answer (one per trace of the body, in body order), written by
// hand in ingest/methods.cpp and declared here only to describe it.
struct TraceCanonicalForms {
  std::string trace_id;
  std::string signature_key_id;
  std::string signature;
  std::string canonical_9field_sha256;
  std::string canonical_9field_b64;
  std::uint64_t canonical_9field_bytes_len = 0;
  std::string canonical_2field_sha256;
  std::string canonical_2field_b64;
  std::uint64_t canonical_2field_bytes_len = 0;
};

}  // namespace quarn::ingest::shapes

template <>
struct quarn::json::Describe<quarn::ingest::shapes::TraceEventBody> {
  using T = quarn::ingest::shapes::TraceEventBody;
  static constexpr auto def = json::record<T>("CompleteTraceEvent", json::field("trace", &T::trace),
                                              json::field("trace_level", &T::trace_level));
};
template <>
struct quarn::json::Describe<quarn::ingest::shapes::TaggedEvent> {
  static constexpr auto def = json::internally_tagged<quarn::ingest::shapes::TaggedEvent>(
      "BatchEvent", "event_type", &quarn::ingest::shapes::TaggedEvent::v,
      json::struct_variant<quarn::ingest::shapes::TraceEventBody>("complete_trace", "CompleteTraceEvent"));
};

// An element of the envelope's "events" is the tagged event.
template <>
struct quarn::json::TypeWording<quarn::ingest::BatchEvent> {
  static std::string text(ShapeSet& s) { return "`" + s.add<quarn::ingest::shapes::TaggedEvent>() + "`"; }
};

// parse_batch_instant: RFC 3339 fields, numeric fields possibly shorter, blanks before fields, a
// signed year, an offset without its colon or "UTC".
template <>
struct quarn::json::TypeWording<quarn::ingest::wire_detail::BatchInstant> {
  static std::string text(ShapeSet&) { return "string (RFC 3339 date and time, read leniently)"; }
};

// The six counts of a run, as the method's dict gives them (the typing stubs' BatchSummary).
template <>
struct quarn::json::Describe<quarn::ingest::BatchSummary> {
  using T = quarn::ingest::BatchSummary;
  static constexpr auto def = json::record<T>(
      "BatchSummary", json::field("envelopes_processed", &T::envelopes_processed),
      json::field("trace_events_inserted", &T::trace_events_inserted),
      json::field("trace_events_conflicted", &T::trace_events_conflicted),
      json::field("trace_llm_calls_inserted", &T::trace_llm_calls_inserted),
      json::field("scrubbed_fields", &T::scrubbed_fields), json::field("signatures_verified", &T::signatures_verified));
};
template <>
struct quarn::json::WrittenOnly<quarn::ingest::BatchSummary> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::ingest::shapes::TraceCanonicalForms> {
  using T = quarn::ingest::shapes::TraceCanonicalForms;
  static constexpr auto def = json::record<T>(
      "TraceCanonicalForms", json::field("trace_id", &T::trace_id),
      json::field("signature_key_id", &T::signature_key_id), json::field("signature", &T::signature),
      json::field("canonical_9field_sha256", &T::canonical_9field_sha256),
      json::field("canonical_9field_b64", &T::canonical_9field_b64),
      json::field("canonical_9field_bytes_len", &T::canonical_9field_bytes_len),
      json::field("canonical_2field_sha256", &T::canonical_2field_sha256),
      json::field("canonical_2field_b64", &T::canonical_2field_b64),
      json::field("canonical_2field_bytes_len", &T::canonical_2field_bytes_len));
};
template <>
struct quarn::json::WrittenOnly<quarn::ingest::shapes::TraceCanonicalForms> : std::true_type {};
