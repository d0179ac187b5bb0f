// The caller's admission: the scope a caller key reads under, resolved through the directory. A
// composition of the directory's reads (federation::rules::writer_membership), run first by every
// scoped read of the engine.
#include "federation/directory/directory.hpp"
#include "federation/rules/scope.hpp"
#include "json/time.hpp"
#include "reads/store.hpp"

namespace quarn::reads {

Result<std::optional<CallerScope>, AdmissionFailure> resolve_caller_admission(
    federation::FederationDirectory& directory, std::optional<std::string_view> key) {
  if (!key) return std::optional<CallerScope>{};
  auto membership = federation::rules::writer_membership(directory, *key, json::now_utc());
  if (!membership) {
    return fail(AdmissionFailure{
        errors::caller_admission_failure_text(errors::CallerAdmissionError(std::move(membership.error())))});
  }
  return std::optional<CallerScope>(CallerScope{std::move(membership->identity_key_id),
                                                std::move(membership->family_key_ids),
                                                std::move(membership->community_key_ids)});
}

}  // namespace quarn::reads
