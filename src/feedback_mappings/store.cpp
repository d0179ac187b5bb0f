// The backend-independent half of the feedback-mapping store: argument rules, one Store<Dialect>
// member run through engine::with_dialect, and the claim's answer.
#include "feedback_mappings/store.hpp"

#include "feedback_mappings/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::feedback_mappings {
namespace {

namespace domain = errors::domain;

// Ties the message to this store's error domain, so refusals made here carry the same domain as
// the rest of the store.
TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kFeedbackMappings, std::move(message));
}

// Both ends are inclusive: 1 and 10000 pass, 0 and 10001 are refused. The message spells the bound
// out as text, so a change to kMaxListLimit has to be made there too.
Result<void, TableStoreError> check_limit(std::int64_t limit) {
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  return {};
}

}  // namespace

// Validates the mapping as given, then cuts created_at to whole microseconds on a copy, leaving
// the caller's mapping unchanged.
Result<FeedbackClaim, TableStoreError> record_feedback(const engine::BackendDispatch& b, const FeedbackMapping& m) {
  if (auto ok = validate_mapping(m); !ok) return fail(std::move(ok.error()));
  FeedbackMapping truncated = m;
  truncated.created_at = m.created_at.truncated_to_micros();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::record(backend, truncated); });
}

std::string feedback_claim_result_json(const FeedbackClaim& claim) {
  return claim_result_json(claim.outcome, "feedback", feedback_mapping_to_value(claim.feedback));
}

Result<std::vector<FeedbackMapping>, TableStoreError> list_feedback(const engine::BackendDispatch& b,
                                                                    const FeedbackFilter& filter, std::int64_t limit) {
  if (auto ok = check_limit(limit); !ok) return fail(std::move(ok.error()));
  // An unset filter field counts as free of NUL, so it passes.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(filter.source_message_id) || has_nul(filter.feedback_type)) {
    return fail(invalid("feedback filter contains U+0000"));
  }
  // The bounds are cut the same way as created_at in record_feedback. Otherwise a bound equal to a
  // row's original time, but with finer digits, would compare as later than the stored value.
  FeedbackFilter f = filter;
  if (f.created_after) f.created_after = f.created_after->truncated_to_micros();
  if (f.created_before) f.created_before = f.created_before->truncated_to_micros();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::list(backend, f, limit); });
}

// The checks run in a fixed order, so an empty thought_id is reported ahead of a bad limit, and a
// bad limit ahead of a NUL in the id.
Result<std::vector<FeedbackMapping>, TableStoreError> list_feedback_for_thought(const engine::BackendDispatch& b,
                                                                                std::string_view thought_id,
                                                                                std::int64_t limit) {
  if (thought_id.empty()) return fail(invalid("thought_id required"));
  if (auto ok = check_limit(limit); !ok) return fail(std::move(ok.error()));
  if (text_contains_nul(thought_id)) return fail(invalid("thought_id contains U+0000"));
  return engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::list_for_thought(backend, thought_id, limit); });
}

}  // namespace quarn::feedback_mappings
