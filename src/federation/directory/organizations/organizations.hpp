// Organizations, organization memberships and partner records: the wrappers the host sends, the
// list texts peers receive, and the admission rules that do not touch storage.
//
// Readers take the host's whole JSON text and answer the record or the reader's message with its
// position ("missing field `org_id` at line 1 column 40"). Times inside these records are read
// leniently (one- or two-digit fields, a signed year of any length, blanks around separators) and
// cut to whole microseconds as they enter, so a row hash and the stored value agree on both
// backends. An instant outside the years 0000-9999 is refused with "input is out of range": the
// SQLite rows keep times as text whose bytewise order is time order only inside those years.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::federation::organizations {

// ---- times ---------------------------------------------------------------------------------------

// The lenient date-time reader of these records. Its failures are the date reader's six texts:
// "input contains invalid characters", "premature end of input", "trailing input", "input is out of
// range", "no possible date and time matching input", "input is not enough for unique date and time".
Result<Timestamp, std::string> parse_lenient_time(std::string_view text);

// The since bound of the paged listings: None or "" is absent; any other text is strict RFC 3339
// (four-digit year, two-digit fields, an offset with a colon). The error is the reason alone
// ("premature end of input", ...); the caller words it "since_rfc3339 parse: {}". The instant is
// floored to the microsecond, as every stored time is.
Result<std::optional<Timestamp>, std::string> parse_since(std::optional<std::string_view> text);

// ---- readers of the host's JSON ------------------------------------------------------------------

Result<SignedOrganization, json::Error> signed_organization_from_json(std::string_view text);
Result<SignedOrgMembership, json::Error> signed_org_membership_from_json(std::string_view text);
Result<SignedPartnerRecord, json::Error> signed_partner_record_from_json(std::string_view text);
// A key directory or steward roster: one array of ThresholdMember.
Result<std::vector<ThresholdMember>, json::Error> read_threshold_members(std::string_view text);
// The root stewards: one array of key-id strings (empty allowed).
Result<std::vector<std::string>, json::Error> read_root_stewards(std::string_view text);

// ---- list writers --------------------------------------------------------------------------------

std::string organizations_to_json(std::span<const Organization> records);
std::string org_memberships_to_json(std::span<const OrgMembership> records);
std::string partner_records_to_json(std::span<const PartnerRecord> records);
std::string signed_partner_records_to_json(std::span<const SignedPartnerRecord> records);

// ---- admission rules -----------------------------------------------------------------------------

// Text that storage cannot hold: U+0000 in any string of the record (its envelope included), of the
// key directory or of the root stewards is refused with federation_invalid_argument.
DirResult<void> refuse_nul_in(const Organization& record);
DirResult<void> refuse_nul_in(const OrgMembership& record);
DirResult<void> refuse_nul_in(const SignedPartnerRecord& record);
DirResult<void> refuse_nul_in(std::span<const ThresholdMember> members, std::string_view argument);
DirResult<void> refuse_nul_in(std::span<const std::string> key_ids, std::string_view argument);

// Ids the tables index as they are (every record's attestation_id; an organization's and a
// membership's org_id, a membership's user_id, a partner record's license_id) hold at most the one
// limit of key texts (store/common/key_text.hpp): a longer one is refused with
// federation_invalid_argument "<member> is longer than 512 bytes (got N)".
DirResult<void> refuse_long_keys_in(const Organization& record);
DirResult<void> refuse_long_keys_in(const OrgMembership& record);
DirResult<void> refuse_long_keys_in(const SignedPartnerRecord& record);

// Only the envelope is signed. Every typed field that the envelope also carries as a top-level
// member of the same name must hold the same value (times compared as instants cut to the
// microsecond; an absent optional field matches only null), else federation_signature_invalid:
// nobody can resubmit a signed envelope under other typed values.
DirResult<void> check_fields_match_envelope(const Organization& record);
DirResult<void> check_fields_match_envelope(const OrgMembership& record);
DirResult<void> check_fields_match_envelope(const PartnerRecord& record);

// The record is signed by the key it names: the first key-directory entry of that id verifies the
// Ed25519 half over the envelope's JCS bytes, and a present ML-DSA-65 half over those bytes followed
// by the Ed25519 signature. Failure: federation_signature_invalid.
DirResult<void> verify_record_signature(const json::Value& envelope, std::string_view attesting_key_id,
                                        std::string_view ed25519_signature_base64,
                                        const std::optional<std::string>& mldsa65_signature_base64,
                                        std::span<const ThresholdMember> key_directory);

// Whether `actor` may write records of `org_id`: a root steward, or the holder of an org_admin grant
// in force whose signed chain reaches a root steward. Refusal: federation_operational_authority with
// "actor {} lacks OrgAdmin in org {} (reason: {})".
//
// A membership's being in force is read from signed facts only: its envelope's `status`,
// `valid_until` and `withdrawn_at` at `now`; it is replaced by a later membership (envelope
// `asserted_at`, then `attestation_id`) about the same envelope `user_id` and `org_id`; rows whose
// envelopes have equal JCS bytes count as one grant, so a replayed grant restores nothing.
DirResult<void> org_role_authority_check(std::string_view actor, std::string_view org_id,
                                         std::span<const OrgMembership> memberships, Timestamp now,
                                         std::span<const ThresholdMember> key_directory,
                                         std::span<const std::string> root_stewards);

// The partner record's revision must exceed every stored revision of its licence.
DirResult<void> check_revision_rises(const PartnerRecord& record, std::span<const std::uint64_t> stored_revisions);


}  // namespace quarn::federation::organizations
