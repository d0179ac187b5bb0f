#include "maintenance/prune.hpp"

#include "json/writer.hpp"
#include "util/fmt.hpp"

namespace quarn::maintenance {

std::string prune_report_to_json(const PruneReport& r) {
  std::string out = fmt::fill("{\"entries_removed\":{},\"new_anchor_id\":", r.entries_removed);
  if (r.new_anchor_id) {
    json::write_string(out, *r.new_anchor_id);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

std::string prune_audit_chain(const engine::BackendDispatch&, std::string_view, const UtcNanos&) {
  return prune_report_to_json(PruneReport{});
}

}  // namespace quarn::maintenance
