/*
 * Converts the secret service's records to and from JSON. Catalogue and update records go through
 * the generic record reader and writer, driven by the Describe specializations, while a detected
 * secret is read by hand: its object and array forms both end in one per-member dispatcher, so a
 * member is checked the same way in either. The helpers share one Reader, whose cursor moves
 * forward and which holds the error; they return false on failure and only the entry point turns
 * that error into text. Answers are built by appending to a single string in an order fixed by the
 * code.
 */
#include "secrets/service/records.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "util/fmt.hpp"

namespace json = quarn::json;

namespace quarn::secrets {

std::string encode_filter_config(const FilterConfig& c) { return json::encode(c); }

// The typed error is reduced to its message here, so callers get plain text to wrap in their own
// error kind.
Result<FilterUpdateRequest, std::string> decode_filter_update_request(std::string_view text) {
  auto r = json::decode<FilterUpdateRequest>(text);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

std::string encode_filter_update_result(const FilterUpdateResult& r) { return json::encode(r); }

// process_incoming_text passes an empty array when the configuration has no "patterns" member,
// which gives an empty list and not a failure.
Result<std::vector<CatalogPattern>, std::string> decode_catalog_patterns(const json::Value& patterns) {
  auto r = json::decode_value<std::vector<CatalogPattern>>(patterns);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

// ---- DetectedSecret ------------------------------------------------------------------------------
//
// Read by hand rather than by the record reader: that reader quotes the offending value in its
// messages ("invalid type: integer `42`", "unknown variant `High`"), and a payload's values may be
// the plaintext. Here a failure names the member, the kind of JSON value found and the position.

namespace {

// Besides sizing the seen table, this count serves as the "no such member" index in
// read_detected_object, as valid indexes stop one below it.
constexpr std::size_t kDetectedFields = kDetectedSecretMembers.size();
constexpr std::size_t kDetectedRequired = kDetectedSecretRequired;
constexpr const auto& kDetectedNames = kDetectedSecretMembers;

// fail_kind handles End and Invalid before it calls this, so the empty default does not end up in
// its messages.
std::string_view kind_name(json::Token t) {
  switch (t) {
    case json::Token::Null: return "null";
    case json::Token::True:
    case json::Token::False: return "boolean";
    case json::Token::Number: return "number";
    case json::Token::String: return "string";
    case json::Token::Array: return "sequence";
    case json::Token::Object: return "map";
    default: return "";
  }
}

// Fails with the kind of the value at the cursor only. The end of the text and a byte that starts
// no value keep the reader's own syntax message, which quotes nothing.
bool fail_kind(json::Reader& r, std::string_view member, std::string_view expecting) {
  const json::Token t = r.peek();
  if (t == json::Token::End || t == json::Token::Invalid) return r.fail_invalid_type(expecting);
  return r.fail(fmt::fill("invalid type for `{}`: {}, expected {}", member, kind_name(t), expecting));
}

bool read_text(json::Reader& r, std::string_view member, std::string& out) {
  if (r.peek() != json::Token::String) return fail_kind(r, member, "a string");
  return r.read_string(out);
}

// An explicit null and an absent member both leave the optional empty. A string is read straight
// into the emplaced value, so after a failure `out` may be engaged; the caller then drops the
// whole record.
bool read_opt_text(json::Reader& r, std::string_view member, std::optional<std::string>& out) {
  if (r.try_null()) {
    out.reset();
    return true;
  }
  return read_text(r, member, out.emplace());
}

bool read_sensitivity(json::Reader& r, std::string_view member, Sensitivity& out) {
  std::string word;
  if (!read_text(r, member, word)) return false;
  auto level = json::from_wire_name<Sensitivity>(word);
  if (!level) {
    // The message lists the accepted words but leaves out the one received, which could be a
    // plaintext put under the wrong member. `out` keeps its old value.
    return r.fail(fmt::fill("unknown variant for `{}`, expected one of `low`, `medium`, `high`, `critical`", member));
  }
  out = *level;
  return true;
}

bool read_actions(json::Reader& r, std::string_view member, std::vector<std::string>& out) {
  if (r.peek() != json::Token::Array) return fail_kind(r, member, "a sequence");
  if (!r.enter_array()) return false;
  out.clear();
  bool first = true;
  for (;;) {
    const int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) return true;
    // Built before emplace_back grows the vector, so the size is still the index of the element
    // about to be read: with two actions stored, a bad third one is reported as
    // `auto_decapsulate_for_actions[2]`.
    const std::string element = fmt::fill("{}[{}]", member, out.size());
    if (!read_text(r, element, out.emplace_back())) return false;
  }
}

bool read_flag(json::Reader& r, std::string_view member, bool& out) {
  if (r.peek() != json::Token::True && r.peek() != json::Token::False) return fail_kind(r, member, "a boolean");
  return r.read_bool(out);
}

// The case numbers are positions in kDetectedSecretMembers, so a change to that list's order must
// be made here too. Both callers pass an index below kDetectedFields, which leaves only 8,
// `manual_access_only`, for the default.
bool read_detected_field(json::Reader& r, std::size_t index, DetectedSecret& d) {
  const std::string_view name = kDetectedNames[index];
  switch (index) {
    case 0: return read_text(r, name, d.secret_uuid);
    case 1: return read_text(r, name, d.value);
    case 2: return read_text(r, name, d.description);
    case 3: return read_sensitivity(r, name, d.sensitivity);
    case 4: return read_text(r, name, d.detected_pattern);
    case 5: return read_opt_text(r, name, d.context_hint);
    case 6: return read_opt_text(r, name, d.source_message_id);
    case 7: return read_actions(r, name, d.auto_decapsulate_for_actions);
    default: return read_flag(r, name, d.manual_access_only);
  }
}

bool read_detected_object(json::Reader& r, DetectedSecret& d) {
  if (!r.enter_object()) return false;
  std::array<bool, kDetectedFields> seen{};
  bool first = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    const int k = r.next_key(first, key, scratch);
    if (k < 0) return false;
    if (k == 0) break;
    std::size_t index = kDetectedFields;
    for (std::size_t i = 0; i < kDetectedFields; ++i) {
      if (kDetectedNames[i] == key) index = i;
    }
    if (index == kDetectedFields) {
      if (!r.skip_value()) return false;
      continue;
    }
    // Checked before the value is read, so a repeat is refused even if the first occurrence was
    // null. Unknown members never reach this point and may repeat.
    if (seen[index]) return r.fail(fmt::fill("duplicate field `{}`", kDetectedNames[index]));
    seen[index] = true;
    if (!read_detected_field(r, index, d)) return false;
  }
  // Reports the first gap in member order, whatever order the payload used: an object holding only
  // `value` fails on `secret_uuid`. Members past the required five keep the defaults of
  // DetectedSecret.
  for (std::size_t i = 0; i < kDetectedRequired; ++i) {
    if (!seen[i]) return r.fail(fmt::fill("missing field `{}`", kDetectedNames[i]));
  }
  return true;
}

bool read_detected_array(json::Reader& r, DetectedSecret& d) {
  if (!r.enter_array()) return false;
  bool first = true;
  for (std::size_t i = 0; i < kDetectedFields; ++i) {
    const int e = r.next_element(first);
    if (e < 0) return false;
    // Here `i` equals the number of elements already read. An array that ends after three fails
    // with length 3; one that ends after six is accepted, and its last three members keep their
    // defaults.
    if (e == 0) {
      if (i < kDetectedRequired) {
        return r.fail_invalid_length(i, fmt::fill("struct DetectedSecret with {} elements", kDetectedFields));
      }
      return true;
    }
    if (!read_detected_field(r, i, d)) return false;
  }
  // After nine elements the loop stops without having met the closing bracket. This further call
  // has to find it, and a tenth element is an error.
  const int e = r.next_element(first);
  if (e < 0) return false;
  if (e > 0) return r.fail("trailing characters");
  return true;
}

}  // namespace

Result<DetectedSecret, std::string> decode_detected_secret(std::string_view text) {
  json::Reader r(text);
  DetectedSecret d;
  bool ok = false;
  switch (r.peek()) {
    case json::Token::Object: ok = read_detected_object(r, d); break;
    case json::Token::Array: ok = read_detected_array(r, d); break;
    default: ok = fail_kind(r, "payload", "struct DetectedSecret"); break;
  }
  // finish runs only after a successful read, so a failed read reports its own error.
  if (!ok || !r.finish()) return fail(r.take_error().message());
  return d;
}

// ---- answers ---------------------------------------------------------------------------------------

namespace {

void member(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  json::write_string(out, name);
  out.push_back(':');
}

void time_or_null(std::string& out, const std::optional<Timestamp>& t) {
  if (!t) {
    out.append("null");
    return;
  }
  // An RFC 3339 time contains no character that JSON escapes, so it is appended raw between
  // quotes.
  out.push_back('"');
  json::append_rfc3339(out, *t);
  out.push_back('"');
}

}  // namespace

// Nothing is sorted at run time: the sequence of calls is the byte order, for instance
// "context_hint" before "created_at" since 'o' < 'r'. A new member must be inserted at its sorted
// place.
void append_reference_sorted(std::string& out, const SecretReference& ref) {
  out.push_back('{');
  member(out, "auto_decapsulate_actions", true);
  out.push_back('[');
  for (std::size_t i = 0; i < ref.auto_decapsulate_actions.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, ref.auto_decapsulate_actions[i]);
  }
  out.push_back(']');
  member(out, "context_hint");
  if (ref.context_hint) json::write_string(out, *ref.context_hint);
  else out.append("null");
  member(out, "created_at");
  time_or_null(out, ref.created_at);
  member(out, "description");
  json::write_string(out, ref.description);
  member(out, "detected_pattern");
  json::write_string(out, ref.detected_pattern);
  member(out, "last_accessed");
  time_or_null(out, ref.last_accessed);
  member(out, "sensitivity");
  json::write_string(out, sensitivity_text(ref.sensitivity));
  member(out, "uuid");
  json::write_string(out, ref.uuid);
  out.push_back('}');
}

