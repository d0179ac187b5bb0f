// The witness corpus and the key reads on PostgreSQL. Each operation uses one pooled client for its
// whole run; a put's insert, conflict check and prune share one transaction.
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "json/record.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"
#include "witness/bodies.hpp"

namespace quarn::witness {
namespace {

namespace pg = store::pg;

// The parameters $1 to $10 are bound by position in put_admitted, so the column order here and the
// argument order there must change together. DO NOTHING turns a duplicate key into zero affected
// rows instead of an error; in PostgreSQL an error would abort the transaction, and the stored
// root could not be read afterwards.
constexpr const char* kInsert =
    "INSERT INTO quarnvorn.wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, "
    "merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING";
// The WHERE names the same three columns as the insert's conflict target, so this reads exactly
// the row that kept the insert from happening.
constexpr const char* kStoredRoot =
    "SELECT merkle_root FROM quarnvorn.wholeness_witness_corpus WHERE peer_id = $1 AND epoch_id = $2 AND "
    "observed_at_unix_ms = $3";
// Numbers the peer's rows from newest to oldest and deletes those past $2. With a limit of eight
// and stored instants 10 to 17, a new row at instant 5 gets rn 9 and is deleted in the transaction
// that inserted it. The ranking sits in a subquery because WHERE cannot use a window function
// directly.
constexpr const char* kPrune =
    "DELETE FROM quarnvorn.wholeness_witness_corpus WHERE peer_id = $1 AND (epoch_id, observed_at_unix_ms) IN ( "
    "SELECT epoch_id, observed_at_unix_ms FROM ( SELECT epoch_id, observed_at_unix_ms, ROW_NUMBER() OVER ( "
    "ORDER BY observed_at_unix_ms DESC, epoch_id DESC) AS rn FROM quarnvorn.wholeness_witness_corpus WHERE "
    "peer_id = $1 ) ranked WHERE ranked.rn > $2 )";
constexpr const char* kList =
    "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, leaf_count, witness_version, "
    "signature, signature_ml_dsa_65, pqc_key_id FROM quarnvorn.wholeness_witness_corpus WHERE peer_id = $1 "
    "ORDER BY observed_at_unix_ms DESC, epoch_id DESC";
constexpr const char* kMaxEpoch =
    "SELECT MAX(epoch_id) AS max_epoch FROM quarnvorn.wholeness_witness_corpus WHERE peer_id = $1";
// A repeated event_id leaves the first row as it is, emitted_at included, and is no error:
// insert_hard_case does not look at the affected count.
constexpr const char* kHardCaseInsert =
    "INSERT INTO quarnvorn.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING";
constexpr auto kKeyLookup = federation::rows::pg_key_select("WHERE key_id = $1");

using Session = pg::PgSession<FederationError>;
using pg::PgDialect;

// Keeps only the driver error's display text, as a Backend failure.
FederationError decode_error(const pg::PgError& e) { return FederationError::backend(e.display); }

// Reads the columns by name, so kList may reorder them but must keep their names. The first column
// that fails to read ends the decode with its error, and no partial row is returned.
Result<WholenessWitnessRow, FederationError> decode_row(const pg::PgRow& row) {
  auto peer = row.text("peer_id");
  if (!peer) return fail(decode_error(peer.error()));
  auto epoch = row.i64("epoch_id");
  if (!epoch) return fail(decode_error(epoch.error()));
  auto observed = row.i64("observed_at_unix_ms");
  if (!observed) return fail(decode_error(observed.error()));
  auto namespaces_json = row.json("claim_namespaces");
  if (!namespaces_json) return fail(decode_error(namespaces_json.error()));
  auto root = row.text("merkle_root");
  if (!root) return fail(decode_error(root.error()));
  auto leaves = row.i64("leaf_count");
  if (!leaves) return fail(decode_error(leaves.error()));
  auto version = row.i32("witness_version");
  if (!version) return fail(decode_error(version.error()));
  auto sig = row.text("signature");
  if (!sig) return fail(decode_error(sig.error()));
  auto pq_sig = row.text("signature_ml_dsa_65");
  if (!pq_sig) return fail(decode_error(pq_sig.error()));
  auto pqc_key = row.text("pqc_key_id");
  if (!pqc_key) return fail(decode_error(pqc_key.error()));
  // The column must hold a JSON array of strings, the shape claim_namespaces_json writes; other
  // JSON fails the row.
  auto namespaces = json::decode<std::vector<std::string>>(namespaces_json->text);
  if (!namespaces) {
    return fail(FederationError::backend(fmt::fill("deserialize claim_namespaces: {}", namespaces.error().message())));
  }
  // Has to run before the casts below, which would wrap silently: an epoch_id of -1 would become
  // 2^64-1, and a leaf_count of 4294967296 would become 0. The parameters are all 64-bit integers,
  // so swapped arguments would still compile; the order is epoch, leaves, observed, version.
  if (auto bad = check_witness_row_ranges(*epoch, *leaves, *observed, *version)) return fail(std::move(*bad));
  WholenessWitnessRow r;
  r.peer_id = std::move(*peer);
  r.epoch_id = static_cast<std::uint64_t>(*epoch);
  r.observed_at_unix_ms = static_cast<std::uint64_t>(*observed);
  r.claim_namespaces = std::move(*namespaces);
  r.merkle_root = std::move(*root);
  r.leaf_count = static_cast<std::uint32_t>(*leaves);
  r.witness_version = static_cast<std::uint16_t>(*version);
  r.signature = std::move(*sig);
  r.signature_ml_dsa_65 = std::move(*pq_sig);
  r.pqc_key_id = std::move(*pqc_key);
  return r;
}

}  // namespace

// The statements and decoders the store's bodies (bodies.hpp) run on PostgreSQL.
template <>
struct WitnessSql<engine::PostgresDialect> : store::pg::PgDialect {
  using Session = store::pg::PgSession<FederationError>;
  static constexpr const char* kSqlList = kList;
  static constexpr const char* kSqlMaxEpoch = kMaxEpoch;
  // The view refers to a namespace-scope constant, so it stays valid for the whole run.
  static constexpr std::string_view kSqlKeyLookup = kKeyLookup;
  static constexpr const char* kSqlHardCaseInsert = kHardCaseInsert;

