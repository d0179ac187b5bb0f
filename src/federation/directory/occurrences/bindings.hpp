// The order in which the bindings of one occurrence key are answered (slot 17 takes the first):
// live bindings first (valid_until not reached, no occurrence revocation in effect), then the
// newest asserted_at, then identity_key_id bytewise. Instants decide, never stored texts, and the
// same code orders the rows of both backends, so they answer alike.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "federation/records/occurrence.hpp"

namespace quarn::federation {

struct OccurrenceBindingRow {
  IdentityOccurrence occurrence;
  std::optional<Timestamp> revoked_from;  // effective_at of the binding's revocation, if any
};

std::vector<IdentityOccurrence> order_occurrence_bindings(std::vector<OccurrenceBindingRow> rows, Timestamp now);

// The dialect's read of every binding of one occurrence key with the effective_at of its
// revocation, in any order; `op` names the calling operation in a failure.
using OccurrenceBindingRead =
    std::function<DirResult<std::vector<OccurrenceBindingRow>>(const char* op, std::string_view occurrence_key_id)>;

// Every binding of an occurrence key in answer order: a key holding U+0000 is refused, then `read`
// runs and its rows are ordered at the wall clock's now.
DirResult<std::vector<IdentityOccurrence>> occurrence_bindings(const char* op, std::string_view occurrence_key_id,
                                                               const OccurrenceBindingRead& read);

// The first of those bindings ("lookup_identity_for_occurrence"), none when the key has none.
DirResult<std::optional<IdentityOccurrence>> identity_for_occurrence(std::string_view occurrence_key_id,
                                                                     const OccurrenceBindingRead& read);

}  // namespace quarn::federation
