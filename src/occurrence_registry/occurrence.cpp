/*
 * Serialises live-listing records into one JSON string, using the field description declared with
 * the record type.
 */
#include "occurrence_registry/occurrence.hpp"

#include "json/writer.hpp"

namespace quarn::occurrence_registry {

std::string occurrence_records_to_json(const std::vector<OccurrenceRecord>& records) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, records);
  return out;
}

}  // namespace quarn::occurrence_registry
