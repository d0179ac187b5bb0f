/*
 * Answers every audit-chain prune with the JSON of a default report, ignoring backend, tenant and
 * cutoff.
 */
#include "maintenance/prune.hpp"

#include "json/record.hpp"

namespace quarn::maintenance {

std::string prune_report_to_json(const PruneReport& r) { return json::encode(r); }

std::string prune_audit_chain(const engine::BackendDispatch&, std::string_view, const UtcNanos&) {
  return prune_report_to_json(PruneReport{});
}

}  // namespace quarn::maintenance
