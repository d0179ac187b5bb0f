// The node stores on PostgreSQL: statements, binding and row reading. Ids are uuid values, read
// back as their lower-case hyphenated text; times timestamptz. `payload_text` keeps a payload's
// exact text (jsonb would rewrite its numbers) beside the jsonb `payload` that filters read.
#include <array>
#include <string>

#include "quarnnode/steps.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode {
namespace {

namespace pg = store::pg;
using errors::NodeStoreError;
using pg::PgError;
using pg::PgParam;
using pg::PgRow;
using Session = pg::PgSession<NodeStoreError>;

constexpr std::string_view kSqlInsertContribution =
    "INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
    "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, "
    "announcement_priority, announcement_authority_class, media_content_sha256, key_grant_recipient_key_id, "
    "takedown_legal_basis, key_grant_stream_id, key_grant_stream_epoch, payload_text) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, $8, $9, $10, $11, TRUE, $12, $13, $14, $15, $16, $17, $18, $19, $20)";
// A witness set stored as JSON null reads as none.
constexpr std::string_view kSqlSelectContributions =
    "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload_text, "
    "NULLIF(witness_set, 'null'::jsonb)::text, submitted_at, signature FROM quarnnode.contributions ";
constexpr std::string_view kSqlRoutable =
    "SELECT contributor_id, expertise FROM quarnnode.expertise_ledger WHERE domain = $1 AND language = $2 AND "
    "expertise > 0 AND is_active = TRUE ORDER BY expertise DESC, contributor_id COLLATE \"C\" ASC";
constexpr std::string_view kSqlInsertVote =
    "INSERT INTO quarnnode.votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, "
    "signing_key_id, signature_verified, dizoziz_row_hash, subject, payload_text) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9, TRUE, $10, $11, $12)";
constexpr std::string_view kSqlSelectVotes =
    "SELECT vote_id::text, contribution_id::text, voter_id, domain, language, payload_text, cast_at, signature, "
    "subject FROM quarnnode.votes ";
constexpr std::string_view kSqlStanding =
    "SELECT COALESCE(c.balance, 0)::float8 AS credits, COALESCE(e.expertise, 0)::float8 AS expertise, "
    "COALESCE(e.is_active, FALSE) AS is_active FROM (SELECT 1) _ LEFT JOIN quarnnode.credits_ledger c ON "
    "c.contributor_id = $1 AND c.domain = $2 AND c.language = $3 AND c.subject = $4 LEFT JOIN "
    "quarnnode.expertise_ledger e ON e.contributor_id = $1 AND e.domain = $2 AND e.language = $3";

// The attestation tables, in the order of AttestationTable: (own id, reference, signer, payload,
// instant, signature, signer again, verified, signature again as the row hash, the exact payload text).
constexpr std::array<std::string_view, 4> kSqlInsertAttestation = {
    "INSERT INTO quarnnode.moderation_events (moderation_id, target_contributor, accuser_id, payload, filed_at, "
    "signature, signing_key_id, signature_verified, dizoziz_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, TRUE, $8, $9)",
    "INSERT INTO quarnnode.slashing_attestations (slashing_id, moderation_id, adjudicator_id, payload, attested_at, "
    "signature, signing_key_id, signature_verified, dizoziz_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, TRUE, $8, $9)",
    "INSERT INTO quarnnode.reconsideration_requests (request_id, slashing_id, requester_id, payload, requested_at, "
    "signature, signing_key_id, signature_verified, dizoziz_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, TRUE, $8, $9)",
    "INSERT INTO quarnnode.reconsideration_attestations (reconsideration_id, request_id, adjudicator_id, payload, "
    "attested_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, payload_text) VALUES ($1, $2, $3, "
    "$4, $5, $6, $7, TRUE, $8, $9)",
};

constexpr std::string_view kSqlInsertPromotion =
    "INSERT INTO quarnnode.promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
    "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, "
    "aggregate_evidence_text) VALUES ($1, $2, $3::text::uuid[], $4, $5, $6, $7, $8, TRUE, $9, $10)";
constexpr std::string_view kSqlRegisteredKeys =
    "SELECT k.key_id, k.valid_from, k.valid_until, r.effective_at FROM quarnvorn.federation_keys k LEFT JOIN "
    "quarnvorn.federation_revocations r ON r.revoked_key_id = k.key_id WHERE k.pubkey_ed25519_base64 = $1";

// The plain node listings, in the order of NodeListing, before their order (kSqlListingOrder). Ids
// order as their bytes, which for a uuid is the order of its lower-case text, as on SQLite.
constexpr std::array<std::string_view, 4> kSqlListing = {
    "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload_text, "
    "NULLIF(witness_set, 'null'::jsonb)::text, submitted_at, signature FROM quarnnode.contributions WHERE "
    "subject_kind = 'takedown_notice' AND media_content_sha256 = $1",
    "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload_text, "
    "NULLIF(witness_set, 'null'::jsonb)::text, submitted_at, signature FROM quarnnode.contributions WHERE "
    "subject_kind = 'key_grant' AND key_grant_recipient_key_id = $1",
    "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload_text, "
    "NULLIF(witness_set, 'null'::jsonb)::text, submitted_at, signature FROM quarnnode.contributions WHERE "
    "subject_kind = 'key_grant' AND media_content_sha256 = $1 AND key_grant_recipient_key_id = $2",
    "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload_text, "
    "NULLIF(witness_set, 'null'::jsonb)::text, submitted_at, signature FROM quarnnode.contributions WHERE "
    "subject_kind = 'key_grant' AND key_grant_stream_id = $1 AND key_grant_stream_epoch = $2",
};
constexpr std::string_view kSqlListingOrder = " ORDER BY submitted_at DESC, contribution_id DESC";
// Oldest first, so a retirement writes its supersessions in the same order on both backends.
constexpr std::string_view kSqlAuthorGrants =
    "SELECT contribution_id::text, domain, language, payload_text FROM quarnnode.contributions WHERE "
    "subject_kind = 'key_grant' AND author_id = $1 ORDER BY submitted_at ASC, contribution_id ASC";

NodeStoreError map_failure(const pg::PgFailure& f) { return NodeStoreError::from_graph(graph_pg_error(f.cause, f.op)); }

Result<Session, NodeStoreError> open(pg::PostgresBackend& b) { return Session::checkout(b, &map_failure, "pool"); }

pg::Uuid uuid(const util::Uuid16& id) { return pg::Uuid{id}; }

json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }


