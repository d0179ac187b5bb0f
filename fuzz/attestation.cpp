// Fuzz target: the federation attestation reader (SignedAttestation JSON) and its writer and row hash.
//
// Invariants: an accepted record written back and wrapped again reads as an equal record; the row
// hash of both is the same 64-digit hex; the list writer writes the record as its one element.
#include <cstddef>
#include <cstdint>
#include <string>

#include "federation/records/attestation.hpp"
#include "json/reader.hpp"
#include "record_round_trip.hpp"

namespace fed = quarn::federation;
namespace json = quarn::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);
  quarn::fuzz::check_signed_record(text, fed::signed_attestation_from_json, &fed::SignedAttestation::attestation,
                                   "attestation", fed::attestation_to_json, fed::attestation_row_hash);
  auto signed_record = fed::signed_attestation_from_json(text);
  if (!signed_record) return 0;
  const fed::Attestation& record = signed_record->attestation;
  auto list = json::parse(fed::serialize_attestation_list({&record, 1}));
  FUZZ_CHECK(list.has_value() && list->if_array() && list->if_array()->size() == 1);
  FUZZ_CHECK(list->if_array()->front() == *json::parse(fed::attestation_to_json(record)));
  (void)fed::envelope_references_attestation_id(record.attestation_envelope);
  return 0;
}