std::string encode_claim_result(const ClaimResult& r) {
  std::string out;
  out.reserve(320);
  out.push_back('{');
  member(out, "outcome", true);
  json::write_string(out, r.outcome == ClaimOutcome::Stored ? "stored" : "already_claimed");
  member(out, "ref");
  append_reference_sorted(out, r.ref);
  out.push_back('}');
  return out;
}

std::string encode_detection_result(const DetectionResult& r) {
  std::string out;
  // A capacity estimate, not a limit: 1000 bytes of text with two references reserve 128 + 1000 +
  // 600 = 1728 bytes, and longer output makes the string grow.
  out.reserve(128 + r.filtered_text.size() + 300 * r.refs.size());
  out.push_back('{');
  member(out, "filtered_text", true);
  json::write_string(out, r.filtered_text);
  member(out, "refs");
  out.push_back('[');
  for (std::size_t i = 0; i < r.refs.size(); ++i) {
    if (i) out.push_back(',');
    append_reference_sorted(out, r.refs[i]);
  }
  out.push_back(']');
  out.push_back('}');
  return out;
}

std::string secret_placeholder(const SecretReference& ref) {
  std::string out;
  // The 10 covers the fixed characters: eight in "{SECRET:", the second colon and the closing
  // brace. The description is copied unescaped.
  out.reserve(10 + ref.uuid.size() + ref.description.size());
  out.append("{SECRET:").append(ref.uuid).push_back(':');
  out.append(ref.description).push_back('}');
  return out;
}

}  // namespace quarn::secrets