  // A pooled client for the operation, with the pool's retries; its failure is the pool's text.
  static Result<Session, FederationError> open(Backend& b, std::string_view) { return Session::checkout_with_retry(b); }
  static Result<WholenessWitnessRow, FederationError> decode_witness(const pg::PgRow& row) { return decode_row(row); }
  // MAX without GROUP BY yields one row even for a peer with no witnesses, with NULL in it. That
  // is why the caller can demand a row, and why an empty optional here means "no witness" while a
  // failure means the column could not be read.
  static Result<std::optional<std::int64_t>, FederationError> read_max_epoch(const pg::PgRow& row) {
    auto v = row.opt_i64("max_epoch");
    if (!v) return fail(decode_error(v.error()));
    return *v;
  }
  static Result<federation::KeyRecord, FederationError> read_key(const pg::PgRow& row) {
    return federation::rows::pg_row_to_key_record(row);
  }
  // The insert, the conflict check and the prune in one transaction.
  static Result<void, FederationError> put_admitted(Backend& b, const AdmittedWitness& w, json::Timestamp now);
};

// Runs the transaction and then decides what the caller hears. A conflict with evidence has to
// commit and still be answered as an error, so the conflict leaves the transaction body through a
// local variable rather than through its result.
Result<void, FederationError> WitnessSql<engine::PostgresDialect>::put_admitted(store::pg::PostgresBackend& b,
                                                                               const AdmittedWitness& w,
                                                                               json::Timestamp now) {
  const WholenessWitnessRow& row = w.row;
  // Built before the checkout, so no pooled client is held while the text is put together.
  const std::string namespaces = claim_namespaces_json(row.claim_namespaces);
  auto session = Session::checkout_with_retry(b);
  if (!session) return fail(std::move(session.error()));
  // The casts keep the value because admit_wholeness_witness refuses anything above 2^63-1; an
  // AdmittedWitness built any other way has to meet the same limit.
  const auto epoch = static_cast<std::int64_t>(row.epoch_id);
  const auto observed = static_cast<std::int64_t>(row.observed_at_unix_ms);
  std::optional<std::string> conflicting_root;
  // The result of this body settles the transaction: success commits, a failure rolls back. It may
  // run more than once, so it must not move from `row` or `namespaces`.
  const auto put = [&](Session& db) -> Result<void, FederationError> {
    // A run the server aborted (and the session runs again) leaves no conflict behind.
    conflicting_root.reset();
    constexpr std::string_view insert_op = "insert wholeness_witness_corpus";
    auto inserted = db.exec(insert_op, kInsert, row.peer_id, epoch, observed, pg::jsonb(namespaces), row.merkle_root,
                            static_cast<std::int64_t>(row.leaf_count), static_cast<std::int32_t>(row.witness_version),
                            row.signature, row.signature_ml_dsa_65, row.pqc_key_id);
    if (!inserted) return fail(std::move(inserted.error()));
    // Zero rows means this peer, epoch and instant are already stored. An equal root is a harmless
    // repeat: it falls through to the prune and the put succeeds.
    if (*inserted == 0) {
      auto stored = db.required(
          insert_op, kStoredRoot,
          [](const pg::PgRow& r) -> Result<std::string, FederationError> {
            auto text = r.text("merkle_root");
            if (!text) return fail(decode_error(text.error()));
            return std::move(*text);
          },
          row.peer_id, epoch, observed);
      if (!stored) return fail(std::move(stored.error()));
      // Compares decoded bytes, so a root stored with upper-case hex digits still matches.
      const StoredRootCheck check = check_stored_root(w, *stored, now);
      if (check.conflict) {
        // Without evidence to keep, nothing is written: the transaction is rolled back.
        if (!check.evidence) return fail(witness_conflict(row, *stored));
        // Keep the evidence (committed), store nothing else; the conflict is reported after.
        conflicting_root = std::move(*stored);
        // Returning here skips the prune. If this insert fails, its error rolls the transaction
        // back and is reported in place of the conflict.
        return bodies::insert_hard_case<WitnessSql>(db, "record_hard_case", *check.evidence);
      }
    }
    // Comes after the insert so that the new row is ranked with the others.
    auto pruned = db.exec("prune wholeness_witness_corpus", kPrune, row.peer_id, verify::kWitnessRetention);
    if (!pruned) return fail(std::move(pruned.error()));
    return {};
  };
  auto done = session->transaction("begin witness tx", "commit witness tx", put);
  // Checked before the conflict: if the transaction failed, the evidence was not kept, and the
  // caller must hear of the store failure first.
  if (!done) return fail(std::move(done.error()));
  // Reached only after a commit, so the hard case is already stored when the conflict is reported.
  if (conflicting_root) return fail(witness_conflict(row, *conflicting_root));
  return {};
}

// Supplies the definitions that store.hpp declares extern. It has to follow the WitnessSql
// specialization, which the member bodies use.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::witness
