/*
 * Decides from an already resolved membership whether a write may carry its cohort scope, and
 * turns a refusal into a log event and an error. check_write_scope_at calls the two in that order,
 * the second only after a refusal. Neither reads the directory.
 */
#include "federation/rules/scope.hpp"

namespace quarn::federation::rules {

Result<void, WriteScopeRefusal> admit_cohort_scope(const WriterMembership& membership, std::string_view cohort_scope,
                                                   std::optional<std::string_view> target) {
  // Both group sets are empty when check_write_scope_at gets here with one of these scopes, so the
  // answer must not depend on them.
  if (cohort_scope == "self" || cohort_scope == "species" || cohort_scope == "biosphere" ||
      cohort_scope == "federation" || cohort_scope == "affiliations")
    return {};
  if (cohort_scope == "family") {
    // A missing target is refused even when the writer has families.
    if (target && membership.family_key_ids.contains(std::string(*target))) return {};
    return fail(WriteScopeRefusal::no_family_membership());
  }
  if (cohort_scope == "community") {
    if (target && membership.community_key_ids.contains(std::string(*target))) return {};
    return fail(WriteScopeRefusal::no_community_membership());
  }
  return fail(WriteScopeRefusal::invalid_cohort_scope(std::string(cohort_scope)));
}

FederationError write_scope_refusal_error(WriteScopeRefusal refusal, std::string_view write_path,
                                          std::string_view cohort_scope, std::optional<std::string_view> target) {
  if (log::enabled(log::Level::Warn, kFederationLogTarget)) {
    std::string target_text = target ? "Some(" + text::quoted(*target) + ")" : std::string("None");
    log::emit(log::Level::Warn, kFederationLogTarget, "quarn-persist: write-path cohort_scope refused (AV-45)",
              {{"metric", "dizoziz_refused_write_scope_total"},
               {"write_path", write_path},
               {"scope", cohort_scope},
               {"reason", refusal.kind()},
               {"target", target_text}});
  }
  // The move comes last because the log event reads refusal.kind().
  return FederationError::write_scope_refused(std::move(refusal));
}

}  // namespace quarn::federation::rules
