// The slot order of the directory: the table sibling modules read, and the virtual table order
// behind it. Both are part of the module's outward contract.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "directory_test_support.hpp"

namespace quarn::federation {
namespace {

// Pins the directory's slot order in two independent ways. One test walks kDirectorySlots beside
// the hand-written kExpected list and compares position, name and kind row by row. The other takes
// a pointer to each FederationDirectory operation and has vtable_index turn it into a virtual
// table position, which must equal a literal number. The two share no data, so a new or moved
// operation has to be entered in kExpected and in the numbered checks alike. Order matters because
// compiled callers reach a virtual function by its offset: after a shift, a caller built earlier
// would run a different function without any link error.
struct Expected {
  // Compared by content with the operation name in kDirectorySlots. The view points at a string
  // literal, which lives for the whole program, so the constexpr array owns nothing.
  std::string_view operation;
  // True stands for SlotKind::Provided. False only says "not Provided" in the row comparison; the
  // count of Required rows at the end of the table test closes that gap.
  bool provided;
};

// A row's position is its slot number, so there is no number to keep in step: put_public_key is
// slot 0 and sweep_consent_sla, the last of 110 rows, is slot 109. Inserting a row in the middle
// renumbers every row after it. Of the rows, 30 are marked true and 80 false, and the false count
// must agree with the literal checked in the table test.
constexpr Expected kExpected[] = {
    {"put_public_key", false},
    {"lookup_public_key", false},
    {"lookup_keys_for_identity", false},
    {"list_keys_by_identity_type", false},
    {"put_attestation", false},
    {"attestation_upsert_local", false},
    {"attestation_insert_local", false},
    {"attestation_upsert_local_many", true},
    {"attestation_insert_local_many", true},
    {"list_attestations_for", false},
    {"list_attestations_by", false},
    {"trusted_publisher_scores_for_content", true},
    {"attestations_binding_content", false},
    {"put_revocation", false},
    {"revocations_for", false},
    {"put_identity_occurrence", false},
    {"list_identity_occurrences_for", false},
    {"lookup_identity_for_occurrence", false},
    {"identity_for_occurrence_at", true},
    {"put_family", false},
    {"add_family_member", false},
    {"lookup_family", false},
    {"list_families_for_member", false},
    {"put_community", false},
    {"lookup_community", false},
    {"list_communities_for_member", false},
    {"put_identity_occurrence_revocation", false},
    {"put_family_membership_revocation", false},
    {"put_community_membership_revocation", false},
    {"list_identity_occurrence_revocations_for", false},
    {"list_family_membership_revocations_for", false},
    {"list_community_membership_revocations_for", false},
    {"put_location_proof", false},
    {"list_location_proofs_for", false},
    {"communities_containing", false},
    {"put_organization", false},
    {"put_org_membership", false},
    {"put_partner_record", false},
    {"list_organizations_for", false},
    {"list_org_memberships_for", false},
    {"list_partner_records_for", false},
    {"list_organizations_since", false},
    {"list_org_memberships_since", false},
    {"list_partner_records_since", false},
    {"list_signed_partner_records_since", false},
    {"list_identity_occurrences_active", true},
    {"list_families_for_member_active", true},
    {"list_communities_for_member_active", true},
    {"active_family_members", true},
    {"active_community_members", true},
    {"add_community_member", false},
    {"active_members", true},
    {"active_member_keys", true},
    {"lookup_group", true},
    {"groups_of", true},
    {"add_member", true},
    {"revoke_member", true},
    {"swap_member", true},
    {"supersede", false},
    {"list_group_versions", false},
    {"supersede_family", true},
    {"supersede_community", true},
    {"group_history", true},
    {"group_at", true},
    {"verify_membership_quorum", true},
    {"membership_change_basis", true},
    {"build_membership_change_envelope", true},
    {"supersede_family_with_quorum", true},
    {"supersede_community_with_quorum", true},
    {"delegations_to", true},
    {"check_write_scope", true},
    {"attach_key_pqc_signature", false},
    {"attach_attestation_pqc_signature", false},
    {"attach_revocation_pqc_signature", false},
    {"get_attestation", false},
    {"promote_attestation", false},
    {"list_hybrid_pending_keys", false},
    {"list_hybrid_pending_attestations", false},
    {"list_hybrid_pending_revocations", false},
    {"grant_trust", false},
    {"revoke_trust", false},
    {"lookup_trust", false},
    {"list_trusted_keys", false},
    {"put_goal", false},
    {"get_goal", false},
    {"list_goals", false},
    {"retire_goal", false},
    {"add_peer_record", false},
    {"remove_peer_record", false},
    {"update_peer_alias", false},
    {"update_peer_trust", false},
    {"update_peer_notes", false},
    {"update_peer_policy", false},
    {"peer_metadata_for", false},
    {"try_acquire_shared_instance", false},
    {"heartbeat_shared_instance", false},
    {"lookup_shared_instance_lease", false},
    {"release_shared_instance_lease", false},
    {"put_transport_destination", false},
    {"list_transport_destinations_for", false},
    {"remove_transport_destination", false},
    {"record_hard_case", false},
    {"list_hard_case_events", false},
    {"put_wholeness_witness", false},
    {"list_wholeness_witnesses_for_peer", false},
    {"last_witness_epoch_for_peer", false},
    {"detect_witness_equivocation", true},
    {"consent_state_for", true},
    {"list_consent_revocations", false},
    {"sweep_consent_sla", true},
};

// The virtual-table index behind a pointer to a virtual member function (Itanium C++ ABI: the
// pointer holds 1 + the byte offset of the entry).
template <class F>
std::ptrdiff_t vtable_index(F f) {
  // Mirrors the two words of an Itanium member function pointer so that they can be read as
  // integers. The field order matters, as ptr must overlay the first word.
  struct {
    // For a virtual function this holds 1 plus the byte offset of its table entry; for a
    // non-virtual one it holds the function's address.
    std::uintptr_t ptr;
    // The adjustment applied to the object pointer. It is here to give rep the full size of the
    // pointer and is not read afterwards.
    std::ptrdiff_t adj;
  } rep;
  // Stops the build on an ABI whose member pointers have another size, where the copy below would
  // read past f or leave part of rep unset.
  static_assert(sizeof(F) == sizeof(rep));
  // The language has no cast from a member function pointer to an integer, so the bytes are copied
  // instead.
  std::memcpy(&rep, &f, sizeof(rep));
  // Table entries are pointer-aligned, so their offsets are even and adding 1 makes ptr odd. This
  // has to be EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
  // compile in a function that returns ptrdiff_t.
  EXPECT_EQ(rep.ptr & 1u, 1u) << "not a virtual function";
  // Takes the 1 off and divides by the entry size. With 8-byte pointers the operation in slot 4
  // has ptr 33, and (33 - 1) / 8 gives 4.
  return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void*));
}

