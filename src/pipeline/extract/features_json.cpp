// The Features record's JSON text form: the strict reader (from text and from a parsed value) and
// the compact writer. The value-tree writer lives in features.cpp.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "pipeline/extract/features.hpp"
#include "pipeline/extract/features_records.hpp"

namespace json = quarn::json;
namespace pl = quarn::pipeline;

namespace quarn::json {

namespace {

// This list is used only in the refusal of an unrecognised name. read_model_kind compares against
// its own literals, so a new variant has to be added in both places.
constexpr std::array<std::string_view, 2> kModelClassNames{"Unknown", "Named"};
constexpr std::string_view kModelClassExpect = "internally tagged enum ModelClass";

// How a value held for later reading is named in a refusal.
std::string describe_value(const Value& v) {
  // The result is set inside a longer refusal: a payload of 5 for Named gives "invalid type:
  // number `5`, expected a string". Numbers are quoted by their text, while arrays and objects are
  // named by kind alone, so a large payload does not swell the message.
  if (v.is_null()) return "null";
  if (v.is_bool()) return *v.as_bool() ? "boolean `true`" : "boolean `false`";
  if (v.is_number()) return "number `" + v.number_text() + "`";
  if (v.is_string()) return "string \"" + std::string(*v.as_string()) + "\"";
  if (v.is_array()) return "sequence";
  return "map";
}

// The variant named by a `kind` value: the name as a text, or a one-member object {"Name": null}.
bool read_model_kind(Reader& r, bool& named) {
  std::string scratch;
  std::string_view name;
  if (r.peek() == Token::String) {
    if (!r.read_string_view(name, scratch)) return false;
  } else if (r.peek() == Token::Object) {
    if (!r.enter_object()) return false;
    bool first = true;
    std::string key_scratch;
    // next_key gives 1 for a key, 0 at the end of the object and a negative number on failure. An
    // empty object therefore ends here with a type refusal, while a negative result returns false
    // without a second message.
    if (const int k = r.next_key(first, name, key_scratch); k != 1) {
      return k < 0 ? false : r.fail("invalid type: map, expected variant identifier");
    }
    // The name is copied into scratch, which nothing later in this function writes, so it still
    // holds for the comparisons below after the reader has moved on.
    scratch.assign(name);
    name = scratch;
    // A variant named through an object carries no content of its own: {"Named": null} is
    // accepted, {"Named": "m"} is not. The model name belongs in the outer `value`.
    if (!r.try_null()) return r.fail_invalid_type("unit variant");
    std::string_view extra;
    std::string extra_scratch;
    // This call has to find the end of the object. It both consumes the closing brace and refuses
    // a second key, as in {"Named": null, "x": null}.
    if (const int k = r.next_key(first, extra, extra_scratch); k != 0) {
      return k < 0 ? false : r.fail("invalid type: map, expected map with a single key");
    }
  } else {
    return r.fail_invalid_type("variant identifier");
  }
  if (name == "Unknown") {
    named = false;
  } else if (name == "Named") {
    named = true;
  } else {
    return r.fail(unknown_message("variant", name, kModelClassNames));
  }
  return true;
}

// The payload given as `value` for the variant named.
bool model_class_payload(Reader& r, bool named, const Value& payload, pl::ModelClass& out) {
  // Named takes only a string and Unknown only null, so a null payload for Named is refused rather
  // than read as an empty name. out is assigned only on success.
  if (named) {
    auto text = payload.as_string();
    if (!text) return r.fail("invalid type: " + describe_value(payload) + ", expected a string");
    out = pl::ModelClass::named(std::string(*text));
    return true;
  }
  if (!payload.is_null()) return r.fail("invalid type: " + describe_value(payload) + ", expected unit");
  out = pl::ModelClass::unknown();
  return true;
}

// Whether a decoded record could be stored: PostgreSQL text and jsonb cannot hold U+0000.
bool holds_nul(const pl::Features& f) {
  // An absent label counts as holding no U+0000. The search is for the character itself, because a
  // std::string can carry it in the middle of its text.
  const auto has = [](const std::optional<std::string>& s) { return s && s->find('\0') != std::string::npos; };
  const auto& d = f.declared;
  if (has(d.agent_role) || has(d.agent_template) || has(d.deployment_domain) || has(d.deployment_type) ||
      has(d.deployment_region) || has(d.deployment_trust_mode)) {
    return true;
  }
  for (const auto& m : f.models_used) {
    if (m.find('\0') != std::string::npos) return true;
  }
  for (const auto& [name, value] : f.component_blobs) {
    // Blob names are searched as well as their values, since both are text in the stored column.
    // Times and counts need no search.
    if (name.find('\0') != std::string::npos || contains_nul(value)) return true;
  }
  const std::string* model = f.model_class.name();
  return model != nullptr && model->find('\0') != std::string::npos;
}

}  // namespace

template <>
struct Codec<pl::ModelClass> {
  // Two shapes are accepted: an object with `kind` and `value` in either order, or an array
  // handled by read_array. The object loop only gathers what it finds; the checks that depend on
  // the variant wait until the closing brace.
  static bool read(Reader& r, pl::ModelClass& out) {
    const Token t = r.peek();
    if (t == Token::Array) return read_array(r, out);
    if (t != Token::Object) return r.fail_invalid_type(kModelClassExpect);
    if (!r.enter_object()) return false;
    bool first = true, have_kind = false, named = false;
    // This also serves as the "already seen" mark for `value`. An explicit null still fills it, so
    // {"kind":"Named","value":null} is refused for its type and not as a missing field.
    std::optional<Value> payload;
    std::string_view key;
    std::string scratch;
    for (;;) {
      const int k = r.next_key(first, key, scratch);
      if (k < 0) return false;
      if (k == 0) break;
      if (key == "kind") {
        if (have_kind) return r.fail("duplicate field `kind`");
        if (!read_model_kind(r, named)) return false;
        have_kind = true;
      } else if (key == "value") {
        if (payload) return r.fail("duplicate field `value`");
        // Held until the variant is known, wherever `kind` stands.
        Value v;
        if (!r.read_value(v)) return false;
        payload = std::move(v);
      } else if (!r.skip_value()) {
        // The value of an unknown key still has to be consumed, or the next next_key would start
        // in the middle of the member.
        return false;
      }
    }
    // A missing `kind` is reported before the payload is judged, because without the variant there
    // is no rule to judge it by.
    if (!have_kind) return r.fail("missing field `kind`");
    if (!payload) {
      if (named) return r.fail("missing field `value`");
      out = pl::ModelClass::unknown();
      return true;
    }
    return model_class_payload(r, named, *payload, out);
  }

