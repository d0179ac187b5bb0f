// The column descriptions of the federation tables (store/common/row_columns.hpp), each listed once
// in the order of its record's members, beside the records only these tables carry (rows.hpp). The
// dialect files give the order they read them in.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "federation/rows/rows.hpp"
#include "store/common/row_columns.hpp"

namespace quarn::federation::rows::tables {

using namespace store::rows;  // NOLINT: the codec names are this header's vocabulary

namespace detail {
using K = rec::KeyRecord;
using V = rec::Revocation;
using A = rec::Attestation;
using O = rec::Organization;
using M = rec::OrgMembership;
using P = rec::PartnerRecord;
using L = LocationProof;
using H = HardCaseEvent;
using B = rec::BlackholeRecord;
using T = TransportDestination;
using IO = rec::IdentityOccurrence;
using F = rec::Family;
using C = rec::Community;
}  // namespace detail

// The shared helpers scrub_signature_columns and row_hash_column take the record type and add
// their columns in place, so the record must have the members they name. Of the columns written
// out here, pubkey_ml_dsa_65_base64 and valid_until use optional codecs, so a key may lack either.
// identity_type stays the single text that was stored: the node rule in authority.cpp splits it at
// commas later, and a value such as "node,node" is judged there, not while the row is read.
inline constexpr auto kKeyRecord = describe(
    col<Text>("key_id", &detail::K::key_id), col<Text>("pubkey_ed25519_base64", &detail::K::pubkey_ed25519_base64),
    col<OptText>("pubkey_ml_dsa_65_base64", &detail::K::pubkey_ml_dsa_65_base64),
    col<Text>("algorithm", &detail::K::algorithm), col<Text>("identity_type", &detail::K::identity_type),
    col<Text>("identity_ref", &detail::K::identity_ref), col<Time>("valid_from", &detail::K::valid_from),
    col<OptTime>("valid_until", &detail::K::valid_until),
    col<Json>("registration_envelope", &detail::K::registration_envelope),
    col<Hex>("original_content_hash", &detail::K::original_content_hash), scrub_signature_columns<detail::K>(),
    row_hash_column<detail::K>(), col<LenientStringList>("roles", &detail::K::roles),
    col<LenientJson>("attestation_evidence", &detail::K::attestation_evidence));

// revoked_at and effective_at share a codec and a member type, so the compiler would not notice
// them exchanged. They are not interchangeable: key_revoked_at compares effective_at with the
// current time, and a revocation whose effective_at still lies ahead does not yet count. Places
// are counted from zero, so the six columns before the envelope take 0 to 5.
inline constexpr auto kRevocation = describe(
    col<Text>("revocation_id", &detail::V::revocation_id), col<Text>("revoked_key_id", &detail::V::revoked_key_id),
    col<Text>("revoking_key_id", &detail::V::revoking_key_id), col<OptText>("reason", &detail::V::reason),
    col<Time>("revoked_at", &detail::V::revoked_at), col<Time>("effective_at", &detail::V::effective_at),
    // 6: where the envelope stands in the select lists of the revocation reads.
    col<Json>("revocation_envelope", &detail::V::revocation_envelope).at(6),
    col<Hex>("original_content_hash", &detail::V::original_content_hash), scrub_signature_columns<detail::V>(),
    col<Text>("observed_region", &detail::V::observed_region), row_hash_column<detail::V>());

// A NULL expires_at leaves the member empty, which attestation_live takes as never expiring.
// withdraws_admission_rule is the stored form of the answer of admit_attestation_dimension: 1 to
// 4, or NULL where no rule applied. subject_key_ids has a refusal text of its own, and a list that
// cannot be decoded must not pass as an empty one: with no subjects, the withdrawal check skips
// rules 2 and 3 and so judges the issuer differently.
inline constexpr auto kAttestation = describe(
    col<Text>("attestation_id", &detail::A::attestation_id),
    col<Text>("attesting_key_id", &detail::A::attesting_key_id),
    col<Text>("attested_key_id", &detail::A::attested_key_id),
    col<Text>("attestation_type", &detail::A::attestation_type), col<OptF64>("weight", &detail::A::weight),
    col<Time>("asserted_at", &detail::A::asserted_at), col<OptTime>("expires_at", &detail::A::expires_at),
    // 7: where the envelope stands in every select list of the table.
    col<Json>("attestation_envelope", &detail::A::attestation_envelope).at(7),
    col<Hex>("original_content_hash", &detail::A::original_content_hash), scrub_signature_columns<detail::A>(),
    row_hash_column<detail::A>(),
    col<StringList>("subject_key_ids", &detail::A::subject_key_ids).refused_as("subject_key_ids decode: "),
    col<OptInt16>("withdraws_admission_rule", &detail::A::withdraws_admission_rule),
    col<Text>("cohort_scope", &detail::A::cohort_scope), col<Text>("tier", &detail::A::tier),
    col<OptTime>("promoted_at", &detail::A::promoted_at));

// Members are read by the records' own readers; a failure names the table's place of the column.
using FamilyMembers = JsonReadBy<&rec::family_members_from_json_text, &rec::family_members_from_value>;
using CommunityMembers = JsonReadBy<&rec::community_members_from_json_text, &rec::community_members_from_value>;

// The id and the name take places 0 and 1, so members is 2. A column put ahead of it in the select
// lists has to move that number too, or a failed read names the wrong place. The member reader
// belongs to this record: it fills a family's member type and cannot be exchanged for the
// community one.
inline constexpr auto kFamily = describe(
    col<Text>("family_key_id", &detail::F::family_key_id), col<Text>("family_name", &detail::F::family_name),
    col<FamilyMembers>("members", &detail::F::members).at(2).refused_as("members deserialize: "),
    col<Time>("founded_at", &detail::F::founded_at), col<Text>("consensus_protocol", &detail::F::consensus_protocol),
    col<Bool>("consensus_protocol_entrenched", &detail::F::consensus_protocol_entrenched),
    row_hash_column<detail::F>());

// Both JSON columns carry their place, counted from zero: founded_at and consensus_protocol take 3
// and 4 after members, which leaves 5 for policy_blob. The blob is optional, so a community
// without a policy is still a readable row, while members has no optional codec.
inline constexpr auto kCommunity = describe(
    col<Text>("community_key_id", &detail::C::community_key_id),
    col<Text>("community_name", &detail::C::community_name),
    col<CommunityMembers>("members", &detail::C::members).at(2).refused_as("members deserialize: "),
    col<Time>("founded_at", &detail::C::founded_at), col<Text>("consensus_protocol", &detail::C::consensus_protocol),
    col<OptJson>("policy_blob", &detail::C::policy_blob).at(5), row_hash_column<detail::C>());

// parent_org_id and partner_id are optional, so an organization can stand without either. status
// and withdrawn_at are separate columns, and neither is worked out from the other here.
// signed_envelope_columns adds the group of columns shared with kOrgMembership, so a change to
// that group reaches both tables.
inline constexpr auto kOrganization = describe(
    col<Text>("attestation_id", &detail::O::attestation_id), col<Text>("org_id", &detail::O::org_id),
    col<Text>("name", &detail::O::name), col<Text>("org_type", &detail::O::org_type),
    col<OptText>("parent_org_id", &detail::O::parent_org_id), col<OptText>("partner_id", &detail::O::partner_id),
    col<Text>("status", &detail::O::status), col<Time>("asserted_at", &detail::O::asserted_at),
    col<OptTime>("valid_until", &detail::O::valid_until), col<Text>("attesting_key_id", &detail::O::attesting_key_id),
    signed_envelope_columns<detail::O>(), col<OptTime>("withdrawn_at", &detail::O::withdrawn_at),
    row_hash_column<detail::O>());

// user_id, org_id, role and status are all plain text members, so a name paired with the wrong
// member would still compile and would fill the record wrongly. Keep each column name beside the
// member it belongs to.
inline constexpr auto kOrgMembership = describe(
    col<Text>("attestation_id", &detail::M::attestation_id), col<Text>("user_id", &detail::M::user_id),
    col<Text>("org_id", &detail::M::org_id), col<Text>("role", &detail::M::role),
    col<Text>("status", &detail::M::status), col<Time>("asserted_at", &detail::M::asserted_at),
    col<OptTime>("valid_until", &detail::M::valid_until), col<Text>("attesting_key_id", &detail::M::attesting_key_id),
    signed_envelope_columns<detail::M>(), col<OptTime>("withdrawn_at", &detail::M::withdrawn_at),
    row_hash_column<detail::M>());

// The stores write the unsigned integers from the record's members; other bits are read as they are.
inline constexpr auto kPartnerRecord = describe(
    col<Text>("attestation_id", &detail::P::attestation_id), col<Text>("license_id", &detail::P::license_id),
    col<Text>("partner_id", &detail::P::partner_id), col<Text>("org_id", &detail::P::org_id),
    col<Text>("license_type", &detail::P::license_type),
    col<Text>("max_autonomy_tier", &detail::P::max_autonomy_tier),
    col<Bool>("requires_supervisor", &detail::P::requires_supervisor),
    col<Int64>("deployment_limit", &detail::P::deployment_limit),
    col<Int64>("offline_grace_hours", &detail::P::offline_grace_hours), col<Text>("status", &detail::P::status),
    col<Int64>("revision", &detail::P::revision), col<Time>("issued_at", &detail::P::issued_at),
    col<Time>("expires_at", &detail::P::expires_at), col<Time>("asserted_at", &detail::P::asserted_at),
    col<Json>("signed_envelope", &detail::P::signed_envelope), col<OptTime>("withdrawn_at", &detail::P::withdrawn_at),
    row_hash_column<detail::P>());

// The three removal tables differ only in the names of their first three columns.
template <class R>
constexpr auto removal(std::string_view group, std::string R::*group_member, std::string_view member,
                       std::string R::*member_member, std::string_view time, Timestamp R::*time_member) {
  // The three columns passed in take places 0 to 2, effective_at is 3 and reason 4, which makes
  // witness_set 5. Only the first three vary, so each record type used here must have
  // effective_at, reason and witness_set under exactly those names, or the template does not
  // compile. The names arrive as views; the callers pass string literals, which last as long as
  // the program.
  return describe(col<Text>(group, group_member), col<Text>(member, member_member), col<Time>(time, time_member),
                  col<Time>("effective_at", &R::effective_at), col<OptText>("reason", &R::reason),
                  // 5: the place of witness_set in every removal table.
                  col<StringList>("witness_set", &R::witness_set).at(5).refused_as("witness_set deserialize: "),
                  row_hash_column<R>());
}

namespace detail {
using IR = rec::IdentityOccurrenceRevocation;
using FR = rec::FamilyMembershipRevocation;
using CR = rec::CommunityMembershipRevocation;
}  // namespace detail

// The first two member pointers have the same type, so removal cannot tell the group from the
// member if they are exchanged. This table calls its time revoked_at, where the two membership
// tables say removed_at.
inline constexpr auto kIdentityOccurrenceRevocation =
    removal("identity_key_id", &detail::IR::identity_key_id, "occurrence_key_id", &detail::IR::occurrence_key_id,
            "revoked_at", &detail::IR::revoked_at);
// The family is the group and the removed identity the member; each name must stay next to its own
// pointer, as both members are strings.
inline constexpr auto kFamilyMembershipRevocation =
    removal("family_key_id", &detail::FR::family_key_id, "removed_identity_key_id",
            &detail::FR::removed_identity_key_id, "removed_at", &detail::FR::removed_at);
// Same shape as the family table, yet a separate description, because the member pointers belong
// to another record type.
inline constexpr auto kCommunityMembershipRevocation =
    removal("community_key_id", &detail::CR::community_key_id, "removed_identity_key_id",
            &detail::CR::removed_identity_key_id, "removed_at", &detail::CR::removed_at);

// An occurrence row as stored: the record's columns and the two halves of its encryption key pair,
// which make the record's pair only when both are present (an empty text counts as present).
// The halves come first, so the decoders build this type.
struct OccurrenceColumns : rec::IdentityOccurrence {
  // Optional rather than plain text, so that a NULL half stays distinct from an empty one; the
  // pairing in occurrence_record depends on that difference.
  std::optional<std::string> x25519;
  std::optional<std::string> ml_kem_768;
};

// Pointers to members of the base record also work on OccurrenceColumns, which lets its own two
// columns and the inherited ones share one description. With an inherited column first, the
// decoders would build the base record, which has no place for the halves. No column fills
// encryption_pubkeys: a decoded row is complete only after occurrence_record.
inline constexpr auto kIdentityOccurrence = describe(
    col<OptText>("pubkey_x25519_base64", &OccurrenceColumns::x25519),
    col<OptText>("pubkey_ml_kem_768_base64", &OccurrenceColumns::ml_kem_768),
    col<Text>("identity_key_id", &detail::IO::identity_key_id),
    col<Text>("occurrence_key_id", &detail::IO::occurrence_key_id),
    col<Text>("device_class", &detail::IO::device_class),
    col<OptText>("hardware_attestation", &detail::IO::hardware_attestation),
    col<Time>("asserted_at", &detail::IO::asserted_at), col<OptTime>("valid_until", &detail::IO::valid_until),
    row_hash_column<detail::IO>());

// The record of a decoded occurrence row.
inline rec::IdentityOccurrence occurrence_record(OccurrenceColumns&& row) {
  // A row with just one half gives a record without a pair, not an error: this function has no way
  // to report a failure.
  auto keys = encryption_pubkeys_both_or_none(std::move(row.x25519), std::move(row.ml_kem_768));
  // The cast moves out only the base part; the two halves belong to the derived type and have
  // already been used.
  rec::IdentityOccurrence out = std::move(static_cast<rec::IdentityOccurrence&>(row));
  // Set after the move, which would otherwise leave the pair as the decoder left it, without the
  // keys just joined.
  out.encryption_pubkeys = std::move(keys);
  return out;
}

// attestation_evidence is raw optional bytes here, while the column of the same name in kKeyRecord
// is read as JSON; the two codecs are not interchangeable.
inline constexpr auto kLocationProof = describe(
    col<Text>("subject_key_id", &detail::L::subject_key_id), col<Text>("cell_id", &detail::L::cell_id),
    col<Int16>("cell_resolution", &detail::L::cell_resolution), col<Time>("asserted_at", &detail::L::asserted_at),
    col<OptTime>("valid_until", &detail::L::valid_until),
    col<OptBytes>("attestation_evidence", &detail::L::attestation_evidence),
    col<OptTime>("withdrawn_at", &detail::L::withdrawn_at), row_hash_column<detail::L>());

// Unlike the tables above, this one has no row hash column, so a decoded event carries none to
// compare. Both key ids are optional: an event need not name a target or a subject.
inline constexpr auto kHardCaseEvent = describe(
    col<Text>("event_id", &detail::H::event_id), col<Text>("kind", &detail::H::kind),
    col<OptText>("target_key_id", &detail::H::target_key_id),
    col<OptText>("subject_key_id", &detail::H::subject_key_id),
    // A detail that is not JSON still lists the event (as an empty object) on SQLite.
    col<JsonOrEmptyObject>("detail", &detail::H::detail), col<Time>("emitted_at", &detail::H::emitted_at));

// identity_hash is read as raw bytes, not through the Hex codec that original_content_hash uses
// elsewhere. until and reason may be absent, whereas added_at and hits use codecs that are not
// optional.
inline constexpr auto kBlackholeRecord = describe(
    col<Bytes>("identity_hash", &detail::B::identity_hash), col<OptTime>("until", &detail::B::until),
    col<OptText>("reason", &detail::B::reason), col<Time>("added_at", &detail::B::added_at),
    col<Int64>("hits", &detail::B::hits), row_hash_column<detail::B>());

// PostgreSQL reads these by position, in this order.
inline constexpr auto kTransportDestination = describe(
    col<Text>("occurrence_key_id", &detail::T::occurrence_key_id),
    col<Text>("transport_kind", &detail::T::transport_kind), col<Text>("destination", &detail::T::destination),
    col<Time>("asserted_at", &detail::T::asserted_at), col<OptTime>("last_seen_at", &detail::T::last_seen_at));

}  // namespace quarn::federation::rows::tables