// Appends a parameter and its predicate "<column> = $N<cast>".
void equal(std::vector<std::string>& clauses, std::vector<PgParam>& params, std::string_view column, PgParam v,
           std::string_view cast = {}) {
  params.push_back(std::move(v));
  clauses.push_back(fmt::concat(column, " = $", params.size(), cast));
}

void after(std::vector<std::string>& clauses, std::vector<PgParam>& params, std::string_view time_column,
           std::string_view id_column, const Keyset& k) {
  params.push_back(pg::timestamptz(k.at.to_sys_micros()));
  const std::size_t ts = params.size();
  params.push_back(pg::uuid(uuid(k.id)));
  clauses.push_back(fmt::concat("(", time_column, ", ", id_column, ") < ($", ts, ", $", params.size(), ")"));
}

// The listing's statement and its parameters: the filter's equalities, the keyset, the limit.
std::string contribution_statement(const ContributionQuery& q, std::vector<PgParam>& params) {
  const ContributionsFilter& f = *q.filter;
  std::vector<std::string> clauses;
  if (f.contribution_type) equal(clauses, params, "contribution_type", pg::text(json::wire_name(*f.contribution_type)));
  if (f.domain) equal(clauses, params, "domain", pg::text(*f.domain));
  if (f.language) equal(clauses, params, "language", pg::text(*f.language));
  if (f.subject_kind) equal(clauses, params, "subject_kind", pg::text(*f.subject_kind));
  if (f.author_id) equal(clauses, params, "author_id", pg::text(*f.author_id));
  if (f.is_canonical) equal(clauses, params, "is_canonical", pg::boolean(*f.is_canonical));
  if (f.priority) equal(clauses, params, "announcement_priority", pg::text(json::wire_name(*f.priority)));
  if (f.authority_class) {
    equal(clauses, params, "announcement_authority_class", pg::text(json::wire_name(*f.authority_class)));
  }
  if (f.kind) {
    equal(clauses, params, "payload->'kind'", pg::jsonb(json::to_text(announcement_kind_to_value(*f.kind))),
          "::jsonb");
  }
  if (q.after) after(clauses, params, "submitted_at", "contribution_id", *q.after);
  params.push_back(pg::int8(q.limit));
  return fmt::concat(kSqlSelectContributions, where_clause(clauses),
                     " ORDER BY submitted_at DESC, contribution_id DESC LIMIT $", params.size());
}

