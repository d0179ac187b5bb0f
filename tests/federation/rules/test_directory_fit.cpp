// The rule bodies are templates over the directory; instantiating each one with the directory
// interface itself proves they fit its operations as declared (the calls are virtual, so nothing
// here needs the backends at link time).
#include <gtest/gtest.h>

#include "federation/directory/directory.hpp"
#include "federation/rules/attestation_lists.hpp"
#include "federation/rules/consent.hpp"
#include "federation/rules/occurrences.hpp"
#include "federation/rules/scope.hpp"
#include "federation/rules/tier_ingest.hpp"
#include "federation/rules/witness.hpp"

namespace quarn::federation::rules {

using Dir = FederationDirectory;
// Compiles rule templates against FederationDirectory, so a call in a rule body that the interface
// does not support breaks the build. An explicit instantiation compiles the full body even though
// nothing calls it, which merely including the header would not do. Each line must match the
// template's declared signature, so changing a rule's parameters or result means changing its line
// here too.
template Result<std::vector<std::string>, FederationError> attestation_upsert_local_many<Dir>(
    Dir&, std::vector<LocalAttestationInput>);
template Result<std::vector<std::string>, FederationError> attestation_insert_local_many<Dir>(
    Dir&, std::vector<LocalAttestationInput>);
template Result<std::vector<Attestation>, FederationError> trusted_publisher_scores_for_content<Dir>(
    Dir&, std::string_view);
template Result<std::optional<EncryptionPubkeys>, FederationError> identity_for_occurrence_at<Dir>(Dir&,
                                                                                                  std::string_view);
template Result<std::vector<IdentityOccurrence>, FederationError> list_identity_occurrences_active<Dir>(
    Dir&, std::string_view);
template Result<std::vector<Attestation>, FederationError> delegations_to<Dir>(Dir&, std::string_view);
// The last argument must be spelled as the optional itself, since no conversions apply when an
// instantiation is matched to its template.
template Result<void, FederationError> check_write_scope<Dir>(Dir&, std::string_view, std::string_view,
                                                              std::string_view, std::optional<std::string_view>);
template Result<WitnessEquivocationVerdict, FederationError> detect_witness_equivocation<Dir>(Dir&, std::string_view,
                                                                                             Timestamp);
template Result<ConsentState, FederationError> consent_state_for<Dir>(Dir&, std::string_view, std::string_view,
                                                                      Timestamp);
template Result<ConsentSlaReport, FederationError> sweep_consent_sla<Dir>(Dir&, Timestamp, Duration);
// The result has three outcomes: an error, success with a number, and success without one.
template Result<std::optional<std::uint8_t>, FederationError> admit_attestation_dimension<Dir>(Dir&,
                                                                                              const Attestation&);
template Result<void, FederationError> check_node_agency<Dir>(Dir&, const Attestation&);
// Behaviour of this rule is tested over FakeDirectory in test_axis_schema.cpp; this line ties the
// same body to the real interface, which the fake alone cannot show.
template Result<std::optional<std::uint8_t>, FederationError> admit_federation_attestation<Dir>(
    Dir&, const Attestation&, const TierIngestSteps&);

// The proof happens at compile time, so the body has nothing left to check.
TEST(DirectoryFit, RuleBodiesInstantiateOverTheInterface) { SUCCEED(); }

}  // namespace quarn::federation::rules