// Checks the published table alone, without touching the class. Row checks are non-fatal, so two
// swapped neighbours are both reported in one run, each with its slot number.
TEST(DirectorySlots, TableListsTheOperationsInSlotOrder) {
  // Fatal on purpose: the loop is bounded by kDirectorySlots but also indexes kExpected, so a
  // longer table would read past the end of the list.
  ASSERT_EQ(kDirectorySlots.size(), std::size(kExpected));
  // Counts rows that are Required by name of the kind, not merely those that fail to be Provided.
  std::size_t required = 0;
  for (std::size_t i = 0; i < kDirectorySlots.size(); ++i) {
    // The slot number stored in the row must equal its index, so readers may use either one to
    // reach an operation.
    EXPECT_EQ(kDirectorySlots[i].slot, i);
    EXPECT_EQ(kDirectorySlots[i].operation, kExpected[i].operation) << "slot " << i;
    // Compares two booleans, so a change of kind in either direction fails: a Required row
    // expected as provided, or a Provided row expected as not.
    EXPECT_EQ(kDirectorySlots[i].kind == SlotKind::Provided, kExpected[i].provided) << "slot " << i;
    if (kDirectorySlots[i].kind == SlotKind::Required) ++required;
  }
  // The 110 rows less the 30 provided ones. A row with a kind that is neither Required nor
  // Provided would pass the boolean comparison when false is expected, but would leave this count
  // short. Change the literal whenever a required operation is added or an operation changes kind.
  EXPECT_EQ(required, 80u);
}

