/*
 * Reads single JSON values into typed fields and words the errors for those that do not fit. The
 * readers share one contract: nullopt means the output was written, while a Failure says what was
 * met and what was expected, or why a timestamp did not parse. Strings are moved out of the parsed
 * value, so reading a record uses it up.
 */
#include "federation/records/value_reader.hpp"

namespace quarn::federation::vr {

std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::Number: return "number";
    case json::Kind::String: {
      std::string s = "string ";
      bool clipped = false;
      // The text is clipped before it is quoted, which keeps a long input from swelling the
      // message; the dots appended after it show the cut.
      json::append_debug_quoted(s, json::clip_for_message(*v.as_string(), clipped));
      if (clipped) s.append("...");
      return s;
    }
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

json::Error error(std::string reason) { return json::Error{std::move(reason), 0, 0}; }

json::Error invalid_type(const json::Value& found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(describe(found)).append(", expected ").append(expected);
  return error(std::move(s));
}

json::Error invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s.append(std::to_string(n)).append(", expected ").append(expected);
  return error(std::move(s));
}

json::Error missing_field(std::string_view name) {
  return error("missing field `" + std::string(name) + "`");
}

Failure read_string(json::Value& v, std::string& out) {
  std::string* s = v.if_string();
  if (!s) return invalid_type(v, "a string");
  out = std::move(*s);
  return std::nullopt;
}

Failure read_opt_string(json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // emplace() engages the output before the read, so a value of the wrong type leaves an empty
  // string behind; callers must go by the Failure.
  return read_string(v, out.emplace());
}

Failure read_bool(json::Value& v, bool& out) {
  auto b = v.as_bool();
  if (!b) return invalid_type(v, "a boolean");
  out = *b;
  return std::nullopt;
}

Failure read_timestamp(json::Value& v, Timestamp& out) {
  const std::string* s = v.if_string();
  if (!s) return invalid_type(v, "an RFC 3339 formatted date and time string");
  auto t = json::parse_rfc3339(*s);
  if (!t) return error(std::move(t.error()));
  out = micros(*t);
  return std::nullopt;
}

}  // namespace quarn::federation::vr
