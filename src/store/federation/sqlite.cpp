// SQLite bodies of the federation row decoders. Each reads its columns in a fixed order and ends
// at the first failure, so the error a caller sees for a row with several faults is always the
// same one.
#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/federation/internal.hpp"
#include "store/federation/row_step.hpp"
#include "store/federation/rows.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "util/fmt.hpp"

namespace quarn::store::fed {
namespace {

// Evaluates expr once into a Result named var and leaves the enclosing function or lambda with the
// moved error when it failed. On success var is still the Result, so the code below reads the
// value as *var. It expands to two statements that declare a name in the current scope, so it
// cannot be the body of an unbraced if, and each var must be unique in its block. The enclosing
// return type has to accept the error type of expr.
#define FED_TRY(var, expr)  \
  auto var = (expr);        \
  if (!var) return fail(std::move(var.error()))

// A JSON array of strings, white space around it allowed; the reader's message on failure.
Result<std::vector<std::string>, std::string> string_list(std::string_view text) {
  // The error is a bare message without column or position. Callers that must fail the row wrap it
  // with sqlite_conversion_error, while the lenient read of roles drops it.
  auto r = json::decode<std::vector<std::string>>(text);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

// The column's place in this statement, for conversion failures that have no fixed position.
int position_of(SqliteFields& f, std::string_view name) {
  // A failed lookup gives -1 instead of a second error, so the conversion failure being reported
  // is not replaced by one about the lookup.
  auto i = f.index(name);
  return i ? *i : -1;
}

// Reports position 5 and the name witness_set on a malformed list, wherever the column stands in
// the running statement. The removal rows and sqlite_witness_set_column both go through here, so
// they give the same error for the same text.
Result<std::vector<std::string>, SqliteError> witness_list(std::string_view text) {
  auto list = string_list(text);
  if (!list) return fail(sqlite_conversion_error(5, "witness_set", list.error()));
  return std::move(*list);
}

// The three removal tables differ only in the names of their first three columns.
template <class R>
Result<R, SqliteError> removal_row(const SqliteRow& row, SqliteColumnMemo& memo, std::string_view group_column,
                                   std::string_view member_column, std::string_view time_column) {
  // All five required texts before the time conversions are fetched first, and only then are the
  // times parsed. A row with a malformed removal time and an unreadable member column therefore
  // reports the member column. The witness list is parsed after the reason is read, and the hash
  // comes last. Moving a line changes which error wins.
  SqliteFields f(row, memo);
  FED_TRY(removed, f.text_view(time_column));
  FED_TRY(effective, f.text_view("effective_at"));
  FED_TRY(witnesses, f.text_view("witness_set"));
  FED_TRY(group, f.text(group_column));
  FED_TRY(member, f.text(member_column));
  FED_TRY(removed_at, sqlite_stored_time(*removed));
  FED_TRY(effective_at, sqlite_stored_time(*effective));
  FED_TRY(reason, f.opt_text("reason"));
  FED_TRY(witness_set, witness_list(*witnesses));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
  // R is filled by position, so the three record types must keep one field order: group, member,
  // removal time, effective time, reason, witnesses, hash. Group and member arrive as the same
  // type, as do the two times, so the compiler may not notice a swap.
  return R{std::move(*group), std::move(*member), *removed_at, *effective_at, std::move(*reason),
           std::move(*witness_set), std::move(*hash)};
}

}  // namespace

// Makes witness_list reachable from outside the unnamed namespace, for callers that hold the
// column's text but no whole row. Their failures carry the same column name and position as those
// of the row decoders.
Result<std::vector<std::string>, SqliteError> sqlite_witness_set_column(std::string_view text) {
  return witness_list(text);
}

// Decodes in two stages: each column is read and converted into a local Result, then the values
// are moved into r. A failure on the way returns only the error, and the partly filled r is
// discarded. The envelope is parsed before any other column is read, so a malformed envelope wins
// over every other fault in the row.
Result<rec::KeyRecord, SqliteError> sqlite_row_to_key_record(const SqliteRow& row) {
  // One memo per thread, kept between calls. Threads do not share it, so it needs no lock, and
  // being local to this function it serves only this decoder's column names. The other decoders
  // follow the same pattern.
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  rec::KeyRecord r;
  FED_TRY(envelope_text, f.text_view("registration_envelope"));
  // The position is looked up in the statement at hand rather than fixed. As it is an argument,
  // the lookup runs for every row, not just when the parse fails.
  FED_TRY(envelope, sqlite_json_text(*envelope_text, position_of(f, "registration_envelope"), "registration_envelope"));
  r.registration_envelope = std::move(*envelope);
  FED_TRY(content_hash, f.blob_view("original_content_hash"));
  FED_TRY(valid_from, f.text_view("valid_from"));
  FED_TRY(valid_until, f.opt_text_view("valid_until"));
  FED_TRY(scrub_timestamp, f.text_view("scrub_timestamp"));
  FED_TRY(pqc_completed_at, f.opt_text_view("pqc_completed_at"));

  // roles and attestation_evidence came later and are read leniently: what cannot be read takes
  // the default (an empty list, none) instead of failing the key.
  if (auto roles = f.opt_text_view("roles"); roles && *roles && !(*roles)->empty()) {
    // A malformed list leaves r.roles at its default, and the message from string_list is dropped.
    // An unreadable column, a NULL and an empty text have already been filtered out by the
    // condition above.
    if (auto list = string_list(**roles)) r.roles = std::move(*list);
  }
  // The same three-part test as for roles: the read worked, the value is not NULL, and the text is
  // not empty. The order matters, because each part dereferences what the one before it checked.
  if (auto evidence = f.opt_text_view("attestation_evidence"); evidence && *evidence && !(*evidence)->empty()) {
    if (auto v = json::parse(**evidence)) r.attestation_evidence = std::move(*v);
  }

  FED_TRY(key_id, f.text("key_id"));
  FED_TRY(ed25519, f.text("pubkey_ed25519_base64"));
  FED_TRY(ml_dsa, f.opt_text("pubkey_ml_dsa_65_base64"));
  FED_TRY(algorithm, f.text("algorithm"));
  FED_TRY(identity_type, f.text("identity_type"));
  FED_TRY(identity_ref, f.text("identity_ref"));
  // The times were fetched as text further up but are converted only here, so an unreadable key_id
  // or identity_ref is reported ahead of a malformed valid_from.
  FED_TRY(from, sqlite_stored_time(*valid_from));
  // The optional itself is passed on, not its content, so a NULL valid_until is dealt with inside
  // sqlite_stored_time and needs no branch here.
  FED_TRY(until, sqlite_stored_time(*valid_until));
  // The column is a blob but the record carries lowercase hex text, two characters per byte: the
  // bytes 0A FF become "0aff".
  r.original_content_hash = hex_lower(*content_hash);
  FED_TRY(sig_classical, f.text("scrub_signature_classical"));
  FED_TRY(sig_pqc, f.opt_text("scrub_signature_pqc"));
  FED_TRY(scrub_key_id, f.text("scrub_key_id"));
  FED_TRY(scrubbed, sqlite_stored_time(*scrub_timestamp));
  FED_TRY(completed, sqlite_stored_time(*pqc_completed_at));
  FED_TRY(hash, f.text("dizoziz_row_hash"));

  // From here on nothing can fail. The locals are moved from, so none of them may be read again
  // below.
  r.key_id = std::move(*key_id);
  r.pubkey_ed25519_base64 = std::move(*ed25519);
  r.pubkey_ml_dsa_65_base64 = std::move(*ml_dsa);
  r.algorithm = std::move(*algorithm);
  r.identity_type = std::move(*identity_type);
  r.identity_ref = std::move(*identity_ref);
  r.valid_from = *from;
  r.valid_until = *until;
  r.scrub_signature_classical = std::move(*sig_classical);
  r.scrub_signature_pqc = std::move(*sig_pqc);
  r.scrub_key_id = std::move(*scrub_key_id);
  r.scrub_timestamp = *scrubbed;
  r.pqc_completed_at = *completed;
  r.dizoziz_row_hash = std::move(*hash);
  return r;
}

// Follows the key decoder's pattern, envelope first, but with its own order for the rest.
// revoked_at and effective_at are converted before the signatures are read, scrub_timestamp and
// pqc_completed_at only after them.
Result<rec::Revocation, SqliteError> sqlite_row_to_revocation(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  rec::Revocation r;
  FED_TRY(envelope_text, f.text_view("revocation_envelope"));
  // Position 6: where the envelope stands in the select lists of the revocation reads.
  FED_TRY(envelope, sqlite_json_text(*envelope_text, 6, "revocation_envelope"));
  FED_TRY(content_hash, f.blob_view("original_content_hash"));
  FED_TRY(revoked_at, f.text_view("revoked_at"));
  FED_TRY(effective_at, f.text_view("effective_at"));
  FED_TRY(scrub_timestamp, f.text_view("scrub_timestamp"));
  FED_TRY(pqc_completed_at, f.opt_text_view("pqc_completed_at"));
  // Read ahead of the three ids although it is stored near the end, so a row in which both the
  // region and revocation_id are unreadable reports the region.
  FED_TRY(region, f.text("observed_region"));
  FED_TRY(id, f.text("revocation_id"));
  FED_TRY(revoked_key, f.text("revoked_key_id"));
  FED_TRY(revoking_key, f.text("revoking_key_id"));
  FED_TRY(reason, f.opt_text("reason"));
  FED_TRY(revoked, sqlite_stored_time(*revoked_at));
  FED_TRY(effective, sqlite_stored_time(*effective_at));
  r.original_content_hash = hex_lower(*content_hash);
  FED_TRY(sig_classical, f.text("scrub_signature_classical"));
  FED_TRY(sig_pqc, f.opt_text("scrub_signature_pqc"));
  FED_TRY(scrub_key_id, f.text("scrub_key_id"));
  FED_TRY(scrubbed, sqlite_stored_time(*scrub_timestamp));
  FED_TRY(completed, sqlite_stored_time(*pqc_completed_at));
  FED_TRY(hash, f.text("dizoziz_row_hash"));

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

// Unlike the key and revocation decoders, this one converts its first four times before it reads
// any id. A malformed asserted_at thus wins over an unreadable attestation_id. promoted_at is read
// and converted last, after every other column.
Result<rec::Attestation, SqliteError> sqlite_row_to_attestation(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  rec::Attestation r;
  FED_TRY(envelope_text, f.text_view("attestation_envelope"));
  // Position 7: where the envelope stands in every select list of the table.
  FED_TRY(envelope, sqlite_json_text(*envelope_text, 7, "attestation_envelope"));
  FED_TRY(content_hash, f.blob_view("original_content_hash"));
  FED_TRY(asserted_at, f.text_view("asserted_at"));
  FED_TRY(expires_at, f.opt_text_view("expires_at"));
  FED_TRY(scrub_timestamp, f.text_view("scrub_timestamp"));
  FED_TRY(pqc_completed_at, f.opt_text_view("pqc_completed_at"));
  FED_TRY(asserted, sqlite_stored_time(*asserted_at));
  FED_TRY(expires, sqlite_stored_time(*expires_at));
  FED_TRY(scrubbed, sqlite_stored_time(*scrub_timestamp));
  FED_TRY(completed, sqlite_stored_time(*pqc_completed_at));
  FED_TRY(subjects_text, f.text_view("subject_key_ids"));
  // Written out instead of using FED_TRY because string_list fails with a plain string, which
  // needs the column's name and position added. A malformed list fails the whole row here, whereas
  // roles in a key record falls back to its default.
  auto subjects = string_list(*subjects_text);
  if (!subjects) {
    return fail(sqlite_conversion_error(position_of(f, "subject_key_ids"), "subject_key_ids", subjects.error()));
  }
  // Read as a signed 64-bit integer that may be NULL, and narrowed only when the record is filled.
  FED_TRY(withdraws, f.opt_i64("withdraws_admission_rule"));
  FED_TRY(id, f.text("attestation_id"));
  FED_TRY(attesting, f.text("attesting_key_id"));
  FED_TRY(attested, f.text("attested_key_id"));
  FED_TRY(type, f.text("attestation_type"));
  FED_TRY(weight, f.opt_f64("weight"));
  FED_TRY(sig_classical, f.text("scrub_signature_classical"));
  FED_TRY(sig_pqc, f.opt_text("scrub_signature_pqc"));
  FED_TRY(scrub_key_id, f.text("scrub_key_id"));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
  FED_TRY(cohort_scope, f.text("cohort_scope"));
  FED_TRY(tier, f.text("tier"));
  FED_TRY(promoted_at, f.opt_text_view("promoted_at"));
  FED_TRY(promoted, sqlite_stored_time(*promoted_at));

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
  // NULL leaves the field at its default. Otherwise the low eight bits are kept: 3 stays 3, and
  // 259 (0x103) also becomes 3. The outer * opens the Result, the inner one the optional.
  if (*withdraws) r.withdraws_admission_rule = static_cast<std::uint8_t>(**withdraws & 0xff);
  r.cohort_scope = std::move(*cohort_scope);
  r.tier = std::move(*tier);
  r.promoted_at = *promoted;
  return r;
}

// members is parsed before anything else is read, so a malformed member list wins over every other
// fault in a family row.
Result<rec::Family, SqliteError> sqlite_row_to_family(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  FED_TRY(members_text, f.text_view("members"));
  auto members = rec::family_members_from_json_text(*members_text);
  // Position 2, whatever the query's column order: the place of members in the table.
  if (!members) return fail(sqlite_conversion_error(2, "members", members.error().message()));
  FED_TRY(founded_at, f.text_view("founded_at"));
  // Stored as an integer and turned into a bool by the test against zero at the end, so 0 is false
  // and any other value, such as 2, is true.
  FED_TRY(entrenched, f.i64("consensus_protocol_entrenched"));
  FED_TRY(key_id, f.text("family_key_id"));
  FED_TRY(name, f.text("family_name"));
  FED_TRY(founded, sqlite_stored_time(*founded_at));
  FED_TRY(protocol, f.text("consensus_protocol"));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
  // Filled by position, so this list has to follow the field order of rec::Family. Several
  // neighbours are texts of the same type, and a swap among them could pass the compiler.
  return rec::Family{std::move(*key_id), std::move(*name), std::move(*members), *founded, std::move(*protocol),
                     *entrenched != 0, std::move(*hash)};
}

// Like the family decoder it starts with members, then also parses the optional policy before it
// reads the remaining columns. A malformed policy_blob is therefore reported ahead of an
// unreadable community_key_id.
Result<rec::Community, SqliteError> sqlite_row_to_community(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  FED_TRY(members_text, f.text_view("members"));
  auto members = rec::community_members_from_json_text(*members_text);
  // A fixed position, the same 2 that the family decoder reports for its members column.
  if (!members) return fail(sqlite_conversion_error(2, "members", members.error().message()));
  FED_TRY(policy_text, f.opt_text_view("policy_blob"));
  std::optional<json::Value> policy;
  // Only NULL means no policy. An empty text is not skipped, as it is for trust_domains, but goes
  // to the JSON parse like any other value.
  if (*policy_text) {
    // FED_TRY inside the block still returns from the whole decoder on failure. v lives only in
    // this block, which is why policy is declared outside it.
    FED_TRY(v, sqlite_json_text(**policy_text, 5, "policy_blob"));
    policy = std::move(*v);
  }
  FED_TRY(founded_at, f.text_view("founded_at"));
  FED_TRY(key_id, f.text("community_key_id"));
  FED_TRY(name, f.text("community_name"));
  FED_TRY(founded, sqlite_stored_time(*founded_at));
  FED_TRY(protocol, f.text("consensus_protocol"));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
  return rec::Community{std::move(*key_id), std::move(*name),     std::move(*members), *founded,
                        std::move(*protocol), std::move(policy), std::move(*hash)};
}

// Fills g as it goes instead of at the end; a later failure still returns only the error, since g
// is local. Conversion failures carry fixed positions (0 goal_id, 4 scope_kind, 5 scope_cohort_id,
// 6 meta_dimension, 8 meta_deliberation), which do not follow a query that selects the columns in
// another order.
Result<Goal, SqliteError> sqlite_row_to_goal(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  Goal g;
  FED_TRY(id_text, f.text_view("goal_id"));
  // The record gets the normalized form of the id, which may differ from the stored text. The
  // error message quotes the text as stored.
  auto id = normalize_uuid_text(*id_text);
  if (!id) return fail(sqlite_conversion_error(0, "goal_id", fmt::concat("invalid UUID: ", *id_text)));
  g.goal_id = std::move(*id);
  FED_TRY(declared_at, f.text_view("declared_at"));
  FED_TRY(scope_kind, f.text_view("scope_kind"));
  // Read for every scope kind, before the kind is examined, so an unreadable value fails any goal.
  // For the two kinds that take no cohort a value that can be read is ignored.
  FED_TRY(cohort_id, f.opt_text("scope_cohort_id"));
  if (*scope_kind == "single_declarer") {
    g.scope.v = GoalScope::SingleDeclarer{};
  } else if (*scope_kind == "federation") {
    g.scope.v = GoalScope::Federation{};
  } else if (*scope_kind == "cohort") {
    // Only NULL is refused: an empty cohort id is not NULL and is taken as it stands. The error
    // names scope_cohort_id at position 5, not scope_kind, since the kind itself was recognized.
    if (!*cohort_id) {
      return fail(sqlite_conversion_error(5, "scope_cohort_id",
                                          "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"));
    }
    g.scope.v = GoalScope::Cohort{std::move(**cohort_id)};
  } else {
    // An unknown kind ends the decoding instead of falling back to one of the known scopes, so a
    // new kind needs its own branch above before rows that use it can be read.
    return fail(sqlite_conversion_error(4, "scope_kind", fmt::concat("unknown scope_kind: ", *scope_kind)));
  }
  FED_TRY(dimension_text, f.text_view("meta_dimension"));
  // Text that names no known dimension fails the row, and the message repeats it.
  auto dimension = parse_goal_dimension(*dimension_text);
  if (!dimension) {
    return fail(sqlite_conversion_error(6, "meta_dimension", fmt::concat("unknown meta_dimension: ", *dimension_text)));
  }
  g.meta_goal_alignment.dimension = *dimension;
  FED_TRY(rationale, f.text("meta_rationale"));
  g.meta_goal_alignment.rationale = std::move(*rationale);
  FED_TRY(deliberation, f.opt_text_view("meta_deliberation"));
  // NULL and empty text both mean that there is no reference, and deliberation_ref keeps its
  // default. Any other text must parse, or the row fails.
  if (*deliberation && !(*deliberation)->empty()) {
    auto ref = deliberation_ref_from_json_text(**deliberation);
    if (!ref) return fail(sqlite_conversion_error(8, "meta_deliberation", ref.error()));
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  // Fetched here but converted only after goal_text, so a malformed retired_at is the last fault
  // that can be reported.
  FED_TRY(retired_at, f.opt_text_view("retired_at"));
  FED_TRY(declared_by, f.text("declared_by_key_id"));
  g.declared_by_key_id = std::move(*declared_by);
  FED_TRY(declared, sqlite_stored_time(*declared_at));
  g.declared_at = *declared;
  FED_TRY(text, f.text("goal_text"));
  g.goal_text = std::move(*text);
  FED_TRY(retired, sqlite_stored_time(*retired_at));
  g.retired_at = *retired;
  return g;
}

// Both enum texts are fetched before either is interpreted. An unreadable trust_relationship is
// therefore reported ahead of an unknown trust_type, while of two unknown values the type is named
// first.
Result<rec::TrustRow, SqliteError> sqlite_row_to_trust_row(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  rec::TrustRow t;
  FED_TRY(type_text, f.text_view("trust_type"));
  FED_TRY(relationship_text, f.text_view("trust_relationship"));
  auto type = rec::trust_type_from_text(*type_text);
  if (!type) return fail(sqlite_conversion_error(1, "trust_type", fmt::concat("unknown trust_type: ", *type_text)));
  auto relationship = rec::trust_relationship_from_text(*relationship_text);
  if (!relationship) {
    return fail(sqlite_conversion_error(2, "trust_relationship",
                                        fmt::concat("unknown trust_relationship: ", *relationship_text)));
  }
  t.trust_type = *type;
  t.trust_relationship = *relationship;
  FED_TRY(domains, f.opt_text_view("trust_domains"));
  // NULL and empty text leave trust_domains at its default. Other text must be an array of
  // strings: a malformed one fails the row at position 3, where the key decoder would have ignored
  // a malformed roles list.
  if (*domains && !(*domains)->empty()) {
    auto list = string_list(**domains);
    if (!list) return fail(sqlite_conversion_error(3, "trust_domains", list.error()));
    t.trust_domains = std::move(*list);
  }
  FED_TRY(trusted_by, f.text("trusted_by"));
  FED_TRY(trusted_at, f.text_view("trusted_at"));
  FED_TRY(expires_at, f.opt_text_view("expires_at"));
  FED_TRY(key, f.text("key_id"));
  FED_TRY(trusted, sqlite_stored_time(*trusted_at));
  FED_TRY(expires, sqlite_stored_time(*expires_at));
  t.key = std::move(*key);
  t.trusted_by = std::move(*trusted_by);
  t.trusted_at = *trusted;
  t.expires_at = *expires;
  return t;
}

// The three time texts are fetched first, then the envelope is fetched and parsed, then come the
// ids. The times are converted later still, so a malformed envelope wins over a malformed
// asserted_at, and withdrawn_at is converted only after both signatures have been read.
Result<rec::Organization, SqliteError> sqlite_row_to_organization(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  rec::Organization o;
  FED_TRY(asserted_at, f.text_view("asserted_at"));
  FED_TRY(valid_until, f.opt_text_view("valid_until"));
  FED_TRY(withdrawn_at, f.opt_text_view("withdrawn_at"));
  FED_TRY(envelope_text, f.text_view("signed_envelope"));
  // signed_envelope gets its position from the running statement, so the error stays right for
  // queries that select the columns in different orders.
  FED_TRY(envelope, sqlite_json_text(*envelope_text, position_of(f, "signed_envelope"), "signed_envelope"));
  FED_TRY(attestation_id, f.text("attestation_id"));
  FED_TRY(org_id, f.text("org_id"));
  FED_TRY(name, f.text("name"));
  FED_TRY(org_type, f.text("org_type"));
  FED_TRY(parent, f.opt_text("parent_org_id"));
  FED_TRY(partner, f.opt_text("partner_id"));
  FED_TRY(status, f.text("status"));
  FED_TRY(asserted, sqlite_stored_time(*asserted_at));
  FED_TRY(until, sqlite_stored_time(*valid_until));
  FED_TRY(attesting, f.text("attesting_key_id"));
  FED_TRY(ed25519, f.text("ed25519_signature_base64"));
  FED_TRY(mldsa, f.opt_text("mldsa65_signature_base64"));
  FED_TRY(withdrawn, sqlite_stored_time(*withdrawn_at));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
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
  o.withdrawn_at = *withdrawn;
  o.dizoziz_row_hash = std::move(*hash);
  return o;
}

// Keeps the order of the organization decoder, with user_id, org_id and role in place of the
// organization's own columns. A change to the error order in one of them does not carry over to
// the other.
Result<rec::OrgMembership, SqliteError> sqlite_row_to_org_membership(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  rec::OrgMembership m;
  FED_TRY(asserted_at, f.text_view("asserted_at"));
  FED_TRY(valid_until, f.opt_text_view("valid_until"));
  FED_TRY(withdrawn_at, f.opt_text_view("withdrawn_at"));
  FED_TRY(envelope_text, f.text_view("signed_envelope"));
  FED_TRY(envelope, sqlite_json_text(*envelope_text, position_of(f, "signed_envelope"), "signed_envelope"));
  FED_TRY(attestation_id, f.text("attestation_id"));
  FED_TRY(user_id, f.text("user_id"));
  FED_TRY(org_id, f.text("org_id"));
  FED_TRY(role, f.text("role"));
  FED_TRY(status, f.text("status"));
  FED_TRY(asserted, sqlite_stored_time(*asserted_at));
  FED_TRY(until, sqlite_stored_time(*valid_until));
  FED_TRY(attesting, f.text("attesting_key_id"));
  FED_TRY(ed25519, f.text("ed25519_signature_base64"));
  FED_TRY(mldsa, f.opt_text("mldsa65_signature_base64"));
  FED_TRY(withdrawn, sqlite_stored_time(*withdrawn_at));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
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

// expires_at is required here, though it may be NULL in attestations and trust rows. The four
// integers are fetched before the envelope, so an unreadable revision is reported ahead of a
// malformed envelope.
Result<rec::PartnerRecord, SqliteError> sqlite_row_to_partner_record(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  rec::PartnerRecord p;
  FED_TRY(issued_at, f.text_view("issued_at"));
  FED_TRY(expires_at, f.text_view("expires_at"));
  FED_TRY(asserted_at, f.text_view("asserted_at"));
  FED_TRY(withdrawn_at, f.opt_text_view("withdrawn_at"));
  FED_TRY(revision, f.i64("revision"));
  FED_TRY(deployment_limit, f.i64("deployment_limit"));
  FED_TRY(grace, f.i64("offline_grace_hours"));
  FED_TRY(supervisor, f.i64("requires_supervisor"));
  FED_TRY(envelope_text, f.text_view("signed_envelope"));
  FED_TRY(envelope, sqlite_json_text(*envelope_text, position_of(f, "signed_envelope"), "signed_envelope"));
  FED_TRY(attestation_id, f.text("attestation_id"));
  FED_TRY(license_id, f.text("license_id"));
  FED_TRY(partner_id, f.text("partner_id"));
  FED_TRY(org_id, f.text("org_id"));
  FED_TRY(license_type, f.text("license_type"));
  FED_TRY(tier, f.text("max_autonomy_tier"));
  FED_TRY(status, f.text("status"));
  FED_TRY(issued, sqlite_stored_time(*issued_at));
  FED_TRY(expires, sqlite_stored_time(*expires_at));
  FED_TRY(asserted, sqlite_stored_time(*asserted_at));
  FED_TRY(withdrawn, sqlite_stored_time(*withdrawn_at));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
  p.attestation_id = std::move(*attestation_id);
  p.license_id = std::move(*license_id);
  p.partner_id = std::move(*partner_id);
  p.org_id = std::move(*org_id);
  p.license_type = std::move(*license_type);
  p.max_autonomy_tier = std::move(*tier);
  // Any value other than 0 counts as true.
  p.requires_supervisor = *supervisor != 0;
  // The stores write these from the record's unsigned members; other bits are read as they are.
  p.deployment_limit = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*deployment_limit));
  // The conversion to 32 bits keeps the low half: 72 stays 72, and 4294967301 (2^32 + 5) becomes
  // 5. A value outside the range does not fail the row.
  p.offline_grace_hours = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*grace));
  p.status = std::move(*status);
  // The column is signed and the member unsigned. The cast keeps all 64 bits, so a revision above
  // 2^63 - 1 that was stored as a negative number comes back unchanged; -1 reads as
  // 18446744073709551615.
  p.revision = static_cast<std::uint64_t>(*revision);
  p.issued_at = *issued;
  p.expires_at = *expires;
  p.asserted_at = *asserted;
  p.signed_envelope = std::move(*envelope);
  p.withdrawn_at = *withdrawn;
  p.dizoziz_row_hash = std::move(*hash);
  return p;
}

// Decodes the same row twice: first through the partner record decoder, which has its own memo,
// then for the two columns that only this query adds. Any fault in the record's columns is thus
// reported before one in steward_signatures or threshold. It only decodes: no signature is
// verified, and their number is not compared with the threshold.
Result<SignedPartnerRecord, SqliteError> sqlite_row_to_signed_partner_record(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  FED_TRY(record, sqlite_row_to_partner_record(row));
  SqliteFields f(row, memo);
  FED_TRY(signatures_text, f.text_view("steward_signatures"));
  // The list is decoded as a whole, so one malformed entry fails the row instead of being left
  // out.
  auto signatures = json::decode<std::vector<rec::ThresholdSignature>>(*signatures_text);
  if (!signatures) {
    return fail(sqlite_conversion_error(position_of(f, "steward_signatures"), "steward_signatures",
                                        signatures.error().message()));
  }
  FED_TRY(threshold, f.i64("threshold"));
  return SignedPartnerRecord{std::move(*record), std::move(*signatures), static_cast<std::uint64_t>(*threshold)};
}

// Both encryption keys are fetched before the ids, so an unreadable key column is reported ahead
// of an unreadable identity_key_id. The times are converted after the last of the id, class and
// hardware reads.
Result<rec::IdentityOccurrence, SqliteError> sqlite_row_to_identity_occurrence(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  FED_TRY(asserted_at, f.text_view("asserted_at"));
  FED_TRY(valid_until, f.opt_text_view("valid_until"));
  FED_TRY(x25519, f.opt_text("pubkey_x25519_base64"));
  FED_TRY(ml_kem, f.opt_text("pubkey_ml_kem_768_base64"));
  FED_TRY(identity, f.text("identity_key_id"));
  FED_TRY(occurrence, f.text("occurrence_key_id"));
  FED_TRY(device_class, f.text("device_class"));
  FED_TRY(hardware, f.opt_text("hardware_attestation"));
  FED_TRY(asserted, sqlite_stored_time(*asserted_at));
  FED_TRY(until, sqlite_stored_time(*valid_until));
  // The two optional keys are handed over together and become one value. That value is not tested
  // for an error, so a row with just one of the keys does not end here. x25519 and ml_kem are
  // moved from and must not be read afterwards.
  auto keys = encryption_pubkeys_both_or_none(std::move(*x25519), std::move(*ml_kem));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
  return rec::IdentityOccurrence{std::move(*identity), std::move(*occurrence), std::move(*device_class),
                                 std::move(*hardware), *asserted, *until, std::move(keys), std::move(*hash)};
}

// The three names go to removal_row in the order group, member, time. All are string views, so a
// swapped pair would compile and read the wrong columns. This table calls its time revoked_at; the
// two membership tables call it removed_at.
Result<rec::IdentityOccurrenceRevocation, SqliteError> sqlite_row_to_identity_occurrence_revocation(
    const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  return removal_row<rec::IdentityOccurrenceRevocation>(row, memo, "identity_key_id", "occurrence_key_id",
                                                         "revoked_at");
}

// Here the member is named by removed_identity_key_id, and the error order is that of removal_row.
Result<rec::FamilyMembershipRevocation, SqliteError> sqlite_row_to_family_membership_revocation(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  return removal_row<rec::FamilyMembershipRevocation>(row, memo, "family_key_id", "removed_identity_key_id",
                                                       "removed_at");
}

// Differs from the family version only in the group column and the record type.
Result<rec::CommunityMembershipRevocation, SqliteError> sqlite_row_to_community_membership_revocation(
    const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  return removal_row<rec::CommunityMembershipRevocation>(row, memo, "community_key_id", "removed_identity_key_id",
                                                          "removed_at");
}

// Times are fetched first and converted after the ids, except withdrawn_at, which waits until the
// evidence has been read.
Result<LocationProof, SqliteError> sqlite_row_to_location_proof(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  FED_TRY(asserted_at, f.text_view("asserted_at"));
  FED_TRY(valid_until, f.opt_text_view("valid_until"));
  FED_TRY(withdrawn_at, f.opt_text_view("withdrawn_at"));
  FED_TRY(resolution, f.i64("cell_resolution"));
  FED_TRY(subject, f.text("subject_key_id"));
  FED_TRY(cell, f.text("cell_id"));
  FED_TRY(asserted, sqlite_stored_time(*asserted_at));
  FED_TRY(until, sqlite_stored_time(*valid_until));
  // Kept as raw bytes that the record owns. The key table has a column of the same name, but there
  // it holds JSON text.
  FED_TRY(evidence, f.opt_blob("attestation_evidence"));
  FED_TRY(withdrawn, sqlite_stored_time(*withdrawn_at));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
  // Filled by position. The resolution keeps its low eight bits: 9 stays 9, and 265 also becomes
  // 9.
  return LocationProof{std::move(*subject), std::move(*cell),     static_cast<std::uint8_t>(*resolution & 0xff),
                       *asserted,           *until,               std::move(*evidence),
                       *withdrawn,          std::move(*hash)};
}

// Only the JSON parse of detail is lenient. A detail column that cannot be read as text still
// fails the row, and so does a malformed emitted_at.
Result<HardCaseEvent, SqliteError> sqlite_row_to_hard_case_event(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  FED_TRY(detail_text, f.text_view("detail"));
  FED_TRY(emitted_at, f.text_view("emitted_at"));
  FED_TRY(event_id, f.text("event_id"));
  FED_TRY(kind, f.text("kind"));
  FED_TRY(target, f.opt_text("target_key_id"));
  FED_TRY(subject, f.opt_text("subject_key_id"));
  // A detail that is not JSON is kept as an empty object: the event itself is still worth listing.
  json::Value detail = json::Object{};
  if (auto v = json::parse(*detail_text)) detail = std::move(*v);
  FED_TRY(emitted, sqlite_stored_time(*emitted_at));
  return HardCaseEvent{std::move(*event_id), std::move(*kind), std::move(*target), std::move(*subject),
                       std::move(detail), *emitted};
}

// Each time is converted right after it is fetched, unlike in most decoders above, so a malformed
// asserted_at is reported before last_seen_at is even read.
Result<TransportDestination, SqliteError> sqlite_row_to_transport_destination(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  FED_TRY(occurrence, f.text("occurrence_key_id"));
  FED_TRY(kind, f.text("transport_kind"));
  FED_TRY(destination, f.text("destination"));
  FED_TRY(asserted_at, f.text_view("asserted_at"));
  FED_TRY(asserted, sqlite_stored_time(*asserted_at));
  FED_TRY(last_seen_at, f.opt_text_view("last_seen_at"));
  FED_TRY(last_seen, sqlite_stored_time(*last_seen_at));
  return TransportDestination{std::move(*occurrence), std::move(*kind), std::move(*destination), *asserted,
                              *last_seen};
}

// Interleaves reads and conversions in the same way: a malformed until wins over an unreadable
// added_at. identity_hash stays a blob here and is not turned into hex.
Result<rec::BlackholeRecord, SqliteError> sqlite_row_to_blackhole_record(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  FED_TRY(identity_hash, f.blob("identity_hash"));
  FED_TRY(until_text, f.opt_text_view("until"));
  FED_TRY(until, sqlite_stored_time(*until_text));
  FED_TRY(reason, f.opt_text("reason"));
  FED_TRY(added_text, f.text_view("added_at"));
  FED_TRY(added, sqlite_stored_time(*added_text));
  FED_TRY(hits, f.i64("hits"));
  FED_TRY(hash, f.text("dizoziz_row_hash"));
  return rec::BlackholeRecord{std::move(*identity_hash), *until, std::move(*reason), *added, *hits, std::move(*hash)};
}

// The one row decoder here that fails with FederationError. The column reads sit in a lambda that
// returns SqliteError, so FED_TRY works inside it unchanged and the error type is converted in one
// place.
Result<rec::PeerMetadataRow, FederationError> sqlite_row_to_peer_metadata(const SqliteRow& row) {
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  auto read = [&]() -> Result<std::tuple<PeerMetadataRaw, std::optional<Timestamp>, Timestamp>, SqliteError> {
    PeerMetadataRaw raw;
    FED_TRY(key_id, f.text("key_id"));
    FED_TRY(alias, f.opt_text("alias"));
    FED_TRY(trust, f.text("trust"));
    FED_TRY(notes, f.opt_text("notes"));
    FED_TRY(policy, f.opt_text("policy_blob"));
    FED_TRY(transport, f.opt_text("transport_identity"));
    // Kept as stored text in the raw record, so this function does not check it as a time.
    // removed_at and updated_at are converted here and travel beside the raw record in the tuple.
    FED_TRY(inserted, f.text("inserted_at"));
    FED_TRY(removed_text, f.opt_text_view("removed_at"));
    FED_TRY(removed, sqlite_stored_time(*removed_text));
    FED_TRY(updated_text, f.text_view("updated_at"));
    FED_TRY(updated, sqlite_stored_time(*updated_text));
    raw.key_id = std::move(*key_id);
    raw.alias = std::move(*alias);
    raw.trust = std::move(*trust);
    raw.notes = std::move(*notes);
    raw.policy_blob = std::move(*policy);
    raw.transport_identity = std::move(*transport);
    raw.inserted_at = std::move(*inserted);
    return std::make_tuple(std::move(raw), *removed, *updated);
  };
  auto columns = read();
  // Only the message survives the change of error type.
  if (!columns) return fail(FederationError::backend(columns.error().message));
  // These names refer into the tuple held by columns, so moving raw below moves the tuple's own
  // element without a copy.
  auto& [raw, removed, updated] = *columns;
  return peer_metadata_from_raw(std::move(raw), removed, updated);
}

// Runs an already prepared statement to its end and returns one entry per row, in the order of the
// query. The statement must select id, envelope and signature as its columns 0, 1 and 2, since
// they are read by position. The result is all or nothing: a single failure discards the rows
// gathered so far. No rows give an empty list, not an error.
Result<std::vector<HybridPendingRow>, FederationError> sqlite_collect_pending(SqliteStatement& stmt,
                                                                            PendingTable table) {
  const PendingColumns names = pending_columns(table);
  // Pass 1 collects the texts while the statement runs; the envelopes are parsed only after it has
  // finished, so the connection is not held for the parsing.
  struct Triple {
    std::string id, envelope, signature;
  };
  std::vector<Triple> triples;
  // Puts the listing's name for this table in front of the message, so step and column failures of
  // the different tables can be told apart.
  auto step_failure = [&](const SqliteError& e) {
    return FederationError::backend(fmt::concat(names.sqlite_listing, ": ", e.message));
  };
  for (;;) {
    auto more = stmt.step();
    // A failed step and the end of the rows are separate results: the first ends the listing with
    // an error, the second leaves the loop normally.
    if (!more) return fail(step_failure(more.error()));
    if (!*more) break;
    auto id = stmt.text(0);
    if (!id) return fail(step_failure(id.error()));
    auto envelope = stmt.text(1);
    if (!envelope) return fail(step_failure(envelope.error()));
    auto signature = stmt.text(2);
    if (!signature) return fail(step_failure(signature.error()));
    // The texts are stored as owned strings because SQLite's column pointers become invalid at the
    // next step.
    triples.push_back({std::move(*id), std::move(*envelope), std::move(*signature)});
  }
  std::vector<HybridPendingRow> out;
  // Each triple either yields exactly one entry or ends the function, so this capacity is never
  // exceeded.
  out.reserve(triples.size());
  // Taken by non-const reference so that the id and signature can be moved out. The envelope text
  // is only parsed, and its parsed value goes into the entry.
  for (Triple& t : triples) {
    auto envelope = json::parse(t.envelope);
    // The first malformed envelope in query order decides the error. The message names the
    // envelope column but not the row's id.
    if (!envelope) {
      return fail(FederationError::backend(fmt::concat(names.envelope, " decode: ", envelope.error().message())));
    }
    out.push_back({std::move(t.id), std::move(*envelope), std::move(t.signature)});
  }
  return out;
}

#undef FED_TRY

}  // namespace quarn::store::fed
