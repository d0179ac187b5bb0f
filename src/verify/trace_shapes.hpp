// The signed trace verify_trace reads, in the words of json/describe.hpp: the record's own
// declaration (quarn/verify/trace.hpp) names four types read by their codecs, described here
// (the trace level and event type as the trace reads describe them, reads/shapes.hpp). Only the
// shape declarations beside the methods include this header.
#pragma once

#include <string>

#include "json/describe.hpp"
#include "quarn/verify/trace.hpp"
#include "reads/shapes.hpp"

// parse_wire_timestamp: RFC 3339, also with a space or "t" between date and time, "z", or U+2212
// as the offset's minus sign.
template <>
struct quarn::json::TypeWording<quarn::verify::WireTimestamp> {
  static std::string text(ShapeSet&) { return "string (RFC 3339 date and time, read leniently)"; }
};
template <>
struct quarn::json::TypeWording<quarn::verify::ComponentData> {
  static std::string text(ShapeSet&) { return "object (any members)"; }
};
template <>
struct quarn::json::TypeWording<quarn::verify::ComponentType> {
  static std::string text(ShapeSet&) {
    using quarn::verify::ComponentType;
    return quarn::json::vocabulary_wording(ComponentType::Observation, ComponentType::DeferralRouted,
                                           quarn::verify::component_type_str) +
           " (another word is read as an unknown component)";
  }
};
