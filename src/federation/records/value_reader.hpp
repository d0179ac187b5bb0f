// Reading records out of already parsed JSON values (stored snapshots, jsonb columns, evidence kept
// inside another record). Internal to the record codecs.
//
// Unlike the text reader these see an object's members in ascending bytewise name order with no
// repeats, so a wrongly typed member is reported before any missing one and "duplicate field"
// cannot occur. Messages carry no position.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "federation/records/common.hpp"

namespace quarn::federation::vr {

using Failure = std::optional<json::Error>;  // nullopt: fine

// How a message names the value it met: "null", "boolean `true`", "number", "string \"x\"",
// "sequence", "map".
std::string describe(const json::Value& v);

json::Error error(std::string reason);
json::Error invalid_type(const json::Value& found, std::string_view expected);
json::Error invalid_length(std::size_t n, std::string_view expected);
json::Error missing_field(std::string_view name);

Failure read_string(json::Value& v, std::string& out);
Failure read_opt_string(json::Value& v, std::optional<std::string>& out);
Failure read_bool(json::Value& v, bool& out);
// RFC 3339 text read leniently; the instant is cut to whole microseconds.
Failure read_timestamp(json::Value& v, Timestamp& out);

struct FieldSpec {
  std::string_view name;
  bool optional;  // absent (or null where the field reads null) gives the default
};

// Rules for the positional (array) form.
enum class Seq {
  // The array may end early when every field still missing is optional (the first missing
  // required one is named by its position).
  DefaultTail,
  // Every field needs its element; running out names the number of elements present.
  AllFields,
};

// Reads a record from an object (members by name, unknown names skipped, required fields checked
// in declared order afterwards) or an array (elements in declared order; left-over elements fail
// with "fewer elements in array"). `visit(index, value)` reads one field and answers a Failure.
template <class Visit>
Failure read_struct(json::Value& v, std::string_view struct_name, std::span<const FieldSpec> fields, Seq seq,
                    Visit&& visit) {
  if (json::Object* o = v.if_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (json::Member& m : *o) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != m.key) continue;
        seen[i] = true;
        if (Failure f = visit(i, m.value)) return f;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional) return missing_field(fields[i].name);
    }
    return std::nullopt;
  }
  if (json::Array* a = v.if_array()) {
    const std::string with = std::string("struct ") + std::string(struct_name) + " with " +
                             std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < a->size()) {
        if (Failure f = visit(i, (*a)[i])) return f;
        continue;
      }
      if (seq == Seq::AllFields) return invalid_length(a->size(), with);
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (!fields[j].optional) return invalid_length(j, with);
      }
      break;
    }
    if (a->size() > fields.size()) return invalid_length(a->size(), "fewer elements in array");
    return std::nullopt;
  }
  return invalid_type(v, std::string("struct ") + std::string(struct_name));
}

}  // namespace quarn::federation::vr
