// Fuzz target: the audit entry and Merkle leaf readers, their writers and the entry's byte forms.
//
// Invariants: an accepted entry written back reads as an equal entry (when recorded_at lies in the
// four-digit years: the reader leaves that range to the append, which refuses other entries with its
// own message, "recorded_at year must be within 0001-9999"); its value form agrees with
// its text form; the signing bytes written in one pass equal the entry's canonical bytes, and the
// pre-image the canonical bytes of a copy with entry_hash and signature emptied; the signature check
// answers (whatever actor_id and signature hold) without failing hard. An accepted leaf written back
// reads as an equal leaf.
#include <cstddef>
#include <cstdint>
#include <string>

#include "audit/entry.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "util/civil_time.hpp"

namespace audit = quarn::audit;
namespace json = quarn::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);

  auto entry = audit::audit_entry_from_json(text);
  if (entry && quarn::civil::in_four_digit_years(entry->recorded_at.seconds)) {
    const std::string written = audit::serialize_audit_entry(*entry);
    auto again = audit::audit_entry_from_json(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *entry);
    auto as_value = json::parse(written);
    FUZZ_CHECK(as_value.has_value() && *as_value == audit::audit_entry_to_value(*entry));

    const audit::EntryByteForms forms = audit::entry_byte_forms(*entry);
    auto canonical = audit::audit_entry_canonical_bytes(*entry);
    auto preimage = audit::audit_entry_hash_preimage(*entry);
    FUZZ_CHECK(canonical.has_value() && *canonical == forms.signing);
    FUZZ_CHECK(preimage.has_value() && *preimage == forms.preimage);
    auto hash = audit::compute_entry_hash(*entry);
    FUZZ_CHECK(hash.has_value() && hash->size() == 32);
    (void)audit::verify_entry_signature(*entry);
  }

  if (auto leaf = audit::read_audit_leaf(text)) {
    const std::vector<std::uint8_t> bytes = audit::serialize_audit_leaf(*leaf);
    auto again = audit::read_audit_leaf({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *leaf);
  }
  return 0;
}
