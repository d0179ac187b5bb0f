// Every directory slot that key lookup and identity occurrences own has a body on both backends:
// none answers "not implemented", whatever it is asked.
#include <gtest/gtest.h>

#include "../directory/directory_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::DirectoryTest;

// Calls key, attestation, identity occurrence and location proof operations through the directory
// interface and hands each result to one check that looks only at the error text. Success and
// ordinary refusals both pass, so the test registers no keys of its own and asserts nothing about
// returned data. The single parameterized test is instantiated for both backends at the end.
class SubsystemSlots : public DirectoryTest {};

// A template because the operations return different result types; R needs only has_value() and an
// error with display(). The check is non-fatal, so one pending slot does not hide the ones after
// it.
template <class R>
void expect_body(const R& r, std::string_view operation) {
  if (!r.has_value()) {
    EXPECT_EQ(r.error().display().find("not implemented"), std::string::npos) << operation << ": " << r.error().display();
  }
}

TEST_P(SubsystemSlots, NoSlotOfTheSubsystemIsPending) {
  // Only a few fields are set and the rest keep their defaults. A put may therefore be refused for
  // its content, which expect_body accepts.
  IdentityOccurrence occurrence;
  occurrence.identity_key_id = "id";
  occurrence.occurrence_key_id = "occ";
  occurrence.device_class = "laptop";
  IdentityOccurrenceRevocation revocation;
  revocation.identity_key_id = "id";
  revocation.occurrence_key_id = "occ";
  LocationProof proof;
  proof.subject_key_id = "subject";
  proof.cell_id = "8001fffffffffff";
  expect_body(dir().lookup_public_key("k"), "lookup_public_key");                                   // 1
  expect_body(dir().lookup_keys_for_identity("ref"), "lookup_keys_for_identity");                   // 2
  expect_body(dir().list_keys_by_identity_type("agent"), "list_keys_by_identity_type");             // 3
  expect_body(dir().list_attestations_for("k"), "list_attestations_for");                           // 9
  expect_body(dir().list_attestations_by("k"), "list_attestations_by");                             // 10
  expect_body(dir().put_identity_occurrence(occurrence), "put_identity_occurrence");                // 15
  expect_body(dir().list_identity_occurrences_for("id"), "list_identity_occurrences_for");          // 16
  expect_body(dir().lookup_identity_for_occurrence("occ"), "lookup_identity_for_occurrence");       // 17
  expect_body(dir().put_identity_occurrence_revocation(revocation), "put_identity_occurrence_revocation");  // 26
  expect_body(dir().list_identity_occurrence_revocations_for("id"), "list_identity_occurrence_revocations_for");  // 29
  expect_body(dir().put_location_proof(proof), "put_location_proof");                               // 32
  expect_body(dir().list_location_proofs_for("subject"), "list_location_proofs_for");               // 33
}

// A TEST_P body runs only for the parameters its suite is instantiated with.
QUARN_BOTH_BACKENDS(SubsystemSlots);

}  // namespace
}  // namespace quarn::federation
