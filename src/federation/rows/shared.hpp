// What the SQLite and PostgreSQL decoders of this folder share (shared.cpp); not for other callers.
#pragma once

#include <string_view>

#include "federation/rows/rows.hpp"

namespace quarn::federation::rows {

// "federation_peer_metadata.trust has unrecognized value {} (...)" with the stored text quoted.
FederationError peer_trust_error(std::string_view stored);

// The envelope column of a pending listing, its id column and its SQLite wording.
struct PendingColumns {
  std::string_view id;
  std::string_view envelope;
  std::string_view sqlite_listing;  // "list_hybrid_pending_keys", ...
};
PendingColumns pending_columns(PendingTable table);

}  // namespace quarn::federation::rows
