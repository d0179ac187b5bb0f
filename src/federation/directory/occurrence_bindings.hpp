// The order in which the bindings of one occurrence key are answered (slot 17 takes the first):
// live bindings first (valid_until not reached, no occurrence revocation in effect), then the
// newest asserted_at, then identity_key_id bytewise. Instants decide, never stored texts, and the
// same code orders the rows of both backends, so they answer alike.
#pragma once

#include <optional>
#include <vector>

#include "federation/records/occurrence.hpp"

namespace quarn::federation {

struct OccurrenceBindingRow {
  IdentityOccurrence occurrence;
  std::optional<Timestamp> revoked_from;  // effective_at of the binding's revocation, if any
};

std::vector<IdentityOccurrence> order_occurrence_bindings(std::vector<OccurrenceBindingRow> rows, Timestamp now);

}  // namespace quarn::federation
