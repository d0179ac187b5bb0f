/*
 * Holds the two tests behind trusted_publisher_scores_for_content: text that is no content hash
 * ends that call with an empty list before any directory read, and each attestation read
 * afterwards is kept or dropped by its envelope.
 */
#include "federation/rules/attestation_lists.hpp"

namespace quarn::federation::rules {

bool is_content_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_content_rating_for(const Attestation& a, std::string_view content_hash) {
  if (a.attestation_type != "scores") return false;
  const json::Value* dimension = a.attestation_envelope.get("dimension");
  const auto d = dimension ? dimension->as_string() : std::nullopt;
  if (!d || !d->starts_with("content_rating:")) return false;
  const json::Value* refs = a.attestation_envelope.get("evidence_refs");
  const json::Array* items = refs ? refs->if_array() : nullptr;
  if (!items) return false;
  // An item that is not a string equals no hash, and letter case counts: "AB" does not match "ab".
  for (const auto& item : *items)
    if (item.as_string() == std::optional<std::string_view>(content_hash)) return true;
  return false;
}

}  // namespace quarn::federation::rules
