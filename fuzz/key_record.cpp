// Fuzz target: the federation key record reader (SignedKeyRecord JSON) and its writer and row hash.
//
// Invariants: an accepted record written back and wrapped again reads as an equal record; the row
// hash of both is the same 64-digit hex; the attestation evidence reader takes whatever evidence
// value the record holds without failing hard.
#include <cstddef>
#include <cstdint>

#include "federation/records/key_record.hpp"
#include "record_round_trip.hpp"

namespace fed = quarn::federation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);
  quarn::fuzz::check_signed_record(text, fed::signed_key_record_from_json, &fed::SignedKeyRecord::record, "record",
                                   fed::key_record_to_json, fed::key_record_row_hash);
  if (auto signed_record = fed::signed_key_record_from_json(text); signed_record && signed_record->record.attestation_evidence)
    (void)fed::attestation_evidence_from_value(*signed_record->record.attestation_evidence);
  return 0;
}
