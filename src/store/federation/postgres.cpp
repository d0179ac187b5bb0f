// PostgreSQL bodies of the federation row decoders, in the order of the SQLite bodies. Columns are
// read through the typed getters; the first failing read ends the decode with its
// "decode column {}: {}".
#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/federation/internal.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/federation/rows.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "util/fmt.hpp"

namespace quarn::store::fed {
namespace {

// Turns one PostgreSQL row into one federation record: a column is first held as a checked result,
// then moved or copied into the record. FED_TRY carries that path. It declares `var` in the
// current scope and returns the error from the enclosing function, so the value is `*var`, and a
// nullable column's value is `**var` once `*var` is known to be set. It expands to several
// statements, so it needs a braced block and a name not yet used in that scope. Columns holding
// JSON lists or coded words get a second step, which fails with a message of its own.
#define FED_TRY(var, expr)  \
  auto var = (expr);        \
  if (!var) return fail(std::move(var.error()))

// Reduces the JSON error to its message text, so that the caller can put the name of its own
// column in front. A value that does not decode as a list of strings fails as a whole; no partial
// list comes back.
Result<std::vector<std::string>, std::string> string_list(const json::Value& v) {
  auto r = json::decode_value<std::vector<std::string>>(v);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

// Shared body of the three revocation decoders at the end of the identity, family and community
// group. They differ only in the record type and in the names of the group, member and time
// columns; the other four column names are fixed here, so a table decoded through this template
// must use them.
template <class R>
Result<R, FederationError> removal_row(const PgRow& row, std::string_view group_column,
                                       std::string_view member_column, std::string_view time_column) {
  // Read before the plain columns, so when several columns of a row are bad, the error names the
  // witness set.
  FED_TRY(witness_set, pg_witness_set_column(row));
  FED_TRY(group, pg_fed_col_string(row, group_column));
  FED_TRY(member, pg_fed_col_string(row, member_column));
  FED_TRY(removed, pg_fed_col_datetime(row, time_column));
  FED_TRY(effective, pg_fed_col_datetime(row, "effective_at"));
  FED_TRY(reason, pg_fed_col_opt_string(row, "reason"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  // Filled by position: `R` must declare group, member, removal time, effective time, reason,
  // witness set and hash in this order. Group and member are both strings, so exchanging them
  // would still compile and would silently swap the two identities.
  return R{std::move(*group), std::move(*member), *removed, *effective, std::move(*reason),
           std::move(*witness_set), std::move(*hash)};
}

}  // namespace

// Two different failures can come out of here. A column that cannot be read as JSON keeps the
// getter's error, while readable JSON of another shape, such as an object in place of a list of
// strings, gets the "witness_set deserialize" wording.
Result<std::vector<std::string>, FederationError> pg_witness_set_column(const PgRow& row) {
  FED_TRY(value, pg_fed_col_json(row, "witness_set"));
  auto list = string_list(*value);
  if (!list) return fail(FederationError::backend("witness_set deserialize: " + list.error()));
  return std::move(*list);
}

// Mixes strict and lenient reads: `roles` and `attestation_evidence` can never fail the row, while
// the columns read through FED_TRY can. The required reads are finished before their values are
// moved into the record, and their order decides which error is reported when several columns are
// bad.
Result<rec::KeyRecord, FederationError> pg_row_to_key_record(const PgRow& row) {
  rec::KeyRecord r;
  // The column holds raw bytes but the record holds text, so the value is kept here and turned
  // into hexadecimal when the record is filled.
  FED_TRY(content_hash, pg_fed_col_bytes(row, "original_content_hash"));
  // Read leniently, as on SQLite: what cannot be read takes the default.
  if (auto roles = pg_fed_col_opt_string_list(row, "roles"); roles && *roles) r.roles = std::move(**roles);
  // The two tests must stay in this order: the first asks whether the read succeeded, the second
  // whether the column held a value. Only then may the double dereference reach the JSON.
  if (auto evidence = pg_fed_col_opt_json(row, "attestation_evidence"); evidence && *evidence) {
    r.attestation_evidence = std::move(**evidence);
  }
  FED_TRY(key_id, pg_fed_col_string(row, "key_id"));
  FED_TRY(ed25519, pg_fed_col_string(row, "pubkey_ed25519_base64"));
  // The ML-DSA key, the PQC signature and `pqc_completed_at` are read as optional, so a row that
  // has only its classical half still decodes. The Ed25519 key and the classical signature are
  // required.
  FED_TRY(ml_dsa, pg_fed_col_opt_string(row, "pubkey_ml_dsa_65_base64"));
  FED_TRY(algorithm, pg_fed_col_string(row, "algorithm"));
  FED_TRY(identity_type, pg_fed_col_string(row, "identity_type"));
  FED_TRY(identity_ref, pg_fed_col_string(row, "identity_ref"));
  FED_TRY(from, pg_fed_col_datetime(row, "valid_from"));
  FED_TRY(until, pg_fed_col_opt_datetime(row, "valid_until"));
  FED_TRY(envelope, pg_fed_col_json(row, "registration_envelope"));
  FED_TRY(sig_classical, pg_fed_col_string(row, "scrub_signature_classical"));
  FED_TRY(sig_pqc, pg_fed_col_opt_string(row, "scrub_signature_pqc"));
  FED_TRY(scrub_key_id, pg_fed_col_string(row, "scrub_key_id"));
  FED_TRY(scrubbed, pg_fed_col_datetime(row, "scrub_timestamp"));
  FED_TRY(completed, pg_fed_col_opt_datetime(row, "pqc_completed_at"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  r.key_id = std::move(*key_id);
  r.pubkey_ed25519_base64 = std::move(*ed25519);
  r.pubkey_ml_dsa_65_base64 = std::move(*ml_dsa);
  r.algorithm = std::move(*algorithm);
  r.identity_type = std::move(*identity_type);
  r.identity_ref = std::move(*identity_ref);
  r.valid_from = *from;
  // Copies the optional itself, not its content, so a NULL `valid_until` arrives in the record as
  // an absent value and needs no test here.
  r.valid_until = *until;
  r.registration_envelope = std::move(*envelope);
  r.original_content_hash = hex_lower(*content_hash);
  r.scrub_signature_classical = std::move(*sig_classical);
  r.scrub_signature_pqc = std::move(*sig_pqc);
  r.scrub_key_id = std::move(*scrub_key_id);
  r.scrub_timestamp = *scrubbed;
  r.pqc_completed_at = *completed;
  r.dizoziz_row_hash = std::move(*hash);
  return r;
}

// Follows the same pattern as the key record, but without lenient columns: a failing read of
// `reason` or of another optional column ends the decode, and only NULL counts as absent.
Result<rec::Revocation, FederationError> pg_row_to_revocation(const PgRow& row) {
  rec::Revocation r;
  FED_TRY(content_hash, pg_fed_col_bytes(row, "original_content_hash"));
  FED_TRY(id, pg_fed_col_string(row, "revocation_id"));
  FED_TRY(revoked_key, pg_fed_col_string(row, "revoked_key_id"));
  FED_TRY(revoking_key, pg_fed_col_string(row, "revoking_key_id"));
  FED_TRY(reason, pg_fed_col_opt_string(row, "reason"));
  FED_TRY(revoked, pg_fed_col_datetime(row, "revoked_at"));
  FED_TRY(effective, pg_fed_col_datetime(row, "effective_at"));
  // The getter already yields a JSON value, which the record keeps whole; the envelope's members
  // are not checked against the columns beside it.
  FED_TRY(envelope, pg_fed_col_json(row, "revocation_envelope"));
  r.original_content_hash = hex_lower(*content_hash);
  FED_TRY(sig_classical, pg_fed_col_string(row, "scrub_signature_classical"));
  FED_TRY(sig_pqc, pg_fed_col_opt_string(row, "scrub_signature_pqc"));
  FED_TRY(scrub_key_id, pg_fed_col_string(row, "scrub_key_id"));
  FED_TRY(scrubbed, pg_fed_col_datetime(row, "scrub_timestamp"));
  FED_TRY(completed, pg_fed_col_opt_datetime(row, "pqc_completed_at"));
  FED_TRY(region, pg_fed_col_string(row, "observed_region"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  r.revocation_id = std::move(*id);
  r.revoked_key_id = std::move(*revoked_key);
  r.revoking_key_id = std::move(*revoking_key);
  r.reason = std::move(*reason);
  r.revoked_at = *revoked;
  r.effective_at = *effective;
  r.revocation_envelope = std::move(*envelope);
  r.scrub_signature_classical = std::move(*sig_classical);
  r.scrub_signature_pqc = std::move(*sig_pqc);
  r.scrub_key_id = std::move(*scrub_key_id);
  r.scrub_timestamp = *scrubbed;
  r.pqc_completed_at = *completed;
  r.observed_region = std::move(*region);
  r.dizoziz_row_hash = std::move(*hash);
  return r;
}

// Two columns need work beyond a typed read: `subject_key_ids` is JSON that must decode as a list
// of strings, and `withdraws_admission_rule` is a nullable 16-bit number stored into an 8-bit
// field.
Result<rec::Attestation, FederationError> pg_row_to_attestation(const PgRow& row) {
  rec::Attestation r;
  FED_TRY(content_hash, pg_fed_col_bytes(row, "original_content_hash"));
  FED_TRY(subjects_value, pg_fed_col_json(row, "subject_key_ids"));
  // Decoded straight after its read, so a malformed list is reported ahead of trouble in the
  // columns that follow. The prefix names the column, because the text from `string_list` does
  // not.
  auto subjects = string_list(*subjects_value);
  if (!subjects) return fail(FederationError::backend("subject_key_ids decode: " + subjects.error()));
  FED_TRY(withdraws, pg_fed_col_opt_i16(row, "withdraws_admission_rule"));
  FED_TRY(id, pg_fed_col_string(row, "attestation_id"));
  FED_TRY(attesting, pg_fed_col_string(row, "attesting_key_id"));
  FED_TRY(attested, pg_fed_col_string(row, "attested_key_id"));
  FED_TRY(type, pg_fed_col_string(row, "attestation_type"));
  FED_TRY(weight, pg_fed_col_opt_f64(row, "weight"));
  FED_TRY(asserted, pg_fed_col_datetime(row, "asserted_at"));
  FED_TRY(expires, pg_fed_col_opt_datetime(row, "expires_at"));
  FED_TRY(envelope, pg_fed_col_json(row, "attestation_envelope"));
  FED_TRY(sig_classical, pg_fed_col_string(row, "scrub_signature_classical"));
  FED_TRY(sig_pqc, pg_fed_col_opt_string(row, "scrub_signature_pqc"));
  FED_TRY(scrub_key_id, pg_fed_col_string(row, "scrub_key_id"));
  FED_TRY(scrubbed, pg_fed_col_datetime(row, "scrub_timestamp"));
  FED_TRY(completed, pg_fed_col_opt_datetime(row, "pqc_completed_at"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  FED_TRY(cohort_scope, pg_fed_col_string(row, "cohort_scope"));
  FED_TRY(tier, pg_fed_col_string(row, "tier"));
  FED_TRY(promoted, pg_fed_col_opt_datetime(row, "promoted_at"));
  r.attestation_id = std::move(*id);
  r.attesting_key_id = std::move(*attesting);
  r.attested_key_id = std::move(*attested);
  r.attestation_type = std::move(*type);
  r.weight = *weight;
  r.asserted_at = *asserted;
  r.expires_at = *expires;
  r.attestation_envelope = std::move(*envelope);
  r.original_content_hash = hex_lower(*content_hash);
  r.scrub_signature_classical = std::move(*sig_classical);
  r.scrub_signature_pqc = std::move(*sig_pqc);
  r.scrub_key_id = std::move(*scrub_key_id);
  r.scrub_timestamp = *scrubbed;
  r.pqc_completed_at = *completed;
  r.dizoziz_row_hash = std::move(*hash);
  r.subject_key_ids = std::move(*subjects);
  // NULL leaves the field as the record was constructed. Otherwise the low eight bits are kept: 3
  // stays 3, 258 (0x102) becomes 2 and -1 becomes 255.
  if (*withdraws) r.withdraws_admission_rule = static_cast<std::uint8_t>(**withdraws & 0xff);
  r.cohort_scope = std::move(*cohort_scope);
  r.tier = std::move(*tier);
  r.promoted_at = *promoted;
  return r;
}

// The member list is parsed before the scalar columns are read, so its error comes first. The JSON
// value is moved into the parser and must not be used afterwards.
Result<rec::Family, FederationError> pg_row_to_family(const PgRow& row) {
  FED_TRY(members_value, pg_fed_col_json(row, "members"));
  auto members = rec::family_members_from_value(std::move(*members_value));
  if (!members) return fail(FederationError::backend("members deserialize: " + members.error().message()));
  FED_TRY(key_id, pg_fed_col_string(row, "family_key_id"));
  FED_TRY(name, pg_fed_col_string(row, "family_name"));
  FED_TRY(founded, pg_fed_col_datetime(row, "founded_at"));
  FED_TRY(protocol, pg_fed_col_string(row, "consensus_protocol"));
  FED_TRY(entrenched, pg_fed_col_bool(row, "consensus_protocol_entrenched"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  // Filled by position, with key id, name and protocol all strings: a change in the order of the
  // members of `rec::Family` must be repeated here, since the compiler would not notice two
  // exchanged strings.
  return rec::Family{std::move(*key_id), std::move(*name), std::move(*members), *founded, std::move(*protocol),
                     *entrenched, std::move(*hash)};
}

// Differs from the family decoder in its member parser, in the nullable `policy_blob` and in
// having no entrenched flag.
Result<rec::Community, FederationError> pg_row_to_community(const PgRow& row) {
  FED_TRY(members_value, pg_fed_col_json(row, "members"));
  auto members = rec::community_members_from_value(std::move(*members_value));
  if (!members) return fail(FederationError::backend("members deserialize: " + members.error().message()));
  // A NULL policy is passed on as absent, but a policy that cannot be read fails the row rather
  // than passing for a community without one.
  FED_TRY(policy, pg_fed_col_opt_json(row, "policy_blob"));
  FED_TRY(key_id, pg_fed_col_string(row, "community_key_id"));
  FED_TRY(name, pg_fed_col_string(row, "community_name"));
  FED_TRY(founded, pg_fed_col_datetime(row, "founded_at"));
  FED_TRY(protocol, pg_fed_col_string(row, "consensus_protocol"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  // Positional as well, with the policy between protocol and hash; the order differs from
  // `rec::Family`, where the entrenched flag stands in that place.
  return rec::Community{std::move(*key_id), std::move(*name),    std::move(*members), *founded,
                        std::move(*protocol), std::move(*policy), std::move(*hash)};
}

// All ten columns are read before their texts are interpreted. A row with both an unreadable
// `retired_at` and an unknown `scope_kind` therefore reports `retired_at`. The interpretation then
// goes through scope, dimension and deliberation, each with its own error text.
Result<Goal, FederationError> pg_row_to_goal(const PgRow& row) {
  Goal g;
  FED_TRY(id, pg_fed_col_uuid(row, "goal_id"));
  FED_TRY(declared_by, pg_fed_col_string(row, "declared_by_key_id"));
  FED_TRY(declared, pg_fed_col_datetime(row, "declared_at"));
  FED_TRY(text, pg_fed_col_string(row, "goal_text"));
  FED_TRY(scope_kind, pg_fed_col_string(row, "scope_kind"));
  FED_TRY(cohort_id, pg_fed_col_opt_string(row, "scope_cohort_id"));
  FED_TRY(dimension_text, pg_fed_col_string(row, "meta_dimension"));
  FED_TRY(rationale, pg_fed_col_string(row, "meta_rationale"));
  FED_TRY(deliberation, pg_fed_col_opt_json(row, "meta_deliberation"));
  FED_TRY(retired, pg_fed_col_opt_datetime(row, "retired_at"));
  // The stored word selects which alternative of the scope is built. Comparison is exact, so
  // "Cohort" with a capital falls through to the unknown-kind error. For the two kinds without a
  // cohort, a `scope_cohort_id` present in the row is ignored.
  if (*scope_kind == "single_declarer") {
    g.scope.v = GoalScope::SingleDeclarer{};
  } else if (*scope_kind == "federation") {
    g.scope.v = GoalScope::Federation{};
  } else if (*scope_kind == "cohort") {
    // The id is nullable in the row because only this kind needs it, so its presence has to be
    // checked here before the double dereference below.
    if (!*cohort_id) {
      return fail(FederationError::backend("scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"));
    }
    g.scope.v = GoalScope::Cohort{std::move(**cohort_id)};
  } else {
    return fail(FederationError::backend("unknown scope_kind: " + *scope_kind));
  }
  auto dimension = parse_goal_dimension(*dimension_text);
  // The text is still intact at this point because the parser's answer, not the column's string,
  // goes into the goal; that lets the message quote the stored word.
  if (!dimension) return fail(FederationError::backend("unknown meta_dimension: " + *dimension_text));
  // SQL NULL and a stored JSON `null` are treated alike: both leave the reference unset. The first
  // test has to come first, since there is no JSON value to ask when the column is NULL.
  if (*deliberation && !(*deliberation)->is_null()) {
    auto ref = deliberation_ref_from_value(**deliberation);
    if (!ref) return fail(FederationError::backend("deliberation_ref decode: " + ref.error()));
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  g.goal_id = std::move(*id);
  g.declared_by_key_id = std::move(*declared_by);
  g.declared_at = *declared;
  g.goal_text = std::move(*text);
  g.meta_goal_alignment.dimension = *dimension;
  g.meta_goal_alignment.rationale = std::move(*rationale);
  g.retired_at = *retired;
  return g;
}

// Both coded words are read first and then translated, ahead of the other columns. An unreadable
// `trust_relationship` is thus reported before an unknown `trust_type`, and an unknown
// `trust_type` before an unreadable `key_id`.
Result<rec::TrustRow, FederationError> pg_row_to_trust_row(const PgRow& row) {
  rec::TrustRow t;
  FED_TRY(type_text, pg_fed_col_string(row, "trust_type"));
  FED_TRY(relationship_text, pg_fed_col_string(row, "trust_relationship"));
  auto type = rec::trust_type_from_text(*type_text);
  if (!type) return fail(FederationError::backend("unknown trust_type: " + *type_text));
  auto relationship = rec::trust_relationship_from_text(*relationship_text);
  if (!relationship) return fail(FederationError::backend("unknown trust_relationship: " + *relationship_text));
  FED_TRY(trusted_by, pg_fed_col_opt_string(row, "trusted_by"));
  // The column is nullable but the record's field is not filled without a value, so callers must
  // select only rows where `trusted_by` is set. A row that breaks this is refused instead of being
  // given an empty truster.
  if (!*trusted_by) {
    return fail(FederationError::backend("pg_row_to_trust_row: trusted_by IS NULL — filter contract violated"));
  }
  FED_TRY(key, pg_fed_col_string(row, "key_id"));
  // Unlike `roles` in the key record, this list is read strictly: a failing read ends the decode,
  // while an absent list is handed to the record as absent.
  FED_TRY(domains, pg_fed_col_opt_string_list(row, "trust_domains"));
  FED_TRY(trusted, pg_fed_col_datetime(row, "trusted_at"));
  FED_TRY(expires, pg_fed_col_opt_datetime(row, "expires_at"));
  t.key = std::move(*key);
  t.trust_type = *type;
  t.trust_relationship = *relationship;
  t.trust_domains = std::move(*domains);
  t.trusted_by = std::move(**trusted_by);
  t.trusted_at = *trusted;
  t.expires_at = *expires;
  return t;
}

// A column-by-column copy. `status` and `org_type` stay the stored text: no set of permitted words
// is enforced here, so code using the record has to expect other values.
Result<rec::Organization, FederationError> pg_row_to_organization(const PgRow& row) {
  rec::Organization o;
  FED_TRY(attestation_id, pg_fed_col_string(row, "attestation_id"));
  FED_TRY(org_id, pg_fed_col_string(row, "org_id"));
  FED_TRY(name, pg_fed_col_string(row, "name"));
  FED_TRY(org_type, pg_fed_col_string(row, "org_type"));
  // A NULL parent or partner is ordinary and stays absent in the record; the same goes for the
  // ML-DSA signature, `valid_until` and `withdrawn_at`.
  FED_TRY(parent, pg_fed_col_opt_string(row, "parent_org_id"));
  FED_TRY(partner, pg_fed_col_opt_string(row, "partner_id"));
  FED_TRY(status, pg_fed_col_string(row, "status"));
  FED_TRY(asserted, pg_fed_col_datetime(row, "asserted_at"));
  FED_TRY(until, pg_fed_col_opt_datetime(row, "valid_until"));
  FED_TRY(attesting, pg_fed_col_string(row, "attesting_key_id"));
  FED_TRY(envelope, pg_fed_col_json(row, "signed_envelope"));
  FED_TRY(ed25519, pg_fed_col_string(row, "ed25519_signature_base64"));
  FED_TRY(mldsa, pg_fed_col_opt_string(row, "mldsa65_signature_base64"));
  FED_TRY(withdrawn, pg_fed_col_opt_datetime(row, "withdrawn_at"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  o.attestation_id = std::move(*attestation_id);
  o.org_id = std::move(*org_id);
  o.name = std::move(*name);
  o.org_type = std::move(*org_type);
  o.parent_org_id = std::move(*parent);
  o.partner_id = std::move(*partner);
  o.status = std::move(*status);
  o.asserted_at = *asserted;
  o.valid_until = *until;
  o.attesting_key_id = std::move(*attesting);
  o.signed_envelope = std::move(*envelope);
  o.ed25519_signature_base64 = std::move(*ed25519);
  o.mldsa65_signature_base64 = std::move(*mldsa);
  // A withdrawn row decodes like a live one and only carries its time here, so leaving such rows
  // out is up to the query or the caller.
  o.withdrawn_at = *withdrawn;
  o.dizoziz_row_hash = std::move(*hash);
  return o;
}

// Shares the envelope, signature and validity columns with the organization decoder and reads them
// under the same names. `role` and `status` are likewise passed on as stored text, without a check
// of the word.
Result<rec::OrgMembership, FederationError> pg_row_to_org_membership(const PgRow& row) {
  rec::OrgMembership m;
  FED_TRY(attestation_id, pg_fed_col_string(row, "attestation_id"));
  FED_TRY(user_id, pg_fed_col_string(row, "user_id"));
  FED_TRY(org_id, pg_fed_col_string(row, "org_id"));
  FED_TRY(role, pg_fed_col_string(row, "role"));
  FED_TRY(status, pg_fed_col_string(row, "status"));
  FED_TRY(asserted, pg_fed_col_datetime(row, "asserted_at"));
  FED_TRY(until, pg_fed_col_opt_datetime(row, "valid_until"));
  FED_TRY(attesting, pg_fed_col_string(row, "attesting_key_id"));
  FED_TRY(envelope, pg_fed_col_json(row, "signed_envelope"));
  FED_TRY(ed25519, pg_fed_col_string(row, "ed25519_signature_base64"));
  FED_TRY(mldsa, pg_fed_col_opt_string(row, "mldsa65_signature_base64"));
  FED_TRY(withdrawn, pg_fed_col_opt_datetime(row, "withdrawn_at"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  m.attestation_id = std::move(*attestation_id);
  m.user_id = std::move(*user_id);
  m.org_id = std::move(*org_id);
  m.role = std::move(*role);
  m.status = std::move(*status);
  m.asserted_at = *asserted;
  m.valid_until = *until;
  m.attesting_key_id = std::move(*attesting);
  m.signed_envelope = std::move(*envelope);
  m.ed25519_signature_base64 = std::move(*ed25519);
  m.mldsa65_signature_base64 = std::move(*mldsa);
  m.withdrawn_at = *withdrawn;
  m.dizoziz_row_hash = std::move(*hash);
  return m;
}

// The integer columns are read as signed 64-bit values and converted to the record's unsigned
// fields only when it is filled. This decoder also serves the signed form of the record, so a
// column added here must be present in that query's rows too.
Result<rec::PartnerRecord, FederationError> pg_row_to_partner_record(const PgRow& row) {
  rec::PartnerRecord p;
  FED_TRY(revision, pg_fed_col_i64(row, "revision"));
  FED_TRY(deployment_limit, pg_fed_col_i64(row, "deployment_limit"));
  FED_TRY(grace, pg_fed_col_i64(row, "offline_grace_hours"));
  FED_TRY(attestation_id, pg_fed_col_string(row, "attestation_id"));
  FED_TRY(license_id, pg_fed_col_string(row, "license_id"));
  FED_TRY(partner_id, pg_fed_col_string(row, "partner_id"));
  FED_TRY(org_id, pg_fed_col_string(row, "org_id"));
  FED_TRY(license_type, pg_fed_col_string(row, "license_type"));
  FED_TRY(tier, pg_fed_col_string(row, "max_autonomy_tier"));
  FED_TRY(supervisor, pg_fed_col_bool(row, "requires_supervisor"));
  FED_TRY(status, pg_fed_col_string(row, "status"));
  FED_TRY(issued, pg_fed_col_datetime(row, "issued_at"));
  FED_TRY(expires, pg_fed_col_datetime(row, "expires_at"));
  FED_TRY(asserted, pg_fed_col_datetime(row, "asserted_at"));
  FED_TRY(envelope, pg_fed_col_json(row, "signed_envelope"));
  FED_TRY(withdrawn, pg_fed_col_opt_datetime(row, "withdrawn_at"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  p.attestation_id = std::move(*attestation_id);
  p.license_id = std::move(*license_id);
  p.partner_id = std::move(*partner_id);
  p.org_id = std::move(*org_id);
  p.license_type = std::move(*license_type);
  p.max_autonomy_tier = std::move(*tier);
  p.requires_supervisor = *supervisor;
  // Keeps the low 32 bits, here and for the grace hours: 500 stays 500, 4294967301 (2^32 + 5)
  // becomes 5 and -1 becomes 4294967295. No range error is raised.
  p.deployment_limit = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*deployment_limit));
  p.offline_grace_hours = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*grace));
  p.status = std::move(*status);
  // Same width, so only the sign is reinterpreted: values from zero upwards are unchanged, and -1
  // would read as 18446744073709551615.
  p.revision = static_cast<std::uint64_t>(*revision);
  p.issued_at = *issued;
  p.expires_at = *expires;
  p.asserted_at = *asserted;
  p.signed_envelope = std::move(*envelope);
  p.withdrawn_at = *withdrawn;
  p.dizoziz_row_hash = std::move(*hash);
  return p;
}

// Expects one row that carries the signature list and threshold together with all columns of the
// partner record. The signatures are decoded first, so their error hides one in the record itself.
// The threshold is not compared with the number of signatures.
Result<SignedPartnerRecord, FederationError> pg_row_to_signed_partner_record(const PgRow& row) {
  FED_TRY(signatures_value, pg_fed_col_json(row, "steward_signatures"));
  FED_TRY(threshold, pg_fed_col_i32(row, "threshold"));
  auto signatures = json::decode_value<std::vector<rec::ThresholdSignature>>(*signatures_value);
  if (!signatures) {
    return fail(FederationError::backend("deserialize steward signatures: " + signatures.error().message()));
  }
  // Hands the same row to the plain decoder, whose error is returned unchanged and so does not
  // show that the signed form was being read.
  FED_TRY(record, pg_row_to_partner_record(row));
  // Sign-extended first: a stored -1 reads as the largest threshold, never as a small one.
  return SignedPartnerRecord{std::move(*record), std::move(*signatures),
                             static_cast<std::uint64_t>(static_cast<std::int64_t>(*threshold))};
}

Result<rec::IdentityOccurrence, FederationError> pg_row_to_identity_occurrence(const PgRow& row) {
  FED_TRY(x25519, pg_fed_col_opt_string(row, "pubkey_x25519_base64"));
  FED_TRY(ml_kem, pg_fed_col_opt_string(row, "pubkey_ml_kem_768_base64"));
  FED_TRY(identity, pg_fed_col_string(row, "identity_key_id"));
  FED_TRY(occurrence, pg_fed_col_string(row, "occurrence_key_id"));
  FED_TRY(device_class, pg_fed_col_string(row, "device_class"));
  FED_TRY(hardware, pg_fed_col_opt_string(row, "hardware_attestation"));
  FED_TRY(asserted, pg_fed_col_datetime(row, "asserted_at"));
  FED_TRY(until, pg_fed_col_opt_datetime(row, "valid_until"));
  // The two encryption keys are judged together, so both columns must have been read before this
  // call. Its answer goes into the record untested: no key combination makes this function fail
  // here.
  auto keys = encryption_pubkeys_both_or_none(std::move(*x25519), std::move(*ml_kem));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  return rec::IdentityOccurrence{std::move(*identity), std::move(*occurrence), std::move(*device_class),
                                 std::move(*hardware), *asserted, *until, std::move(keys), std::move(*hash)};
}

Result<rec::IdentityOccurrenceRevocation, FederationError> pg_row_to_identity_occurrence_revocation(
    const PgRow& row) {
  // The identity takes the group's place and the occurrence the member's. Here the time column is
  // `revoked_at`, while the two membership tables call theirs `removed_at`.
  return removal_row<rec::IdentityOccurrenceRevocation>(row, "identity_key_id", "occurrence_key_id", "revoked_at");
}

Result<rec::FamilyMembershipRevocation, FederationError> pg_row_to_family_membership_revocation(const PgRow& row) {
  // The last three arguments are the group, member and time columns, in that order. All are plain
  // strings, so an exchange shows up only when a row is decoded.
  return removal_row<rec::FamilyMembershipRevocation>(row, "family_key_id", "removed_identity_key_id",
                                                       "removed_at");
}

Result<rec::CommunityMembershipRevocation, FederationError> pg_row_to_community_membership_revocation(
    const PgRow& row) {
  return removal_row<rec::CommunityMembershipRevocation>(row, "community_key_id", "removed_identity_key_id",
                                                          "removed_at");
}

// The evidence is read as raw optional bytes, although the key record reads a column of the same
// name as JSON; the two getters are not interchangeable.
Result<LocationProof, FederationError> pg_row_to_location_proof(const PgRow& row) {
  FED_TRY(resolution, pg_fed_col_i16(row, "cell_resolution"));
  FED_TRY(subject, pg_fed_col_string(row, "subject_key_id"));
  FED_TRY(cell, pg_fed_col_string(row, "cell_id"));
  FED_TRY(asserted, pg_fed_col_datetime(row, "asserted_at"));
  FED_TRY(until, pg_fed_col_opt_datetime(row, "valid_until"));
  FED_TRY(evidence, pg_fed_col_opt_bytes(row, "attestation_evidence"));
  FED_TRY(withdrawn, pg_fed_col_opt_datetime(row, "withdrawn_at"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  // Only the low eight bits of the 16-bit resolution are kept: 9 stays 9, and 257 becomes 1. The
  // fields are filled by position, subject before cell.
  return LocationProof{std::move(*subject), std::move(*cell),    static_cast<std::uint8_t>(*resolution & 0xff),
                       *asserted,           *until,              std::move(*evidence),
                       *withdrawn,          std::move(*hash)};
}

// Target and subject may each be NULL, independently of the other, and no rule between them is
// checked. `kind` is passed on as stored text.
Result<HardCaseEvent, FederationError> pg_row_to_hard_case_event(const PgRow& row) {
  FED_TRY(event_id, pg_fed_col_string(row, "event_id"));
  FED_TRY(kind, pg_fed_col_string(row, "kind"));
  FED_TRY(target, pg_fed_col_opt_string(row, "target_key_id"));
  FED_TRY(subject, pg_fed_col_opt_string(row, "subject_key_id"));
  FED_TRY(detail, pg_fed_col_json(row, "detail"));
  FED_TRY(emitted, pg_fed_col_datetime(row, "emitted_at"));
  return HardCaseEvent{std::move(*event_id), std::move(*kind), std::move(*target), std::move(*subject),
                       std::move(*detail), *emitted};
}

// Here the identity hash stays raw bytes, whereas the content hashes of keys, revocations and
// attestations become hexadecimal text. `hits` keeps its signed 64-bit value.
Result<rec::BlackholeRecord, FederationError> pg_row_to_blackhole_record(const PgRow& row) {
  FED_TRY(identity_hash, pg_fed_col_bytes(row, "identity_hash"));
  FED_TRY(until, pg_fed_col_opt_datetime(row, "until"));
  FED_TRY(reason, pg_fed_col_opt_string(row, "reason"));
  FED_TRY(added, pg_fed_col_datetime(row, "added_at"));
  FED_TRY(hits, pg_fed_col_i64(row, "hits"));
  FED_TRY(hash, pg_fed_col_string(row, "dizoziz_row_hash"));
  return rec::BlackholeRecord{std::move(*identity_hash), *until, std::move(*reason), *added, *hits, std::move(*hash)};
}

// Reads by position, not by name, so the query must select occurrence, kind, destination, asserted
// time and last-seen time in exactly this order. The first three are all strings, and exchanging
// them in the SELECT would give wrong records without an error.
Result<TransportDestination, FederationError> pg_row_to_transport_destination(const PgRow& row) {
  FED_TRY(occurrence, pg_fed_col_idx_string(row, 0));
  FED_TRY(kind, pg_fed_col_idx_string(row, 1));
  FED_TRY(destination, pg_fed_col_idx_string(row, 2));
  FED_TRY(asserted, pg_fed_col_idx_datetime(row, 3));
  FED_TRY(last_seen, pg_fed_col_idx_opt_datetime(row, 4));
  return TransportDestination{std::move(*occurrence), std::move(*kind), std::move(*destination), *asserted,
                              *last_seen};
}

Result<std::vector<TransportDestination>, FederationError> pg_rows_to_transport_destinations(const PgRows& rows) {
  return pg_rows_decode(rows, pg_row_to_transport_destination);
}

// `updated_at` comes from the caller and is not read from the row. `removed_at` works both ways: a
// value passed in is used as it is, and an empty one is filled from the column, which the caller
// sees afterwards. Pass a fresh optional for each row, or the mark of one peer would carry over to
// the next.
Result<rec::PeerMetadataRow, FederationError> pg_row_to_peer_metadata(const PgRow& row,
                                                                     std::optional<Timestamp>& removed_at,
                                                                     Timestamp updated_at) {
  FED_TRY(key_id, pg_fed_col_string(row, "key_id"));
  FED_TRY(alias, pg_fed_col_opt_string(row, "alias"));
  FED_TRY(trust_text, pg_fed_col_string(row, "trust"));
  // An unknown trust word fails the row with the shared peer error, which quotes the stored text;
  // no default class is substituted.
  auto trust = rec::trust_class_from_text(*trust_text);
  if (!trust) return fail(peer_trust_error(*trust_text));
  FED_TRY(notes, pg_fed_col_opt_string(row, "notes"));
  FED_TRY(policy, pg_fed_col_opt_json(row, "policy_blob"));
  FED_TRY(transport, pg_fed_col_opt_string(row, "transport_identity"));
  // Deliberately held without FED_TRY: a failed read does not end the decode, and `updated_at`
  // then stands in for the insertion time below.
  auto inserted = pg_fed_col_datetime(row, "inserted_at");
  // With a mark already supplied, the column is not read at all, so even an unreadable one cannot
  // fail the row. The braces are needed because FED_TRY declares a variable.
  if (!removed_at) {
    // A removal mark that cannot be read fails the row: reading it as absent would show a removed
    // peer as live.
    FED_TRY(stored, pg_fed_col_opt_datetime(row, "removed_at"));
    removed_at = *stored;
  }
  rec::PeerMetadataRow r;
  r.key_id = std::move(*key_id);
  r.alias = std::move(*alias);
  r.trust = *trust;
  r.notes = std::move(*notes);
  r.policy_blob = std::move(*policy);
  r.transport_identity = std::move(*transport);
  // Copied rather than moved, because the optional belongs to the caller, who may still read it
  // after this returns.
  r.removed_at = removed_at;
  r.inserted_at = inserted ? *inserted : updated_at;
  r.updated_at = updated_at;
  return r;
}

// The table decides the names of the id and envelope columns, while the classical signature has
// the same name in each. Rows must come from a query on the table passed in, since otherwise the
// lookups ask for another table's columns.
Result<HybridPendingRow, FederationError> pg_row_to_pending(const PgRow& row, PendingTable table) {
  const PendingColumns names = pending_columns(table);
  FED_TRY(id, pg_fed_col_string(row, names.id));
  FED_TRY(envelope, pg_fed_col_json(row, names.envelope));
  FED_TRY(signature, pg_fed_col_string(row, "scrub_signature_classical"));
  return HybridPendingRow{std::move(*id), std::move(*envelope), std::move(*signature)};
}

Result<std::vector<HybridPendingRow>, FederationError> pg_rows_to_pending(const PgRows& rows, PendingTable table) {
  // The row walker calls its decoder with the row alone, so the lambda carries the table along,
  // captured by value.
  return pg_rows_decode(rows, [table](const PgRow& row) { return pg_row_to_pending(row, table); });
}

#undef FED_TRY

}  // namespace quarn::store::fed
