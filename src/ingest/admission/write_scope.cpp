/*
 * Decides for each event row whether the batch's writer may use its cohort scope. Control enters
 * through apply: a "self" row gets its target replaced, a "family" or "community" row is checked
 * against admission_, and other scopes pass untouched. The first row that needs admission_ fills
 * it from three directory lookups, and later rows of the same gate reuse it, so a membership
 * change in the middle of a batch is not seen. Lookup failures come back as store errors, refusals
 * as scope errors.
 */
#include "ingest/admission/write_scope.hpp"

#include "federation/directory/directory.hpp"
#include "json/time.hpp"
#include "util/log.hpp"
#include "util/quoted.hpp"

namespace quarn::ingest {
namespace {

using errors::IngestError;
using errors::StoreError;

IngestError store_failure(std::string_view step, const errors::FederationError& e) {
  return IngestError::store(StoreError::backend(std::string(step) + ": " + e.display()));
}

void log_refusal(const errors::WriteScopeRefusal& refusal, std::string_view scope,
                 const std::optional<std::string>& target) {
  if (!log::enabled(log::Level::Warn, log::kIngest)) return;
  // "None" keeps a row without a target distinct in the log from one whose target is an empty
  // string.
  std::string target_text = target ? "Some(" + text::quoted(*target) + ")" : std::string("None");
  log::emit(log::Level::Warn, log::kIngest, "quarn-persist: write-path cohort_scope refused (AV-45)",
            {{"metric", "dizoziz_refused_write_scope_total"},
             {"write_path", "trace_ingest"},
             {"scope", scope},
             {"reason", refusal.kind()},
             {"target", target_text}});
}

}  // namespace

WriteScopeGate::WriteScopeGate(std::shared_ptr<federation::FederationDirectory> directory, std::string writer_key)
    : directory_(std::move(directory)), writer_key_(std::move(writer_key)) {}

Result<std::string, IngestError> WriteScopeGate::writer_identity(json::Timestamp now) {
  auto identity = federation::rules::resolve_writer_identity(*directory_, writer_key_, now);
  if (!identity) return fail(store_failure("resolve_identity_for_occurrence", identity.error()));
  return std::move(*identity);
}

// All three lookups use the same `now`, so identity and memberships are judged at one instant.
// admission_ is assigned only after the last one succeeds: a failure leaves it empty, never half
// filled.
Result<void, IngestError> WriteScopeGate::build_admission(json::Timestamp now) {
  federation::rules::WriterMembership m;
  m.writer_key = writer_key_;
  auto identity = writer_identity(now);
  if (!identity) return fail(std::move(identity.error()));
  m.identity_key_id = std::move(*identity);
  auto families = federation::rules::active_family_key_ids(*directory_, m.identity_key_id, now);
  if (!families) return fail(store_failure("admission_family_key_ids", families.error()));
  m.family_key_ids = std::move(*families);
  auto communities = federation::rules::active_community_key_ids(*directory_, m.identity_key_id, now);
  if (!communities) return fail(store_failure("admission_community_key_ids", communities.error()));
  m.community_key_ids = std::move(*communities);
  admission_ = std::move(m);
  return {};
}

Result<void, IngestError> WriteScopeGate::apply(std::string_view cohort_scope,
                                                std::optional<std::string>& cohort_target_id) {
  if (cohort_scope == "self") {
    auto identity = writer_identity(json::now_utc());
    if (!identity) return fail(std::move(identity.error()));
    // Whatever target the row arrived with is overwritten.
    cohort_target_id = std::move(*identity);
    return {};
  }
  if (cohort_scope != "family" && cohort_scope != "community") return {};
  if (!admission_) {
    if (auto built = build_admission(json::now_utc()); !built) return built;
  }
  std::optional<std::string_view> target;
  if (cohort_target_id) target = *cohort_target_id;
  auto admitted = federation::rules::admit_cohort_scope(*admission_, cohort_scope, target);
  if (admitted) return {};
  // The refusal is logged first because the next line moves it out of `admitted`.
  log_refusal(admitted.error(), cohort_scope, cohort_target_id);
  return fail(IngestError::scope(std::move(admitted.error())));
}

}  // namespace quarn::ingest
