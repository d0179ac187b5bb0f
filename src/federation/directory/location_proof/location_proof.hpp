// Location proofs: the coarse-cell check and the row hash both backends run before their insert.
#pragma once

#include <cstdint>
#include <string_view>

#include "federation/directory/directory.hpp"

namespace quarn::federation {

// The cell must be a lower-case hex H3 cell index whose encoded resolution equals `cell_resolution`
// and is at most 7.
DirResult<void> validate_location_cell_id(std::string_view cell_id, std::uint8_t cell_resolution);

DirResult<std::string> location_proof_row_hash(const LocationProof& proof);

// The checks, then the computed hash in place of the supplied one (times cut to microseconds).
DirResult<LocationProof> prepare_location_proof(LocationProof proof);

}  // namespace quarn::federation
