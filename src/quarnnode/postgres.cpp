// The node store on PostgreSQL: statements, binding and row reading. Ids are uuid values, read
// back as their lower-case hyphenated text; times timestamptz. `payload_text` keeps a payload's
// exact text (jsonb would rewrite its numbers) beside the jsonb `payload` that filters read.
#include <array>
#include <string>

#include "quarnnode/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode {

namespace pg = store::pg;
using pg::PgError;
using pg::PgParam;
using pg::PgRow;

template <>
struct NodeSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<NodeStoreError>;
  using Error = PgError;
  using Params = std::vector<PgParam>;

  static constexpr std::string_view kSqlInsertContribution =
      "INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
      "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, "
      "announcement_priority, announcement_authority_class, media_content_sha256, key_grant_recipient_key_id, "
      "takedown_legal_basis, key_grant_stream_id, key_grant_stream_epoch, payload_text) VALUES ($1, $2, $3, $4, $5, "
      "$6, $7, $8, $9, $10, $11, TRUE, $12, $13, $14, $15, $16, $17, $18, $19, $20)";
  // A witness set stored as JSON null reads as none.
  static constexpr std::string_view kSqlSelectContributions =
      "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, payload_text, "
      "NULLIF(witness_set, 'null'::jsonb)::text, submitted_at, signature FROM quarnnode.contributions ";
  static constexpr std::string_view kSqlRoutable =
      "SELECT contributor_id, expertise FROM quarnnode.expertise_ledger WHERE domain = $1 AND language = $2 AND "
      "expertise > 0 AND is_active = TRUE ORDER BY expertise DESC, contributor_id COLLATE \"C\" ASC";
  static constexpr std::string_view kSqlInsertVote =
      "INSERT INTO quarnnode.votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, "
      "signing_key_id, signature_verified, dizoziz_row_hash, subject, payload_text) VALUES ($1, $2, $3, $4, $5, $6, "
      "$7, $8, $9, TRUE, $10, $11, $12)";
  static constexpr std::string_view kSqlSelectVotes =
      "SELECT vote_id::text, contribution_id::text, voter_id, domain, language, payload_text, cast_at, signature, "
      "subject FROM quarnnode.votes ";
  static constexpr std::string_view kSqlStanding =
      "SELECT COALESCE(c.balance, 0)::float8 AS credits, COALESCE(e.expertise, 0)::float8 AS expertise, "
      "COALESCE(e.is_active, FALSE) AS is_active FROM (SELECT 1) _ LEFT JOIN quarnnode.credits_ledger c ON "
      "c.contributor_id = $1 AND c.domain = $2 AND c.language = $3 AND c.subject = $4 LEFT JOIN "
      "quarnnode.expertise_ledger e ON e.contributor_id = $1 AND e.domain = $2 AND e.language = $3";

  // The attestation tables, in the order of AttestationTable: (own id, reference, signer, payload,
  // instant, signature, signer again, verified, signature again as the row hash, the exact payload text).
  static constexpr std::array<std::string_view, 4> kSqlInsertAttestation = {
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

  static constexpr std::string_view kSqlInsertPromotion =
      "INSERT INTO quarnnode.promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
      "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, "
      "aggregate_evidence_text) VALUES ($1, $2, $3::text::uuid[], $4, $5, $6, $7, $8, TRUE, $9, $10)";
  static constexpr std::string_view kSqlRegisteredKeys =
      "SELECT k.key_id, k.valid_from, k.valid_until, r.effective_at FROM quarnvorn.federation_keys k LEFT JOIN "
      "quarnvorn.federation_revocations r ON r.revoked_key_id = k.key_id WHERE k.pubkey_ed25519_base64 = $1";

  // The plain node listings, in the order of NodeListing, before their order (kSqlListingOrder). Ids
  // order as their bytes, which for a uuid is the order of its lower-case text, as on SQLite.
  static constexpr std::array<std::string_view, 4> kSqlListing = {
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
  static constexpr std::string_view kSqlListingOrder = " ORDER BY submitted_at DESC, contribution_id DESC";
  // Oldest first, so a retirement writes its supersessions in the same order on both backends.
  static constexpr std::string_view kSqlAuthorGrants =
      "SELECT contribution_id::text, domain, language, payload_text FROM quarnnode.contributions WHERE "
      "subject_kind = 'key_grant' AND author_id = $1 ORDER BY submitted_at ASC, contribution_id ASC";

  static constexpr std::string_view kOpRoutableRows = "routable_contributors";
  // A failed statement names the operation: one step.
  struct Steps {
    std::string_view label;
    std::string_view names() const { return label; }
    std::string_view row() const { return label; }
  };
  static Steps steps(std::string_view label, bool = false) { return Steps{label}; }
  static constexpr std::string_view kLogTarget = "quarn_dizoziz::quarnnode::postgres";

  // One pooled client per call, taken once; `op` is not needed to name its failure.
  static Result<Session, NodeStoreError> open(Backend& b, std::string_view op = {});

  // Run-time arguments: texts, booleans, uuids, timestamptz values, bigints.
  static constexpr std::string_view kParam = "$";
  static PgParam text(std::string_view s) { return pg::text(s); }
  static PgParam flag(bool b) { return pg::boolean(b); }
  static PgParam id(const util::Uuid16& u) { return pg::uuid(pg::Uuid{u}); }
  static PgParam time(const json::Timestamp& t) { return pg::timestamptz(t.to_sys_micros()); }
  static PgParam count(std::int64_t n) { return pg::int8(n); }
  static PgParam kind_value(const json::Value& v) { return pg::jsonb(json::to_text(v)); }
  static std::string kind_condition(std::size_t n) { return fmt::concat("payload->'kind' = $", n, "::jsonb"); }
  static std::string keyset_condition(std::string_view time_column, std::string_view id_column, std::size_t ts,
                                      std::size_t id) {
    return fmt::concat("(", time_column, ", ", id_column, ") < ($", ts, ", $", id, ")");
  }
  // The cursor's id is any text: compared as text, bytewise, as in memory.
  static constexpr std::string_view kListingIdBelow = "contribution_id::text COLLATE \"C\" < ";

  static Result<StoredContribution, PgError> read_contribution(const PgRow& r);
  // The same; a failed read is reported as the listing's one step by the session.
  static Result<StoredContribution, PgError> read_contribution(const PgRow& r, std::string_view) {
    return read_contribution(r);
  }
  static Result<StoredVote, PgError> read_vote(const PgRow& r);
  static Result<RegisteredKey, PgError> read_registered_key(const PgRow& r);

  static Result<void, NodeStoreError> insert_contribution(Backend& b, const ContributionRow& row);
  static Result<void, NodeStoreError> insert_vote(Backend& b, const VoteRow& row);
  static Result<void, NodeStoreError> insert_attestation(Backend& b, const AttestationRow& row);
  // The promotion's row and one UPDATE of every target, in one transaction that `all_flipped`
  // then keeps or rolls back.
  static Result<void, NodeStoreError> insert_promotion(Backend& b, const PromotionRow& row,
                                                       const FlipCheck& all_flipped);
  // The credits and the expertise of the contributor in one statement.
  static Result<LedgerStanding, NodeStoreError> read_standing(Backend& b, std::string_view contributor_id,
                                                              std::string_view domain, std::string_view language,
                                                              std::string_view subject);

  static Result<void, NodeStoreError> scan_contribution_page(Backend& b, const std::string& sql, const Params& params,
                                                             PageText& page, const ContributionSink& on_row);
  static Result<void, NodeStoreError> scan_vote_page(Backend& b, const std::string& sql, const Params& params,
                                                     PageText& page, const VoteSink& on_row);
};

namespace {

NodeStoreError map_failure(const pg::PgFailure& f) { return NodeStoreError::from_graph(graph_pg_error(f.cause, f.op)); }

// A promotion's failed COMMIT is a backend failure whatever its SQLSTATE: a constraint that shows
// only there (a deferred foreign key) is no conflict of the call's own rows.
constexpr std::string_view kCommit = "commit";
NodeStoreError map_promotion_failure(const pg::PgFailure& f) {
  if (f.op == kCommit) return NodeStoreError::backend(fmt::concat(f.op, ": ", pg_failure(f.cause).text()));
  return map_failure(f);
}

pg::Uuid uuid(const util::Uuid16& id) { return pg::Uuid{id}; }

json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

Result<StoredContribution, PgError> stored_contribution_of(const PgRow& r) {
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

Result<StoredVote, PgError> stored_vote_of(const PgRow& r) {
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

}  // namespace

Result<NodeSql<engine::PostgresDialect>::Session, NodeStoreError> NodeSql<engine::PostgresDialect>::open(
    Backend& b, std::string_view) {
  return Session::checkout(b, &map_failure, "pool");
}

Result<StoredContribution, PgError> NodeSql<engine::PostgresDialect>::read_contribution(const PgRow& r) {
  return stored_contribution_of(r);
}

Result<StoredVote, PgError> NodeSql<engine::PostgresDialect>::read_vote(const PgRow& r) { return stored_vote_of(r); }

Result<void, NodeStoreError> NodeSql<engine::PostgresDialect>::insert_contribution(Backend& b,
                                                                                   const ContributionRow& row) {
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

// Every row is read as its view and handed to `on_row`: none is written straight from the result.
Result<void, NodeStoreError> NodeSql<engine::PostgresDialect>::scan_contribution_page(
    Backend& b, const std::string& sql, const Params& params, PageText&, const ContributionSink& on_row) {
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

Result<void, NodeStoreError> NodeSql<engine::PostgresDialect>::insert_vote(Backend& b, const VoteRow& row) {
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

Result<void, NodeStoreError> NodeSql<engine::PostgresDialect>::scan_vote_page(
    Backend& b, const std::string& sql, const Params& params, PageText&, const VoteSink& on_row) {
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

Result<LedgerStanding, NodeStoreError> NodeSql<engine::PostgresDialect>::read_standing(
    Backend& b, std::string_view contributor_id, std::string_view domain, std::string_view language,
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

Result<void, NodeStoreError> NodeSql<engine::PostgresDialect>::insert_attestation(
    Backend& b, const AttestationRow& row) {
  const std::string_view sql = kSqlInsertAttestation[static_cast<std::size_t>(row.table)];
  PgParam ref = row.ref_id ? pg::uuid(uuid(*row.ref_id)) : pg::text(row.target_contributor);
  auto s = open(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(row.op, sql, pg::uuid(uuid(row.id)), std::move(ref), row.signer, pg::jsonb(row.payload_text),
                   row.at, row.ed25519, row.signer, row.ed25519, std::string_view(row.payload_text));
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<void, NodeStoreError> NodeSql<engine::PostgresDialect>::insert_promotion(Backend& b, const PromotionRow& row,
                                                                                const FlipCheck& all_flipped) {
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
  auto s = Session::checkout(b, &map_promotion_failure, "pool");
  if (!s) return fail(std::move(s.error()));
  return s->transaction("begin", kCommit, [&](Session& tx) -> Result<void, NodeStoreError> {
    auto n = tx.exec(op, kSqlInsertPromotion, pg::uuid(uuid(row.id)), json::wire_name(a.target_kind),
                     std::string_view(signed_ids), std::string_view(a.attested_by), pg::jsonb(row.evidence_text),
                     a.attested_at, std::string_view(a.signature.ed25519), std::string_view(a.attested_by),
                     std::string_view(a.signature.ed25519), std::string_view(row.evidence_text));
    if (!n) return fail(std::move(n.error()));
    auto affected = tx.exec("put_promotion_attestation UPDATE", update, std::string_view(targets));
    if (!affected) return fail(std::move(affected.error()));
    return all_flipped(fmt::concat("quarnnode.", table), *affected);
  });
}

Result<RegisteredKey, PgError> NodeSql<engine::PostgresDialect>::read_registered_key(const PgRow& r) {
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
}

template class Store<engine::PostgresDialect>;

}  // namespace quarn::quarnnode