  // [kind] or [kind, value].
  static bool read_array(Reader& r, pl::ModelClass& out) {
    // The payload may be left out only for Unknown: ["Unknown"] and ["Unknown", null] both read as
    // Unknown, while ["Named"] is refused as having length 1.
    if (!r.enter_array()) return false;
    bool first = true;
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) return r.fail_invalid_length(0, "struct ModelClass with 2 elements");
    bool named = false;
    if (!read_model_kind(r, named)) return false;
    e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) {
      if (named) return r.fail_invalid_length(1, "struct ModelClass with 2 elements");
      out = pl::ModelClass::unknown();
      return true;
    }
    Value payload;
    if (!r.read_value(payload) || !model_class_payload(r, named, payload, out)) return false;
    // The end of the array must come next, so ["Named", "m", 1] fails even though its first two
    // elements are good.
    e = r.next_element(first);
    if (e < 0) return false;
    if (e != 0) return r.fail("trailing characters");
    return true;
  }

  // A Named class gives {"kind":"Named","value":"m"}. Unknown writes no `value` at all, a form the
  // reader above accepts, so both variants read back as they were written.
  static void write(std::string& out, const pl::ModelClass& m) {
    out.append(R"({"kind":)");
    write_string(out, m.kind_text());
    if (const std::string* name = m.name()) {
      out.append(R"(,"value":)");
      write_string(out, *name);
    }
    out.push_back('}');
  }
};

template <>
struct Codec<pl::ComponentBlobs> {
  static bool read(Reader& r, pl::ComponentBlobs& out) {
    // Null is refused here as well: a record without blobs has to give an empty object. Entries
    // are added to out without clearing it, so the caller passes an empty map.
    if (r.peek() != Token::Object) return r.fail_invalid_type("a map");
    if (!r.enter_object()) return false;
    bool first = true;
    std::string_view key;
    std::string scratch;
    for (;;) {
      const int k = r.next_key(first, key, scratch);
      if (k < 0) return false;
      if (k == 0) return true;
      // The map needs its own copy of the name, as key is only a view that the next next_key call
      // replaces.
      std::string name(key);
      Value v;
      if (!r.read_value(v)) return false;
      // A repeated name keeps its last value, as a parsed object would.
      out.insert_or_assign(std::move(name), std::move(v));
    }
  }
  // The map's order is the bytewise order of the names, so one record always has one text.
  static void write(std::string& out, const pl::ComponentBlobs& blobs) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : blobs) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, name);
      out.push_back(':');
      write_value(out, value);
    }
    out.push_back('}');
  }
};

template <>
struct Codec<pl::Features> {
  // The position of each name is its meaning: read_member switches on the same index, and the
  // array form reads its elements in this order. A member added or moved here must change
  // read_member, write and the "8 elements" text with it.
  static constexpr std::array<std::string_view, 8> kNames{
      "declared",     "step_timestamps", "observation_weights", "models_used",
      "component_blobs", "cost_estimate", "total_tokens",        "model_class"};

  static bool read_cost(Reader& r, double& out) {
    std::string_view text;
    bool integer = false;
    // The number is taken as text first so that its size can be judged after conversion. The
    // integer flag is not consulted: a cost written as 3 is as good as 3.0, while 1e999 is refused
    // below.
    if (!r.read_number_text(text, integer, "f64")) return false;
    auto d = number_text_to_f64(text);
    // Beyond double precision the number would be kept as an infinity, which no JSON text holds:
    // refused rather than stored as something no read takes back.
    if (!d) return r.fail_invalid_value("floating point `" + std::string(text) + "`", "a finite f64");
    out = *d;
    return true;
  }

