/*
 * Turns telemetry records into JSON text, reads the labels cap from the environment, and builds
 * the ids and time texts of summary nodes. The JSON functions lean on the field descriptions in
 * the header, so a field's name or order changes there. Both node id builders end in the same
 * period start text, which makes an id a pure function of its arguments: consolidating one period
 * again reaches the same node.
 */
#include "telemetry/records.hpp"

#include <cstdlib>
#include <limits>

#include "json/writer.hpp"
#include "store/common/time.hpp"

namespace quarn::telemetry {

std::string metric_list_page_to_json(const MetricListPage& page) {
  std::string out;
  // The size is only an estimate to spare reallocations; a longer page still grows the string.
  out.reserve(64 + page.items.size() * 192);
  json::encode_into(out, page);
  return out;
}

std::optional<std::uint64_t> parse_labels_cap(std::string_view text) {
  // Only one sign is dropped, so "+5" gives 5 while "+" and "++5" give none.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a digit 5 passes and gives 2^64 - 1, but a digit 6 lowers the bound by
    // one and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t read_labels_cap() {
  const char* raw = std::getenv(std::string(kLabelsCapVariable).c_str());
  if (raw == nullptr) return kDefaultLabelsCap;
  // Unparsable text falls back to the default, but "0" parses and gives a cap of 0.
  return parse_labels_cap(raw).value_or(kDefaultLabelsCap);
}

std::string_view typed_node_type(TypedKind k) {
  switch (k) {
    case TypedKind::Audit: return "audit_summary";
    case TypedKind::Traces: return "trace_summary";
    case TypedKind::Tasks: return "task_summary";
    case TypedKind::Conversations: return "conversation_summary";
  }
  return "audit_summary";
}

std::string_view level_token(ConsolidationLevel l) { return json::wire_name(l); }

std::optional<ConsolidationLevel> parse_level(std::string_view text) {
  return json::from_wire_name<ConsolidationLevel>(text);
}

ConsolidationLevel source_level(ConsolidationLevel l) {
  switch (l) {
    case ConsolidationLevel::Monthly: return ConsolidationLevel::Weekly;
    case ConsolidationLevel::Weekly: return ConsolidationLevel::Daily;
    // Daily is built from Basic, and Basic gives itself, so a loop walking down the levels must
    // stop there.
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
  // The level is written even for Basic, unlike in typed_node_id.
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
  // Index 10 is the "T" after the ten characters of "YYYY-MM-DD", which relies on a four-digit
  // year.
  s[10] = ' ';
  s += " UTC";
  return s;
}

}  // namespace quarn::telemetry
