// Fuzz target: the federation revocation reader (SignedRevocation JSON) and its writer and row hash.
//
// Invariants: an accepted record written back and wrapped again reads as an equal record; the row
// hash of both is the same 64-digit hex.
#include <cstddef>
#include <cstdint>

#include "federation/records/revocation.hpp"
#include "record_round_trip.hpp"

namespace fed = quarn::federation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::fuzz::check_signed_record(quarn::fuzz::as_text(data, size), fed::signed_revocation_from_json,
                                   &fed::SignedRevocation::revocation, "revocation", fed::revocation_to_json,
                                   fed::revocation_row_hash);
  return 0;
}