std::string vote_statement(const VoteQuery& q, std::vector<PgParam>& params) {
  const VotesFilter& f = *q.filter;
  std::vector<std::string> clauses;
  if (q.contribution_id) equal(clauses, params, "contribution_id", pg::uuid(uuid(*q.contribution_id)));
  if (f.voter_id) equal(clauses, params, "voter_id", pg::text(*f.voter_id));
  if (f.domain) equal(clauses, params, "domain", pg::text(*f.domain));
  if (f.language) equal(clauses, params, "language", pg::text(*f.language));
  if (f.is_canonical) equal(clauses, params, "is_canonical", pg::boolean(*f.is_canonical));
  if (q.after) after(clauses, params, "cast_at", "vote_id", *q.after);
  params.push_back(pg::int8(q.limit));
  return fmt::concat(kSqlSelectVotes, where_clause(clauses), " ORDER BY cast_at DESC, vote_id DESC LIMIT $",
                     params.size());
}

Result<StoredContribution, PgError> read_contribution(const PgRow& r) {
  StoredContribution c;
  auto id = r.text(0);
  if (!id) return fail(std::move(id.error()));
  c.contribution_id = std::move(*id);
  std::string* texts[] = {&c.contribution_type, &c.domain, &c.language, &c.subject_kind, &c.author_id, &c.payload_text};
  for (int i = 0; i < 6; ++i) {
    auto t = r.text(i + 1);
    if (!t) return fail(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  auto w = r.opt_text(7);
  if (!w) return fail(std::move(w.error()));
  c.witness_text = std::move(*w);
  auto at = r.timestamp(8);
  if (!at) return fail(std::move(at.error()));
  c.submitted_at = from_pg(*at);
  auto sig = r.text(9);
  if (!sig) return fail(std::move(sig.error()));
  c.signature = std::move(*sig);
  return c;
}

Result<StoredVote, PgError> read_vote(const PgRow& r) {
  StoredVote v;
  auto id = r.text(0);
  if (!id) return fail(std::move(id.error()));
  auto contribution = r.opt_text(1);
  if (!contribution) return fail(std::move(contribution.error()));
  std::string* texts[] = {&v.voter_id, &v.domain, &v.language, &v.payload_text};
  for (int i = 0; i < 4; ++i) {
    auto t = r.text(i + 2);
    if (!t) return fail(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  auto at = r.timestamp(6);
  if (!at) return fail(std::move(at.error()));
  auto sig = r.text(7);
  if (!sig) return fail(std::move(sig.error()));
  auto subject = r.opt_text(8);
  if (!subject) return fail(std::move(subject.error()));
  v.vote_id = std::move(*id);
  v.contribution_id = std::move(*contribution);
  v.cast_at = from_pg(*at);
  v.signature = std::move(*sig);
  v.subject = std::move(*subject);
  return v;
}

// A listed column of a text type as its value's bytes, looked up once; none for NULL or any other
// column, which the checked getter then reads and names.
std::optional<std::string_view> plain_text(const PgRow& r, int column) {
  if (!pg::FromPg<std::string_view>::accepts(r.column_type(column))) return std::nullopt;
  const PgRow::Raw raw = r.raw(column);
  if (raw.data == nullptr) return std::nullopt;
  return std::string_view(raw.data, static_cast<std::size_t>(raw.length));
}

// The same for a column that may be NULL: an outer none for a value the checked getter refuses.
std::optional<std::optional<std::string_view>> plain_optional_text(const PgRow& r, int column) {
  if (!pg::FromPg<std::string_view>::accepts(r.column_type(column))) return std::nullopt;
  const PgRow::Raw raw = r.raw(column);
  if (raw.data == nullptr) return std::optional<std::string_view>{};
  return std::optional<std::string_view>(std::string_view(raw.data, static_cast<std::size_t>(raw.length)));
}

std::optional<json::Timestamp> plain_time(const PgRow& r, int column) {
  const auto type = r.column_type(column);
  if (!pg::FromPg<pg::Timestamp>::accepts(type)) return std::nullopt;
  const PgRow::Raw raw = r.raw(column);
  if (raw.data == nullptr) return std::nullopt;
  auto t = pg::FromPg<pg::Timestamp>::decode(type, raw.data, raw.length);
  if (!t) return std::nullopt;
  return from_pg(*t);
}

// The row as read_contribution_view reads it when every column holds what the put writes (each
// read once, nothing built for a failure); none otherwise, and the checked reading decides.
std::optional<ContributionView> plain_contribution_view(const PgRow& r) {
  if (r.column_count() != 10) return std::nullopt;
  ContributionView c;
  std::string_view* texts[] = {&c.contribution_id, &c.contribution_type, &c.domain,      &c.language,
                               &c.subject_kind,    &c.author_id,         &c.payload_text};
  for (int i = 0; i < 7; ++i) {
    auto t = plain_text(r, i);
    if (!t) return std::nullopt;
    *texts[i] = *t;
  }
  auto witness = plain_optional_text(r, 7);
  auto at = plain_time(r, 8);
  auto sig = plain_text(r, 9);
  if (!witness || !at || !sig) return std::nullopt;
  c.witness_text = *witness;
  c.submitted_at = *at;
  c.signature = *sig;
  return c;
}

std::optional<VoteView> plain_vote_view(const PgRow& r) {
  if (r.column_count() != 9) return std::nullopt;
  VoteView v;
  std::string_view* texts[] = {&v.voter_id, &v.domain, &v.language, &v.payload_text};
  for (int i = 0; i < 4; ++i) {
    auto t = plain_text(r, i + 2);
    if (!t) return std::nullopt;
    *texts[i] = *t;
  }
  auto id = plain_text(r, 0);
  auto contribution = plain_optional_text(r, 1);
  auto at = plain_time(r, 6);
  auto sig = plain_text(r, 7);
  auto subject = plain_optional_text(r, 8);
  if (!id || !contribution || !at || !sig || !subject) return std::nullopt;
  v.vote_id = *id;
  v.contribution_id = *contribution;
  v.cast_at = *at;
  v.signature = *sig;
  v.subject = *subject;
  return v;
}

// The row as read_contribution reads it, in the same order and with the same failures, as views
// into the fetched result.
Result<ContributionView, PgError> read_contribution_view(const PgRow& r) {
  if (auto plain = plain_contribution_view(r)) return *plain;
  ContributionView c;
  std::string_view* texts[] = {&c.contribution_id, &c.contribution_type, &c.domain,      &c.language,
                               &c.subject_kind,    &c.author_id,         &c.payload_text};
  for (int i = 0; i < 7; ++i) {
    auto t = r.get<std::string_view>(i);
    if (!t) return fail(std::move(t.error()));
    *texts[i] = *t;
  }
  auto w = r.get<std::optional<std::string_view>>(7);
  if (!w) return fail(std::move(w.error()));
  c.witness_text = *w;
  auto at = r.timestamp(8);
  if (!at) return fail(std::move(at.error()));
  c.submitted_at = from_pg(*at);
  auto sig = r.get<std::string_view>(9);
  if (!sig) return fail(std::move(sig.error()));
  c.signature = *sig;
  return c;
}

// The row as read_vote reads it, in the same order and with the same failures, as views.
Result<VoteView, PgError> read_vote_view(const PgRow& r) {
  if (auto plain = plain_vote_view(r)) return *plain;
  VoteView v;
  auto id = r.get<std::string_view>(0);
  if (!id) return fail(std::move(id.error()));
  auto contribution = r.get<std::optional<std::string_view>>(1);
  if (!contribution) return fail(std::move(contribution.error()));
  std::string_view* texts[] = {&v.voter_id, &v.domain, &v.language, &v.payload_text};
  for (int i = 0; i < 4; ++i) {
    auto t = r.get<std::string_view>(i + 2);
    if (!t) return fail(std::move(t.error()));
    *texts[i] = *t;
  }
  auto at = r.timestamp(6);
  if (!at) return fail(std::move(at.error()));
  auto sig = r.get<std::string_view>(7);
  if (!sig) return fail(std::move(sig.error()));
  auto subject = r.get<std::optional<std::string_view>>(8);
  if (!subject) return fail(std::move(subject.error()));
  v.vote_id = *id;
  v.contribution_id = *contribution;
  v.cast_at = from_pg(*at);
  v.signature = *sig;
  v.subject = *subject;
  return v;
}

}  // namespace

Result<void, NodeStoreError> insert_contribution(pg::PostgresBackend& b, const ContributionRow& row) {
  const ContributionEnvelope& e = *row.envelope;
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  // With no witness set the column holds the JSON value null.
  const std::string_view witness = row.witness_text ? std::string_view(*row.witness_text) : std::string_view("null");
  auto n = s->exec("put_contribution", kSqlInsertContribution, pg::uuid(uuid(row.id)),
                   json::wire_name(e.contribution_type), std::string_view(e.subject.domain),
                   std::string_view(e.subject.language), row.subject_kind, std::string_view(e.author_id),
                   pg::jsonb(row.payload_text), pg::jsonb(witness), e.submitted_at,
                   std::string_view(e.signature.ed25519), std::string_view(e.author_id),
                   std::string_view(e.signature.ed25519), row.announcement_priority, row.announcement_authority_class,
                   row.media_content_sha256, row.key_grant_recipient_key_id, row.takedown_legal_basis,
                   row.key_grant_stream_id, row.key_grant_stream_epoch, std::string_view(row.payload_text));
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<StoredContribution>, NodeStoreError> select_contributions(pg::PostgresBackend& b,
                                                                             const ContributionQuery& q) {
  std::vector<PgParam> params;
  const std::string sql = contribution_statement(q, params);
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->all("list_contributions", sql, read_contribution, params);
}

Result<void, NodeStoreError> scan_contributions(pg::PostgresBackend& b, const ContributionQuery& q,
                                                const ContributionSink& on_row) {
  std::vector<PgParam> params;
  const std::string sql = contribution_statement(q, params);
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->each(
      "list_contributions", sql,
      [&](const PgRow& r) -> Result<void, NodeStoreError> {
        auto view = read_contribution_view(r);
        if (!view) return fail(s->failure("list_contributions", view.error()));
        return on_row(*view);
      },
      params);
}

Result<std::vector<RoutableContributor>, NodeStoreError> select_routable(pg::PostgresBackend& b,
                                                                         std::string_view domain,
                                                                         std::string_view language) {
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->all(
      "routable_contributors", kSqlRoutable,
      [](const PgRow& r) -> Result<RoutableContributor, PgError> {
        auto id = r.text(0);
        if (!id) return fail(std::move(id.error()));
        auto expertise = r.f64(1);
        if (!expertise) return fail(std::move(expertise.error()));
        return RoutableContributor{std::move(*id), *expertise};
      },
      domain, language);
}

Result<void, NodeStoreError> insert_vote(pg::PostgresBackend& b, const VoteRow& row) {
  const VoteEnvelope& v = *row.vote;
  std::optional<pg::Uuid> contribution;
  if (row.contribution_id) contribution = uuid(*row.contribution_id);
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec("cast_vote", kSqlInsertVote, pg::uuid(uuid(row.id)), contribution, std::string_view(v.voter_id),
                   std::string_view(v.cell.domain), std::string_view(v.cell.language), pg::jsonb(row.payload_text),
                   v.cast_at, std::string_view(v.signature.ed25519), std::string_view(v.voter_id),
                   std::string_view(v.signature.ed25519), v.cell.subject, std::string_view(row.payload_text));
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<StoredVote>, NodeStoreError> select_votes(pg::PostgresBackend& b, const VoteQuery& q) {
  std::vector<PgParam> params;
  const std::string sql = vote_statement(q, params);
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->all("list_votes", sql, read_vote, params);
}

Result<void, NodeStoreError> scan_votes(pg::PostgresBackend& b, const VoteQuery& q, const VoteSink& on_row) {
  std::vector<PgParam> params;
  const std::string sql = vote_statement(q, params);
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->each(
      "list_votes", sql,
      [&](const PgRow& r) -> Result<void, NodeStoreError> {
        auto view = read_vote_view(r);
        if (!view) return fail(s->failure("list_votes", view.error()));
        return on_row(*view);
      },
      params);
}

Result<LedgerStanding, NodeStoreError> read_standing(pg::PostgresBackend& b, std::string_view contributor_id,
                                                    std::string_view domain, std::string_view language,
                                                    std::string_view subject) {
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->required(
      "read_vote_weight", kSqlStanding,
      [](const PgRow& r) -> Result<LedgerStanding, PgError> {
        auto credits = r.f64(0);
        if (!credits) return fail(std::move(credits.error()));
        auto expertise = r.f64(1);
        if (!expertise) return fail(std::move(expertise.error()));
        auto active = r.boolean(2);
        if (!active) return fail(std::move(active.error()));
        return LedgerStanding{*credits, *expertise, *active};
      },
      contributor_id, domain, language, subject);
}

Result<void, NodeStoreError> insert_attestation(pg::PostgresBackend& b, const AttestationRow& row) {
  const std::string_view sql = kSqlInsertAttestation[static_cast<std::size_t>(row.table)];
  PgParam ref = row.ref_id ? pg::uuid(uuid(*row.ref_id)) : pg::text(row.target_contributor);
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(row.op, sql, pg::uuid(uuid(row.id)), std::move(ref), row.signer, pg::jsonb(row.payload_text),
                   row.at, row.ed25519, row.signer, row.ed25519, std::string_view(row.payload_text));
  if (!n) return fail(std::move(n.error()));
  return {};
}

// A uuid[] literal of lower-case hyphenated ids, {id,id}, sent as text and cast by the statement;
// written into room made once.
std::string uuid_array(const std::vector<util::Uuid16>& ids) {
  std::string out(ids.empty() ? 2 : 1 + ids.size() * (util::kUuidTextSize + 1), '\0');
  char* p = out.data();
  *p++ = '{';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) *p++ = ',';
    p = util::put_uuid_text(p, ids[i]);
  }
  *p = '}';
  return out;
}

Result<void, NodeStoreError> insert_promotion(pg::PostgresBackend& b, const PromotionRow& row) {
  constexpr std::string_view op = "put_promotion_attestation";
  const PromotionAttestation& a = *row.attestation;
  const std::string signed_ids = uuid_array(row.target_ids);
  // Without a repeat the distinct ids are the signed ones, in the same order.
  const std::string targets = row.distinct.size() == row.target_ids.size() ? signed_ids : uuid_array(row.distinct);
  const auto [table, key] = promotion_target(a.target_kind);
  // The UPDATE locks the targets until COMMIT: a concurrent promotion of the same rows waits. The
  // ids are a relation of their own, read once: "key = ANY($1::text::uuid[])" would cast the text
  // again for every row a sequential scan visits, which a plan made before the table's statistics
  // caught up chooses (seconds for 1000 targets among 10^4 rows).
  const std::string update = fmt::concat("UPDATE quarnnode.", table,
                                         " AS t SET is_canonical = TRUE, canonicalized_at = NOW() FROM "
                                         "unnest($1::text::uuid[]) AS target(id) WHERE t.", key, " = target.id");
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->transaction("begin", "commit", [&](Session& tx) -> Result<void, NodeStoreError> {
    auto n = tx.exec(op, kSqlInsertPromotion, pg::uuid(uuid(row.id)), json::wire_name(a.target_kind),
                     std::string_view(signed_ids), std::string_view(a.attested_by), pg::jsonb(row.evidence_text),
                     a.attested_at, std::string_view(a.signature.ed25519), std::string_view(a.attested_by),
                     std::string_view(a.signature.ed25519), std::string_view(row.evidence_text));
    if (!n) return fail(std::move(n.error()));
    auto affected = tx.exec("put_promotion_attestation UPDATE", update, std::string_view(targets));
    if (!affected) return fail(std::move(affected.error()));
    if (*affected != row.distinct.size()) {
      return fail(targets_not_present(fmt::concat("quarnnode.", table), row.distinct.size(), *affected));
    }
    return {};
  });
}

Result<std::vector<RegisteredKey>, NodeStoreError> registered_keys(pg::PostgresBackend& b, std::string_view pubkey) {
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->all(
      "put_promotion_attestation attester", kSqlRegisteredKeys,
      [](const PgRow& r) -> Result<RegisteredKey, PgError> {
        RegisteredKey k;
        auto key_id = r.text(0);
        if (!key_id) return fail(std::move(key_id.error()));
        k.key_id = std::move(*key_id);
        auto from = r.timestamp(1);
        if (!from) return fail(std::move(from.error()));
        k.valid_from = from_pg(*from);
        auto until = r.opt_timestamp(2);
        if (!until) return fail(std::move(until.error()));
        if (*until) k.valid_until = from_pg(**until);
        auto revoked = r.opt_timestamp(3);
        if (!revoked) return fail(std::move(revoked.error()));
        if (*revoked) k.revoked_at = from_pg(**revoked);
        return k;
      },
      pubkey);
}

Result<std::vector<StoredContribution>, NodeStoreError> select_listing(pg::PostgresBackend& b,
                                                                       const NodeListingQuery& q) {
  std::vector<PgParam> params{pg::text(q.first)};
  if (q.listing == NodeListing::KeyGrantsForContent) params.push_back(pg::text(q.second));
  if (q.listing == NodeListing::KeyGrantsForStreamEpoch) params.push_back(pg::int8(q.epoch));
  std::string sql(kSqlListing[static_cast<std::size_t>(q.listing)]);
  if (const ListingWindow* w = q.window) {
    auto bound = [&](std::string_view predicate, const json::Timestamp& t) {
      params.push_back(pg::timestamptz(t.to_sys_micros()));
      sql += fmt::concat(" AND submitted_at ", predicate, " $", params.size());
    };
    if (w->author) {
      params.push_back(pg::text(*w->author));
      sql += fmt::concat(" AND author_id = $", params.size());
    }
    if (w->since) bound(">=", *w->since);
    if (w->until) bound("<", *w->until);
    if (w->before) {
      params.push_back(pg::timestamptz(w->before->to_sys_micros()));
      sql += fmt::concat(" AND (submitted_at < $", params.size());
      if (w->at) {
        // The cursor's id is any text: compared as text, bytewise, as in memory.
        params.push_back(pg::timestamptz(w->at->to_sys_micros()));
        params.push_back(pg::text(w->last_id));
        sql += fmt::concat(" OR (submitted_at = $", params.size() - 1, " AND contribution_id::text COLLATE \"C\" < $",
                           params.size(), ")");
      }
      sql += ")";
    }
    sql += kSqlListingOrder;
    params.push_back(pg::int8(w->limit));
    sql += fmt::concat(" LIMIT $", params.size());
  } else {
    sql += kSqlListingOrder;
  }
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->all(q.op, sql, read_contribution, params);
}

// Every row is read before the client goes back to the pool, which happens when this returns:
// the retirement's emissions each take a client of their own, never while this one is held.
Result<std::vector<AuthorGrant>, NodeStoreError> select_author_grants(pg::PostgresBackend& b, std::string_view author) {
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  return s->all(
      "retire_key_grants list", kSqlAuthorGrants,
      [](const PgRow& r) { return AuthorGrant::from_row(r); },
      author);
}

}  // namespace quarn::quarnnode
