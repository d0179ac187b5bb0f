// The audit-chain prune. Entries of a hash chain cannot be removed without a signed anchor that
// takes their place, and there is none yet, so the prune removes nothing on either backend: it
// reads and writes no table, takes no connection and reports that nothing was removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "json/record.hpp"
#include "store/common/time.hpp"

namespace quarn::maintenance {

struct PruneReport {
  std::uint64_t entries_removed = 0;
  std::optional<std::string> new_anchor_id;  // written as null when absent
};

// {"entries_removed":N,"new_anchor_id":null|"..."}, from the declaration below.
std::string prune_report_to_json(const PruneReport& r);

// The report of pruning `tenant` before `before`, as JSON text. One body for both backends: until
// signed anchors exist it touches neither the SQLite connection nor a PostgreSQL pooled client.
std::string prune_audit_chain(const engine::BackendDispatch& backend, std::string_view tenant, const UtcNanos& before);

}  // namespace quarn::maintenance

template <>
struct quarn::json::Describe<quarn::maintenance::PruneReport> {
  using T = quarn::maintenance::PruneReport;
  static constexpr auto def = json::record<T>("PruneReport", json::field("entries_removed", &T::entries_removed),
                                              json::field("new_anchor_id", &T::new_anchor_id, json::kWriteNull));
};
