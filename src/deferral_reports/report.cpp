/*
 * Checks deferral reports, cuts their times to microseconds and writes them as JSON. Recording a
 * report runs validate_report first and truncated_to_micros second, so only an accepted report is
 * copied and changed. Single reports and lists are encoded straight into text, while a claim's
 * answer goes through a json::Value tree that claim_result_json wraps with the outcome. The
 * functions share no state.
 */
#include "deferral_reports/report.hpp"

#include <utility>

#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"

namespace quarn::deferral_reports {
namespace {

using errors::TableStoreError;
namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kDeferralReports, std::move(message));
}

json::Value time_value(json::Timestamp t) { return json::Value(json::format_rfc3339(t)); }

}  // namespace

Result<void, TableStoreError> validate_report(const DeferralReport& r) {
  // The first failing rule decides the message: a report with all three ids empty is refused for
  // message_id alone.
  if (r.message_id.empty()) return fail(invalid("message_id required"));
  if (r.task_id.empty()) return fail(invalid("task_id required"));
  if (r.thought_id.empty()) return fail(invalid("thought_id required"));
  // PostgreSQL text and json cannot hold U+0000 and a bound text would be cut there; both
  // backends refuse it alike, before any storage work.
  if (text_contains_nul(r.message_id) || text_contains_nul(r.task_id) || text_contains_nul(r.thought_id) ||
      (r.package && json_contains_nul(*r.package)) || (r.resolution_notes && text_contains_nul(*r.resolution_notes))) {
    return fail(invalid("deferral report contains U+0000"));
  }
  // Only the three ids have a length limit here; the package and the notes are not measured.
  if (auto too_long = store::key_text_too_long(
          {{"message_id", r.message_id}, {"task_id", r.task_id}, {"thought_id", r.thought_id}})) {
    return fail(invalid(*too_long));
  }
  return {};
}

// Takes the report by value, so the caller's own keeps its full precision.
DeferralReport truncated_to_micros(DeferralReport r) {
  r.created_at = r.created_at.truncated_to_micros();
  if (r.resolved_at) r.resolved_at = json::RelaxedTimestamp(r.resolved_at->truncated_to_micros());
  return r;
}

std::string deferral_report_to_json(const DeferralReport& r) {
  std::string out;
  out.reserve(192);
  json::encode_into(out, r);
  return out;
}

std::string deferral_reports_to_json(const std::vector<DeferralReport>& list) {
  std::string out;
  // A first guess at the size, not a limit: three reports reserve 592 bytes, and longer text
  // simply grows the string.
  out.reserve(16 + 192 * list.size());
  json::encode_into(out, list);
  return out;
}

// Absent optional members are left out, not written as null. The package goes in as a JSON value,
// so it nests instead of becoming a quoted string.
json::Value deferral_report_to_value(const DeferralReport& r) {
  json::Object o;
  o.insert_or_assign("message_id", json::Value(r.message_id));
  o.insert_or_assign("task_id", json::Value(r.task_id));
  o.insert_or_assign("thought_id", json::Value(r.thought_id));
  if (r.package) o.insert_or_assign("package", *r.package);
  o.insert_or_assign("created_at", time_value(r.created_at));
  if (r.resolved_at) o.insert_or_assign("resolved_at", time_value(*r.resolved_at));
  if (r.resolution_notes) o.insert_or_assign("resolution_notes", json::Value(*r.resolution_notes));
  return json::Value(std::move(o));
}

std::string deferral_claim_result_json(const DeferralClaim& claim) {
  return claim_result_json(claim.outcome, "report", deferral_report_to_value(claim.report));
}

}  // namespace quarn::deferral_reports
