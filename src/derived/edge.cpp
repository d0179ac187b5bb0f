/*
 * Scans edge records and listing filters for U+0000 and writes records as one JSON array.
 */
#include "derived/edge.hpp"

#include "store/common/columns.hpp"

namespace quarn::derived {

bool has_nul(const EdgeDetectionEvent& e) {
  // The text members are listed by hand, so a new string member of the record must be added here
  // or its U+0000 goes unseen.
  for (const std::string* s : {&e.detection_id, &e.tenant_id, &e.detector_kind, &e.subject_key_id, &e.severity,
                               &e.signature, &e.signing_key_id, &e.dizoziz_row_hash}) {
    if (text_contains_nul(*s)) return true;
  }
  return json_contains_nul(e.evidence);
}

bool has_nul(const EdgeEventFilter& f) {
  for (const auto* s : {&f.tenant_id, &f.peer_key_id, &f.event_type}) {
    if (*s && text_contains_nul(**s)) return true;
  }
  return false;
}

std::string write_edge_detection_events(const std::vector<EdgeDetectionEvent>& events) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, events);
  return out;
}

}  // namespace quarn::derived
