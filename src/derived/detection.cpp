/*
 * Backs the detection record with its U+0000 scan and refusal, its array writer and the JSON codec
 * of its id. The codec turns the UUID text into 16 bytes and writes them back through uuid_text,
 * so the spelling that was read is not preserved. The enums' SQL texts are their JSON wire names,
 * so renaming one changes both.
 */
#include "derived/detection.hpp"

#include "store/common/columns.hpp"

namespace quarn::derived {

std::string_view as_sql_str(DetectionSeverity s) { return json::wire_name(s); }
std::string_view as_sql_str(ConformityVariant v) { return json::wire_name(v); }

// Looks only at the members stored as text or JSON; the byte vectors may hold zero bytes.
bool has_nul(const DetectionEvent& e) {
  return text_contains_nul(e.trace_id) || text_contains_nul(e.detector) || text_contains_nul(e.vorn_core_version) ||
         text_contains_nul(e.signing_key_id) || json_contains_nul(e.cohort_cell) ||
         json_contains_nul(e.conformity_payload);
}

bool has_nul(const EventFilter& f) {
  return (f.trace_id && text_contains_nul(*f.trace_id)) || (f.detector && text_contains_nul(*f.detector));
}

Result<void, errors::DerivedError> refuse_nul(const DetectionEvent& e) {
  // PostgreSQL text and json cannot hold U+0000 and a bound text would be cut there; both backends
  // refuse it alike, before any storage work (the signature check reads the key directory).
  if (has_nul(e)) return fail(errors::DerivedError::invalid_argument("detection event contains U+0000"));
  return {};
}

std::string write_detection_events(const std::vector<DetectionEvent>& events) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, events);
  return out;
}

}  // namespace quarn::derived

bool quarn::json::Codec<quarn::derived::DetectionId>::read(Reader& r, quarn::derived::DetectionId& out) {
  if (r.peek() != Token::String) return r.fail_invalid_type("a formatted UUID string");
  // s may point into scratch, so scratch has to live until parse_uuid is done.
  std::string scratch;
  std::string_view s;
  if (!r.read_string_view(s, scratch)) return false;
  auto id = util::parse_uuid(s);
  if (!id) return r.fail("UUID parsing failed: " + id.error());
  out.bytes = *id;
  return true;
}

void quarn::json::Codec<quarn::derived::DetectionId>::write(std::string& out, const quarn::derived::DetectionId& id) {
  out.push_back('"');
  out.append(util::uuid_text(id.bytes));
  out.push_back('"');
}
