#include "telemetry/records.hpp"

#include "json/writer.hpp"
#include "store/common/time.hpp"

namespace quarn::telemetry {

std::string metric_list_page_to_json(const MetricListPage& page) {
  std::string out;
  out.reserve(64 + page.items.size() * 192);
  json::encode_into(out, page);
  return out;
}

std::string_view level_token(ConsolidationLevel l) { return json::wire_name(l); }

std::optional<ConsolidationLevel> parse_level(std::string_view text) {
  return json::from_wire_name<ConsolidationLevel>(text);
}

ConsolidationLevel source_level(ConsolidationLevel l) {
  switch (l) {
    case ConsolidationLevel::Monthly: return ConsolidationLevel::Weekly;
    case ConsolidationLevel::Weekly: return ConsolidationLevel::Daily;
    default: return ConsolidationLevel::Basic;
  }
}

std::string metric_summary_to_json(const MetricSummary& s) { return json::encode(s); }

std::string consolidation_outcome_to_json(const ConsolidationOutcome& o) { return json::encode(o); }

std::string typed_outcome_to_json(const TypedConsolidationOutcome& o) { return json::encode(o); }

std::string node_id_time(json::Timestamp t) {
  std::string s = json::format_rfc3339(t);
  s.pop_back();  // the "Z"
  s += "+00:00";
  return s;
}

std::string summary_node_id(ConsolidationLevel level, std::string_view tenant_id, std::string_view metric_name,
                            json::Timestamp period_start) {
  std::string id = "tsdb:";
  id.append(level_token(level)).append(":").append(tenant_id).append(":").append(metric_name).append(":");
  id += node_id_time(period_start);
  return id;
}

std::string typed_node_id(std::string_view node_type, std::string_view tenant_id, json::Timestamp period_start,
                          ConsolidationLevel level) {
  std::string id = "tsdb:";
  id.append(node_type).append(":").append(tenant_id).append(":");
  id += node_id_time(period_start);
  // Basic ids keep the form nodes were first stored under; the higher levels get their own node
  // instead of overwriting the basic one of the same start.
  if (level != ConsolidationLevel::Basic) id.append("@").append(level_token(level));
  return id;
}

std::string compare_time_text(json::Timestamp t) { return format_sqlite_time(t.to_sys_micros()); }

std::string window_time_text(json::Timestamp t) {
  std::string s = json::format_rfc3339(t);
  s.pop_back();  // the "Z"
  s[10] = ' ';
  s += " UTC";
  return s;
}

}  // namespace quarn::telemetry
