// The bodies of the directory's provided operations that the federation rules own (slots 7, 8,
// 11, 18, 45, 69, 70, 106, 107, 109). Each body hands the directory itself to the rule, so both
// backends run the same code.
#include "federation/directory/directory.hpp"
#include "federation/rules/attestation_lists.hpp"
#include "federation/rules/consent.hpp"
#include "federation/rules/occurrences.hpp"
#include "federation/rules/scope.hpp"
#include "federation/rules/witness.hpp"

namespace quarn::federation {

// slot 7
DirResult<std::vector<std::string>> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput> inputs) {
  // The vector was taken by value, so moving it hands the inputs on without a second copy;
  // `inputs` must not be read after this line.
  return rules::attestation_upsert_local_many(*this, std::move(inputs));
}
// slot 8
DirResult<std::vector<std::string>> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput> inputs) {
  // The `rules::` prefix is needed: inside the member, the bare name finds the member itself,
  // which takes no directory argument.
  return rules::attestation_insert_local_many(*this, std::move(inputs));
}
// slot 11
DirResult<std::vector<Attestation>> FederationDirectory::trusted_publisher_scores_for_content(
    std::string_view content_hash) {
  // `content_hash` is passed on as a view, so the caller's text must stay alive until the call
  // returns.
  return rules::trusted_publisher_scores_for_content(*this, content_hash);
}
// slot 18
DirResult<std::optional<EncryptionPubkeys>> FederationDirectory::identity_for_occurrence_at(
    std::string_view occurrence_key_id) {
  // The optional sits inside the result, which keeps "no keys to give" apart from a failure of the
  // lookup.
  return rules::identity_for_occurrence_at(*this, occurrence_key_id);
}
// slot 45
DirResult<std::vector<IdentityOccurrence>> FederationDirectory::list_identity_occurrences_active(
    std::string_view identity_key_id) {
  // This signature carries no instant, unlike slots 106 and 107, so a caller cannot ask about a
  // chosen time here.
  return rules::list_identity_occurrences_active(*this, identity_key_id);
}
// slot 69
DirResult<std::vector<Attestation>> FederationDirectory::delegations_to(std::string_view key_id) {
  return rules::delegations_to(*this, key_id);
}
// slot 70
DirResult<void> FederationDirectory::check_write_scope(std::string_view writer_key, std::string_view write_path,
                                                       std::string_view cohort_scope,
                                                       std::optional<std::string_view> target) {
  // An absent `target` reaches the rule as an empty optional, not as empty text. Writer, path and
  // scope are three views of the same type, so a swapped pair would still compile.
  return rules::check_write_scope(*this, writer_key, write_path, cohort_scope, target);
}
// slot 106
DirResult<WitnessEquivocationVerdict> FederationDirectory::detect_witness_equivocation(std::string_view peer_id,
                                                                                       Timestamp at) {
  // The instant is the caller's and is passed on unchanged; no clock is read in this body.
  return rules::detect_witness_equivocation(*this, peer_id, at);
}
// slot 107
DirResult<ConsentState> FederationDirectory::consent_state_for(std::string_view subject, std::string_view attester,
                                                               Timestamp at) {
  // Subject comes before attester. Both are views, so the compiler would not notice them
  // exchanged.
  return rules::consent_state_for(*this, subject, attester, at);
}
// slot 109
DirResult<ConsentSlaReport> FederationDirectory::sweep_consent_sla(Timestamp now, Duration promotion_window) {
  // Both the present time and the window come from the caller, so a sweep can be run for a chosen
  // instant.
  return rules::sweep_consent_sla(*this, now, promotion_window);
}

}  // namespace quarn::federation
