// The scrub aggregate's JSON, declared for json/describe.hpp so the method reference can say what
// the text holds. records.cpp writes it by hand (its bytes are fixed), so this declaration only
// describes; a test holds it to real answers on both backends. Only the shape declarations beside the methods include
// this header.
#pragma once

#include "analytics/records.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "reads/shapes.hpp"

template <>
struct quarn::json::Describe<quarn::analytics::ScrubAggregate> {
  using T = quarn::analytics::ScrubAggregate;
  static constexpr auto def = json::record<T>(
      "ScrubAggregate", json::field("window", &T::window), json::field("envelopes_scrubbed", &T::envelopes_scrubbed),
      json::field("fields_scrubbed_total", &T::fields_scrubbed_total),
      json::field("by_entity_type", &T::by_entity_type), json::field("by_trace_level", &T::by_trace_level));
};
template <>
struct quarn::json::WrittenOnly<quarn::analytics::ScrubAggregate> : std::true_type {};