// Checks the class itself. Taking each address also needs the operation to be accessible and not
// overloaded, because the template could not deduce F from an overloaded name; a rename, or a
// second overload, therefore breaks the build here rather than the run.
TEST(DirectorySlots, VirtualTableFollowsTheSlotOrder) {
  // Index 0 also shows that no other virtual function comes first. A virtual destructor declared
  // ahead of it would take two entries under this ABI and move every index below up by two.
  EXPECT_EQ(vtable_index(&FederationDirectory::put_public_key), 0);
  EXPECT_EQ(vtable_index(&FederationDirectory::lookup_public_key), 1);
  EXPECT_EQ(vtable_index(&FederationDirectory::lookup_keys_for_identity), 2);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_keys_by_identity_type), 3);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_attestation), 4);
  EXPECT_EQ(vtable_index(&FederationDirectory::attestation_upsert_local), 5);
  EXPECT_EQ(vtable_index(&FederationDirectory::attestation_insert_local), 6);
  // The first of the provided operations. They occupy entries among the required ones rather than
  // in a block of their own, so the numbering runs on through both kinds.
  EXPECT_EQ(vtable_index(&FederationDirectory::attestation_upsert_local_many), 7);
  EXPECT_EQ(vtable_index(&FederationDirectory::attestation_insert_local_many), 8);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_attestations_for), 9);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_attestations_by), 10);
  // A single provided entry between required neighbours. Changing an operation from required to
  // provided must leave it in place, since only its kind may change and not its index.
  EXPECT_EQ(vtable_index(&FederationDirectory::trusted_publisher_scores_for_content), 11);
  EXPECT_EQ(vtable_index(&FederationDirectory::attestations_binding_content), 12);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_revocation), 13);
  EXPECT_EQ(vtable_index(&FederationDirectory::revocations_for), 14);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_identity_occurrence), 15);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_identity_occurrences_for), 16);
  EXPECT_EQ(vtable_index(&FederationDirectory::lookup_identity_for_occurrence), 17);
  EXPECT_EQ(vtable_index(&FederationDirectory::identity_for_occurrence_at), 18);
  // From here to slot 44 every operation is a required one, 26 in a row, which ends where the
  // active-only listings begin at 45.
  EXPECT_EQ(vtable_index(&FederationDirectory::put_family), 19);
  EXPECT_EQ(vtable_index(&FederationDirectory::add_family_member), 20);
  EXPECT_EQ(vtable_index(&FederationDirectory::lookup_family), 21);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_families_for_member), 22);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_community), 23);
  EXPECT_EQ(vtable_index(&FederationDirectory::lookup_community), 24);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_communities_for_member), 25);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_identity_occurrence_revocation), 26);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_family_membership_revocation), 27);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_community_membership_revocation), 28);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_identity_occurrence_revocations_for), 29);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_family_membership_revocations_for), 30);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_community_membership_revocations_for), 31);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_location_proof), 32);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_location_proofs_for), 33);
  EXPECT_EQ(vtable_index(&FederationDirectory::communities_containing), 34);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_organization), 35);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_org_membership), 36);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_partner_record), 37);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_organizations_for), 38);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_org_memberships_for), 39);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_partner_records_for), 40);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_organizations_since), 41);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_org_memberships_since), 42);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_partner_records_since), 43);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_signed_partner_records_since), 44);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_identity_occurrences_active), 45);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_families_for_member_active), 46);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_communities_for_member_active), 47);
  EXPECT_EQ(vtable_index(&FederationDirectory::active_family_members), 48);
  EXPECT_EQ(vtable_index(&FederationDirectory::active_community_members), 49);
  // A required operation in the midst of provided ones, far from add_family_member at 20. Its
  // place is part of the order: moving it up beside lookup_community, to index 25, would push the
  // entries now at 25 to 49 up by one.
  EXPECT_EQ(vtable_index(&FederationDirectory::add_community_member), 50);
  EXPECT_EQ(vtable_index(&FederationDirectory::active_members), 51);
  EXPECT_EQ(vtable_index(&FederationDirectory::active_member_keys), 52);
  EXPECT_EQ(vtable_index(&FederationDirectory::lookup_group), 53);
  EXPECT_EQ(vtable_index(&FederationDirectory::groups_of), 54);
  EXPECT_EQ(vtable_index(&FederationDirectory::add_member), 55);
  EXPECT_EQ(vtable_index(&FederationDirectory::revoke_member), 56);
  EXPECT_EQ(vtable_index(&FederationDirectory::swap_member), 57);
  // This and the next entry are required and split two runs of provided operations, 51 to 57 and
  // 60 to 70.
  EXPECT_EQ(vtable_index(&FederationDirectory::supersede), 58);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_group_versions), 59);
  EXPECT_EQ(vtable_index(&FederationDirectory::supersede_family), 60);
  EXPECT_EQ(vtable_index(&FederationDirectory::supersede_community), 61);
  EXPECT_EQ(vtable_index(&FederationDirectory::group_history), 62);
  EXPECT_EQ(vtable_index(&FederationDirectory::group_at), 63);
  EXPECT_EQ(vtable_index(&FederationDirectory::verify_membership_quorum), 64);
  EXPECT_EQ(vtable_index(&FederationDirectory::membership_change_basis), 65);
  EXPECT_EQ(vtable_index(&FederationDirectory::build_membership_change_envelope), 66);
  EXPECT_EQ(vtable_index(&FederationDirectory::supersede_family_with_quorum), 67);
  EXPECT_EQ(vtable_index(&FederationDirectory::supersede_community_with_quorum), 68);
  EXPECT_EQ(vtable_index(&FederationDirectory::delegations_to), 69);
  EXPECT_EQ(vtable_index(&FederationDirectory::check_write_scope), 70);
  // Starts the longest run of required operations, 35 entries from 71 to 105. One virtual function
  // inserted here would break every check from this line to the end.
  EXPECT_EQ(vtable_index(&FederationDirectory::attach_key_pqc_signature), 71);
  EXPECT_EQ(vtable_index(&FederationDirectory::attach_attestation_pqc_signature), 72);
  EXPECT_EQ(vtable_index(&FederationDirectory::attach_revocation_pqc_signature), 73);
  EXPECT_EQ(vtable_index(&FederationDirectory::get_attestation), 74);
  EXPECT_EQ(vtable_index(&FederationDirectory::promote_attestation), 75);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_hybrid_pending_keys), 76);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_hybrid_pending_attestations), 77);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_hybrid_pending_revocations), 78);
  EXPECT_EQ(vtable_index(&FederationDirectory::grant_trust), 79);
  EXPECT_EQ(vtable_index(&FederationDirectory::revoke_trust), 80);
  EXPECT_EQ(vtable_index(&FederationDirectory::lookup_trust), 81);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_trusted_keys), 82);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_goal), 83);
  EXPECT_EQ(vtable_index(&FederationDirectory::get_goal), 84);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_goals), 85);
  EXPECT_EQ(vtable_index(&FederationDirectory::retire_goal), 86);
  EXPECT_EQ(vtable_index(&FederationDirectory::add_peer_record), 87);
  EXPECT_EQ(vtable_index(&FederationDirectory::remove_peer_record), 88);
  EXPECT_EQ(vtable_index(&FederationDirectory::update_peer_alias), 89);
  EXPECT_EQ(vtable_index(&FederationDirectory::update_peer_trust), 90);
  EXPECT_EQ(vtable_index(&FederationDirectory::update_peer_notes), 91);
  EXPECT_EQ(vtable_index(&FederationDirectory::update_peer_policy), 92);
  EXPECT_EQ(vtable_index(&FederationDirectory::peer_metadata_for), 93);
  EXPECT_EQ(vtable_index(&FederationDirectory::try_acquire_shared_instance), 94);
  EXPECT_EQ(vtable_index(&FederationDirectory::heartbeat_shared_instance), 95);
  EXPECT_EQ(vtable_index(&FederationDirectory::lookup_shared_instance_lease), 96);
  EXPECT_EQ(vtable_index(&FederationDirectory::release_shared_instance_lease), 97);
  EXPECT_EQ(vtable_index(&FederationDirectory::put_transport_destination), 98);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_transport_destinations_for), 99);
  EXPECT_EQ(vtable_index(&FederationDirectory::remove_transport_destination), 100);
  EXPECT_EQ(vtable_index(&FederationDirectory::record_hard_case), 101);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_hard_case_events), 102);
  // The witness tests refer to this operation by its slot number, so a shift here also makes their
  // description wrong.
  EXPECT_EQ(vtable_index(&FederationDirectory::put_wholeness_witness), 103);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_wholeness_witnesses_for_peer), 104);
  EXPECT_EQ(vtable_index(&FederationDirectory::last_witness_epoch_for_peer), 105);
  // The last four entries alternate in kind: this one and the next are provided, 108 is required
  // and 109 is provided again.
  EXPECT_EQ(vtable_index(&FederationDirectory::detect_witness_equivocation), 106);
  EXPECT_EQ(vtable_index(&FederationDirectory::consent_state_for), 107);
  EXPECT_EQ(vtable_index(&FederationDirectory::list_consent_revocations), 108);
  // The highest index, one less than the 110 rows of kExpected. With 8-byte pointers its offset is
  // 872, so the member pointer holds 873. A new operation goes after this one if the existing
  // indices are to stay as they are.
  EXPECT_EQ(vtable_index(&FederationDirectory::sweep_consent_sla), 109);
}

}  // namespace
}  // namespace quarn::federation
