// The backend-independent half of the deferral-report store: argument rules, the package's
// encoding, one Store<Dialect> member run through engine::with_dialect, and the claim's answer.
#include "deferral_reports/store.hpp"

#include "deferral_reports/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::deferral_reports {
namespace {

namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kDeferralReports, std::move(message));
}

Result<void, TableStoreError> require_message_id(std::string_view message_id) {
  if (message_id.empty()) return fail(invalid("message_id required"));
  if (text_contains_nul(message_id)) return fail(invalid("message_id contains U+0000"));
  return {};
}

}  // namespace

Result<DeferralClaim, TableStoreError> record_deferral(const engine::BackendDispatch& b, const DeferralReport& report) {
  if (auto ok = validate_report(report); !ok) return fail(std::move(ok.error()));
  const DeferralReport r = truncated_to_micros(report);
  auto package = encode_json_column(domain::kDeferralReports, r.package);
  if (!package) return fail(std::move(package.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::record(backend, r, *package); });
}

std::string deferral_claim_result_json(const DeferralClaim& claim) {
  return claim_result_json(claim.outcome, "report", deferral_report_to_value(claim.report));
}

Result<std::optional<DeferralReport>, TableStoreError> get_deferral(const engine::BackendDispatch& b,
                                                                    std::string_view message_id) {
  if (auto ok = require_message_id(message_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, message_id); });
}

Result<bool, TableStoreError> resolve_deferral(const engine::BackendDispatch& b, std::string_view message_id,
                                               json::Timestamp resolved_at,
                                               const std::optional<std::string>& resolution_notes) {
  if (auto ok = require_message_id(message_id); !ok) return fail(std::move(ok.error()));
  if (resolution_notes && text_contains_nul(*resolution_notes)) {
    return fail(invalid("resolution_notes contains U+0000"));
  }
  const json::Timestamp at = resolved_at.truncated_to_micros();
  return engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::resolve(backend, message_id, at, resolution_notes); });
}

Result<std::vector<DeferralReport>, TableStoreError> list_active_deferrals(const engine::BackendDispatch& b,
                                                                           const DeferralFilter& filter,
                                                                           std::int64_t limit) {
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(filter.task_id) || has_nul(filter.thought_id)) {
    return fail(invalid("deferral filter contains U+0000"));
  }
  DeferralFilter f = filter;
  if (f.created_after) f.created_after = json::RelaxedTimestamp(f.created_after->truncated_to_micros());
  if (f.created_before) f.created_before = json::RelaxedTimestamp(f.created_before->truncated_to_micros());
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::list_active(backend, f, limit); });
}

}  // namespace quarn::deferral_reports
