#include "ingest/wire/llm_call.hpp"

#include <array>
#include <limits>
#include <span>

#include "ingest/wire/batch.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace quarn::ingest {

namespace {

constexpr std::array<std::string_view, 6> kStatusTexts = {"ok",           "timeout",          "rate_limited",
                                                          "model_not_available", "instructor_retry", "other_error"};

// How a refusal names the value it found ("integer `5`", "string \"x\"", "map", ...).
std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::Number: {
      std::string s = v.as_i64() || v.as_u64() ? "integer `" : "floating point `";
      v.append_number_text(s);
      s.push_back('`');
      return s;
    }
    case json::Kind::String: {
      std::string s = "string ";
      bool clipped = false;
      json::append_debug_quoted(s, json::clip_for_message(*v.as_string(), clipped));
      if (clipped) s.append("...");
      return s;
    }
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "null";
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  std::string s = "invalid type: " + describe(v);
  s.append(", expected ").append(expected);
  return s;
}

using Refusal = std::string;
using Step = Result<void, Refusal>;

Step read_text(const json::Value& v, bool required, std::optional<std::string>& out) {
  if (v.is_null() && !required) {
    out.reset();
    return {};
  }
  const auto* s = v.if_string();
  if (!s) return fail(invalid_type(v, "a string"));
  out = *s;
  return {};
}

Step read_required_text(const json::Value& v, std::string& out) {
  std::optional<std::string> s;
  if (auto r = read_text(v, true, s); !r) return r;
  out = std::move(*s);
  return {};
}

Step read_i32(const json::Value& v, std::optional<std::int32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number()) return fail(invalid_type(v, "i32"));
  const auto i = v.as_i64();
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
    return fail(Refusal("invalid number"));
  }
  out = static_cast<std::int32_t>(*i);
  return {};
}

Step read_u32(const json::Value& v, bool required, std::optional<std::uint32_t>& out) {
  if (v.is_null() && !required) {
    out.reset();
    return {};
  }
  if (!v.is_number()) return fail(invalid_type(v, "u32"));
  const auto u = v.as_u64();
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return fail(Refusal("invalid number"));
  out = static_cast<std::uint32_t>(*u);
  return {};
}

Step read_f64(const json::Value& v, bool required, std::optional<double>& out) {
  if (v.is_null() && !required) {
    out.reset();
    return {};
  }
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  const auto d = v.as_f64();
  if (!d) return fail(Refusal("number out of range"));
  out = *d;
  return {};
}

// A vocabulary value: a string, or an object with exactly one member whose value is null. The
// name is resolved before the member's value is looked at.
template <class Resolve>
Step read_variant(const json::Value& v, Resolve&& resolve) {
  if (const auto* s = v.if_string()) return resolve(std::string_view(*s));
  const auto* o = v.if_object();
  if (!o) return fail(invalid_type(v, "string or map"));
  if (o->size() != 1) return fail(Refusal("invalid value: map, expected map with a single key"));
  const auto& m = o->members().front();
  if (auto r = resolve(std::string_view(m.key)); !r) return r;
  if (!m.value.is_null()) return fail(invalid_type(m.value, "unit variant"));
  return {};
}

Step read_status(const json::Value& v, LlmCallStatus& out) {
  return read_variant(v, [&](std::string_view text) -> Step {
    auto s = llm_call_status_from_wire(text);
    if (!s) return fail(std::move(s.error()));
    out = *s;
    return {};
  });
}

Step read_parent_event_type(const json::Value& v, std::optional<verify::TraceEventType>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return read_variant(v, [&](std::string_view text) -> Step {
    out = verify::event_type_from_str(text);
    return {};
  });
}

Step read_timestamp(const json::Value& v, std::optional<json::Timestamp>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  const auto* s = v.if_string();
  if (!s) return fail(invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = parse_batch_instant(*s);
  if (!t) return fail(std::move(t.error()));
  out = *t;
  return {};
}

}  // namespace

Result<LlmCallStatus, std::string> llm_call_status_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
    if (kStatusTexts[i] == text) return static_cast<LlmCallStatus>(i);
  return fail(json::unknown_message("variant", text, std::span<const std::string_view>(kStatusTexts)));
}

Result<LlmCallSummary, std::string> deserialize_llm_call_summary(const json::Object& data) {
  LlmCallSummary out;
  bool have_handler = false, have_service = false, have_duration = false, have_status = false, have_attempt = false;
  // Members come in bytewise name order, so the first bad member by name is the one reported.
  for (const auto& m : data) {
    const std::string_view k = m.key;
    const json::Value& v = m.value;
    Step r;
    if (k == "attempt_count") {
      r = read_i32(v, out.attempt_count);
    } else if (k == "attempt_index") {
      std::optional<std::uint32_t> i;
      r = read_u32(v, true, i);
      if (r) out.attempt_index = *i;
      have_attempt = true;
    } else if (k == "base_url") {
      r = read_text(v, false, out.base_url);
    } else if (k == "completion_bytes") {
      r = read_i32(v, out.completion_bytes);
    } else if (k == "completion_tokens") {
      r = read_i32(v, out.completion_tokens);
    } else if (k == "cost_usd") {
      r = read_f64(v, false, out.cost_usd);
    } else if (k == "duration_ms") {
      std::optional<double> d;
      r = read_f64(v, true, d);
      if (r) out.duration_ms = *d;
      have_duration = true;
    } else if (k == "error_class") {
      r = read_text(v, false, out.error_class);
    } else if (k == "handler_name") {
      r = read_required_text(v, out.handler_name);
      have_handler = true;
    } else if (k == "model") {
      r = read_text(v, false, out.model);
    } else if (k == "parent_attempt_index") {
      r = read_u32(v, false, out.parent_attempt_index);
    } else if (k == "parent_event_type") {
      r = read_parent_event_type(v, out.parent_event_type);
    } else if (k == "prompt") {
      r = read_text(v, false, out.prompt);
    } else if (k == "prompt_bytes") {
      r = read_i32(v, out.prompt_bytes);
    } else if (k == "prompt_hash") {
      r = read_text(v, false, out.prompt_hash);
    } else if (k == "prompt_tokens") {
      r = read_i32(v, out.prompt_tokens);
    } else if (k == "response_model") {
      r = read_text(v, false, out.response_model);
    } else if (k == "response_text") {
      r = read_text(v, false, out.response_text);
    } else if (k == "retry_count") {
      r = read_i32(v, out.retry_count);
    } else if (k == "service_name") {
      r = read_required_text(v, out.service_name);
      have_service = true;
    } else if (k == "status") {
      r = read_status(v, out.status);
      have_status = true;
    } else if (k == "timestamp") {
      r = read_timestamp(v, out.timestamp);
    }
    if (!r) return fail(std::move(r.error()));
  }
  const std::pair<bool, std::string_view> required[] = {{have_handler, "handler_name"},
                                                        {have_service, "service_name"},
                                                        {have_duration, "duration_ms"},
                                                        {have_status, "status"},
                                                        {have_attempt, "attempt_index"}};
  for (const auto& [have, name] : required) {
    if (!have) return fail("missing field `" + std::string(name) + "`");
  }
  return out;
}

}  // namespace quarn::ingest
