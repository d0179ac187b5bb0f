// The deferral report: the write-once record of a decision an agent deferred to a wise authority,
// tied to the task and thought in which it arose, active until it is resolved. Read strictly
// (unknown members skipped, a repeated member refused, the positional array form accepted) and
// written compactly in declaration order; times by the relaxed RFC 3339 rule.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/relaxed_time.hpp"
#include "json/value.hpp"
#include "store/common/claim_result.hpp"
#include "store/common/row_columns.hpp"
#include "util/result.hpp"

namespace quarn::deferral_reports {

struct DeferralReport {
  std::string message_id;
  std::string task_id;
  std::string thought_id;
  // Any JSON value; null reads as absent, so a package is never stored as a JSON null.
  std::optional<json::Value> package;
  json::RelaxedTimestamp created_at;
  // Absent while the report is active.
  std::optional<json::RelaxedTimestamp> resolved_at;
  std::optional<std::string> resolution_notes;
};

// The listing's conditions; absent members set none.
struct DeferralFilter {
  std::optional<std::string> task_id;
  std::optional<std::string> thought_id;
  std::optional<json::RelaxedTimestamp> created_after;
  std::optional<json::RelaxedTimestamp> created_before;
};

// The required identifiers non-empty (blanks pass), in declaration order; no U+0000 in any text or
// JSON string; the stored keys within the index bound. The first failure, as invalid argument.
Result<void, errors::TableStoreError> validate_report(const DeferralReport& r);

// The report's times cut to whole microseconds, as both backends store them.
DeferralReport truncated_to_micros(DeferralReport r);

std::string deferral_report_to_json(const DeferralReport& r);
std::string deferral_reports_to_json(const std::vector<DeferralReport>& list);
// The report as a dynamic value (members in bytewise name order): the claim answer's form.
json::Value deferral_report_to_value(const DeferralReport& r);

// Write-once recording keyed on message_id: Stored when this call inserted the row, AlreadyClaimed
// with the stored row (unchanged, whatever this call passed) otherwise.
struct DeferralClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  DeferralReport report;
};
// {"outcome": ..., "report": the row}, members in bytewise order at every level.
std::string deferral_claim_result_json(const DeferralClaim& claim);

}  // namespace quarn::deferral_reports

template <>
struct quarn::json::Describe<quarn::deferral_reports::DeferralReport> {
  using T = quarn::deferral_reports::DeferralReport;
  static constexpr auto def = json::record<T>(
      "DeferralReport", json::field("message_id", &T::message_id), json::field("task_id", &T::task_id),
      json::field("thought_id", &T::thought_id), json::field("package", &T::package),
      json::field("created_at", &T::created_at), json::field("resolved_at", &T::resolved_at),
      json::field("resolution_notes", &T::resolution_notes));
};

template <>
struct quarn::json::Describe<quarn::deferral_reports::DeferralFilter> {
  using T = quarn::deferral_reports::DeferralFilter;
  static constexpr auto def = json::record<T>(
      "DeferralFilter", json::field("task_id", &T::task_id), json::field("thought_id", &T::thought_id),
      json::field("created_after", &T::created_after), json::field("created_before", &T::created_before));
};

namespace quarn::deferral_reports {

// A stored report: its columns in the order every statement selects them (DEFERRAL_COLUMNS in the
// dialect files), each with the member it fills. Both dialects' decoders read rows through this.
inline constexpr auto kDeferralRow = [] {
  namespace r = store::rows;
  using T = DeferralReport;
  return r::describe(errors::domain::kDeferralReports, "created_at", "message_id",
                     r::col<r::Text>("message_id", &T::message_id), r::col<r::Text>("task_id", &T::task_id),
                     r::col<r::Text>("thought_id", &T::thought_id), r::col<r::OptJson>("package", &T::package),
                     r::col<r::Time>("created_at", &T::created_at),
                     r::col<r::OptTime>("resolved_at", &T::resolved_at),
                     r::col<r::OptText>("resolution_notes", &T::resolution_notes));
}();

}  // namespace quarn::deferral_reports