  static bool read_member(Reader& r, std::size_t i, pl::Features& f) {
    // Both callers pass an index below 8, so the default case stands for 7, model_class.
    switch (i) {
      case 0: return Codec<pl::DeclaredCohortAxes>::read(r, f.declared);
      case 1: return Codec<pl::StepTimestamps>::read(r, f.step_timestamps);
      case 2: return Codec<pl::ObservationWeights>::read(r, f.observation_weights);
      case 3: return Codec<std::vector<std::string>>::read(r, f.models_used);
      case 4: return Codec<pl::ComponentBlobs>::read(r, f.component_blobs);
      case 5: return read_cost(r, f.cost_estimate);
      case 6: return r.read_u64(f.total_tokens, std::numeric_limits<std::uint64_t>::max(), "u64");
      default: return Codec<pl::ModelClass>::read(r, f.model_class);
    }
  }

  static bool read(Reader& r, pl::Features& f) {
    const Token t = r.peek();
    if (t == Token::Array) {
      if (!r.enter_array()) return false;
      bool first = true;
      // Unlike the model class, this array form has no optional tail. An array of three elements
      // fails with length 3, the index at which the end was met.
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        const int e = r.next_element(first);
        if (e < 0) return false;
        if (e == 0) return r.fail_invalid_length(i, "struct Features with 8 elements");
        if (!read_member(r, i, f)) return false;
      }
      const int e = r.next_element(first);
      if (e < 0) return false;
      return e == 0 ? true : r.fail("trailing characters");
    }
    if (t != Token::Object) return r.fail_invalid_type("struct Features");
    if (!r.enter_object()) return false;
    // One mark per entry of kNames. It tells a repeated member from a first one, and after the
    // loop it shows which were never given.
    std::array<bool, 8> seen{};
    bool first = true;
    std::string_view key;
    std::string scratch;
    for (;;) {
      const int k = r.next_key(first, key, scratch);
      if (k < 0) return false;
      if (k == 0) break;
      std::size_t i = 0;
      while (i < kNames.size() && kNames[i] != key) ++i;
      if (i == kNames.size()) {
        if (!r.skip_value()) return false;
        continue;
      }
      // The check comes before the value is read, so a repeat is refused whatever it holds and
      // cannot overwrite the first.
      if (seen[i]) return r.fail("duplicate field `" + std::string(kNames[i]) + "`");
      seen[i] = true;
      if (!read_member(r, i, f)) return false;
    }
    // All eight members must be present, even though the fields inside the sub-records may be
    // absent. Going through kNames in order makes the report independent of the input: if
    // "declared" and "model_class" are both missing, "declared" is named.
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (!seen[i]) return r.fail("missing field `" + std::string(kNames[i]) + "`");
    }
    return true;
  }

  static void write(std::string& out, const pl::Features& f) {
    // The names and commas are written out by hand, so they have to match kNames exactly or read
    // would not take the text back.
    out.append(R"({"declared":)");
    Codec<pl::DeclaredCohortAxes>::write(out, f.declared);
    out.append(R"(,"step_timestamps":)");
    Codec<pl::StepTimestamps>::write(out, f.step_timestamps);
    out.append(R"(,"observation_weights":)");
    Codec<pl::ObservationWeights>::write(out, f.observation_weights);
    out.append(R"(,"models_used":)");
    Codec<std::vector<std::string>>::write(out, f.models_used);
    out.append(R"(,"component_blobs":)");
    Codec<pl::ComponentBlobs>::write(out, f.component_blobs);
    out.append(R"(,"cost_estimate":)");
    append_double(out, f.cost_estimate);
    out.append(R"(,"total_tokens":)");
    out.append(std::to_string(f.total_tokens));
    out.append(R"(,"model_class":)");
    Codec<pl::ModelClass>::write(out, f.model_class);
    out.push_back('}');
  }
};

}  // namespace quarn::json

namespace quarn::pipeline {
namespace {

Result<Features, json::Error> refuse_nul(Result<Features, json::Error> f) {
  // The search runs once on the finished record, so text and parsed values meet the same rule. A
  // failed decode has no record to search and passes through with its own error.
  if (f && json::holds_nul(*f)) {
    return fail(json::Error{"invalid value: a text holding U+0000, expected a text without U+0000", 0, 0});
  }
  return f;
}

}  // namespace

Result<Features, json::Error> features_from_json(std::string_view text) {
  return refuse_nul(json::decode<Features>(text));
}

Result<Features, json::Error> features_from_value(const json::Value& value) {
  return refuse_nul(json::decode_value<Features>(value));
}

std::string features_to_json(const Features& features) {
  std::string out;
  // This is only a starting capacity to save early reallocations; longer records grow the string
  // as usual.
  out.reserve(512);
  json::Codec<Features>::write(out, features);
  return out;
}

}  // namespace quarn::pipeline
