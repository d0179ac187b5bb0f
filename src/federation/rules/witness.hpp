// Witness equivocation: a peer that signed two different Merkle roots for the same epoch and the
// same claim-namespace set. Detection reads the peer's stored witnesses, records one hard case per
// conflicting pair and answers the verdict.
#pragma once

#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/directory/types.hpp"
#include "federation/rules/hard_cases.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;

// Decodes every root (64 hex digits, either case; otherwise witness_admit_malformed_root) and
// applies the equivocation rule: groups by (peer, epoch, sorted namespace set), one equivocation
// per adjacent pair of a group's sorted distinct roots, groups in ascending key order.
Result<WitnessEquivocationVerdict, FederationError> witness_rows_verdict(std::span<const WholenessWitnessRow> rows);

// Slot 106.
template <class Dir>
Result<WitnessEquivocationVerdict, FederationError> detect_witness_equivocation(Dir& dir, std::string_view peer_id,
                                                                                Timestamp at) {
  auto rows = dir.list_wholeness_witnesses_for_peer(peer_id);
  if (!rows) return fail(std::move(rows.error()));
  auto verdict = witness_rows_verdict(*rows);
  if (!verdict) return fail(std::move(verdict.error()));
  if (const auto* list = std::get_if<std::vector<WitnessEquivocation>>(&*verdict)) {
    for (const auto& e : *list)
      if (auto r = dir.record_hard_case(witness_equivocation_event(e, at)); !r) return fail(std::move(r.error()));
  }
  return verdict;
}

}  // namespace quarn::federation::rules
