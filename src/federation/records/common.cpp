#include "federation/records/common.hpp"

#include "quarn/verify/canonical.hpp"

namespace quarn::federation {

RowHash row_hash_of_written(std::string_view written_json) {
  auto object = json::parse(written_json);
  if (!object) return quarn::fail(FederationError::backend("serialize for hash: " + object.error().reason));
  return verify::dizoziz_row_hash(*object);
}

bool written_json_holds_nul(std::string_view text) {
  // Our writer puts every control character in a string as an escape, NUL always as \u0000, and
  // outside strings there is no backslash; so walking the escapes finds every NUL.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      if (text.substr(i + 2, 4) == "0000") return true;
      i += 5;
    } else {
      ++i;
    }
  }
  return false;
}

std::optional<Timestamp> parse_optional_rfc3339(std::string text) { return json::parse_rfc3339_strict(text); }

void serialize_attestation_evidence_field(json::Object& object,
                                          std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes) {
    object.insert_or_assign("attestation_evidence", json::Value());
    return;
  }
  json::Array arr;
  arr.reserve(bytes->size());
  for (std::uint8_t b : *bytes) arr.emplace_back(b);
  object.insert_or_assign("attestation_evidence", json::Value(std::move(arr)));
}

}  // namespace quarn::federation
