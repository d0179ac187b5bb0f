// The witness corpus and the key reads on SQLite. Each operation holds the connection for its whole
// run; a put's insert, conflict check and prune share one immediate transaction so that no other
// writer of the same database file slips between the check and the write.
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/sqlite/session.hpp"
#include "witness/bodies.hpp"

namespace quarn::witness {
namespace {

using store::SqliteError;
using store::SqliteRow;

// Has one column more than PostgreSQL's insert: admitted_at, bound last as ?11. The list query
// does not read it back.
constexpr const char* kInsert =
    "INSERT INTO wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, "
    "leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING";
constexpr const char* kStoredRoot =
    "SELECT merkle_root FROM wholeness_witness_corpus WHERE peer_id = ?1 AND epoch_id = ?2 AND "
    "observed_at_unix_ms = ?3";
// ?1 appears twice but is bound once, since SQLite gives equal numbers the same value. Both uses
// are needed: the inner one ranks only this peer's rows, and the outer one keeps the delete from
// hitting another peer's row with the same epoch and instant.
constexpr const char* kPrune =
    "DELETE FROM wholeness_witness_corpus WHERE peer_id = ?1 AND (epoch_id, observed_at_unix_ms) IN ( "
    "SELECT epoch_id, observed_at_unix_ms FROM ( SELECT epoch_id, observed_at_unix_ms, ROW_NUMBER() OVER ( "
    "ORDER BY observed_at_unix_ms DESC, epoch_id DESC) AS rn FROM wholeness_witness_corpus WHERE peer_id = ?1 ) "
    "ranked WHERE ranked.rn > ?2 )";
// decode_row reads these columns by position, 0 to 9, so a column added or moved here must be
// changed there too. The ordering is the one kPrune ranks by, so the rows listed first are the
// ones kept longest.
constexpr const char* kList =
    "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, leaf_count, witness_version, "
    "signature, signature_ml_dsa_65, pqc_key_id FROM wholeness_witness_corpus WHERE peer_id = ?1 "
    "ORDER BY observed_at_unix_ms DESC, epoch_id DESC";
// Needs no alias, since read_max_epoch takes column 0.
constexpr const char* kMaxEpoch = "SELECT MAX(epoch_id) FROM wholeness_witness_corpus WHERE peer_id = ?1";
constexpr const char* kHardCaseInsert =
    "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (event_id) DO NOTHING";
// Only the condition is written here; the column list comes from the shared helper and has to suit
// sqlite_row_to_key_record, which decodes the result.
constexpr auto kKeyLookup = federation::rows::sqlite_key_select("WHERE key_id = ?1");

using Session = store::SqliteSession<FederationError>;
using store::SqliteDialect;

// Fails with SqliteError, not FederationError as on PostgreSQL; the session that calls the decoder
// turns it into the operation's error.
Result<WholenessWitnessRow, SqliteError> decode_row(SqliteRow& row) {
  // For values SQLite read without trouble but which do not fit the row type: they are reported
  // under SQLite's own datatype mismatch code.
  auto conversion = [](std::string text) {
    return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH, std::move(text)};
  };
  auto peer = row.text(0);
  if (!peer) return fail(std::move(peer.error()));
  auto epoch = row.i64(1);
  if (!epoch) return fail(std::move(epoch.error()));
  auto observed = row.i64(2);
  if (!observed) return fail(std::move(observed.error()));
  auto namespaces_text = row.text(3);
  if (!namespaces_text) return fail(std::move(namespaces_text.error()));
  auto root = row.text(4);
  if (!root) return fail(std::move(root.error()));
  auto leaves = row.i64(5);
  if (!leaves) return fail(std::move(leaves.error()));
  // Read as 64 bits, so an oversized value reaches the range check below intact; 65536 is refused
  // there instead of being narrowed to 0.
  auto version = row.i64(6);
  if (!version) return fail(std::move(version.error()));
  auto sig = row.text(7);
  if (!sig) return fail(std::move(sig.error()));
  auto pq_sig = row.text(8);
  if (!pq_sig) return fail(std::move(pq_sig.error()));
  auto pqc_key = row.text(9);
  if (!pqc_key) return fail(std::move(pqc_key.error()));
  // claim_namespaces is plain text here, so this parse is where malformed JSON shows up.
  auto namespaces = json::decode<std::vector<std::string>>(*namespaces_text);
  if (!namespaces) return fail(conversion("claim_namespaces: " + namespaces.error().message()));
  // The same ranges PostgreSQL enforces: a row neither backend could have written reads alike.
  if (auto bad = check_witness_row_ranges(*epoch, *leaves, *observed, *version)) {
    // Removes the nine characters of "backend: " that display() puts in front, leaving for example
    // "witness epoch_id out of u64 range". This relies on check_witness_row_ranges answering only
    // Backend errors; another variant would lose the wrong characters.
    return fail(conversion(bad->display().substr(std::string_view("backend: ").size())));
  }
  // Filled only once every check has passed, so the narrowing casts cannot change a value.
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

// The statements and decoders the store's bodies (bodies.hpp) run on SQLite.
template <>
struct WitnessSql<engine::SqliteDialect> : store::SqliteDialect {
  using Session = store::SqliteSession<FederationError>;
  // These four names are what the shared bodies look up in D; a missing one shows only when Store
  // is instantiated at the end of this file.
  static constexpr const char* kSqlList = kList;
  static constexpr const char* kSqlMaxEpoch = kMaxEpoch;
  static constexpr std::string_view kSqlKeyLookup = kKeyLookup;
  static constexpr const char* kSqlHardCaseInsert = kHardCaseInsert;

  // Holds the connection for the operation; a failure to take it is a failure of `op`.
  static Result<Session, FederationError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }
  static Result<WholenessWitnessRow, SqliteError> decode_witness(SqliteRow& row) { return decode_row(row); }
  // NULL, which MAX gives for a peer without rows, becomes an empty optional and not a failure.
  static Result<std::optional<std::int64_t>, SqliteError> read_max_epoch(SqliteRow& row) { return row.opt_i64(0); }
  static Result<federation::KeyRecord, SqliteError> read_key(SqliteRow& row) {
    return federation::rows::sqlite_row_to_key_record(row);
  }
  // The insert, the conflict check and the prune in one immediate transaction.
  static Result<void, FederationError> put_admitted(Backend& b, const AdmittedWitness& w, json::Timestamp now);
};

// Follows the same steps as the PostgreSQL put, but each failure is reported under the one
// operation name `op`, and a conflict without evidence ends in a commit rather than a rollback.
Result<void, FederationError> WitnessSql<engine::SqliteDialect>::put_admitted(store::SqliteBackend& b,
                                                                             const AdmittedWitness& w,
                                                                             json::Timestamp now) {
  constexpr std::string_view op = "put_wholeness_witness";
  const WholenessWitnessRow& row = w.row;
  const std::string namespaces = claim_namespaces_json(row.claim_namespaces);
  // The same `now` stamps the row's admitted_at and, on a conflict, the hard case.
  const std::string admitted_at = SqliteDialect::time(now);
  // Taken after the texts are built, which keeps the time the connection is held short.
  auto session = Session::lock(b, op);
  if (!session) return fail(std::move(session.error()));
  const auto epoch = static_cast<std::int64_t>(row.epoch_id);
  const auto observed = static_cast<std::int64_t>(row.observed_at_unix_ms);

  // Lives outside the transaction body so that the conflict can be reported after the commit;
  // returning it as an error from inside would undo the evidence.
  std::optional<std::string> conflicting_root;
  auto done = session->transaction(op, [&](Session& db) -> Result<void, FederationError> {
    // The argument order must follow ?1 to ?11. leaf_count goes in as a signed 64-bit value, which
    // holds its whole unsigned 32-bit range.
    auto inserted =
        db.exec(store::StepNames::same(op), kInsert, row.peer_id, epoch, observed, namespaces, row.merkle_root,
                static_cast<std::int64_t>(row.leaf_count), static_cast<std::int64_t>(row.witness_version),
                row.signature, row.signature_ml_dsa_65, row.pqc_key_id, admitted_at);
    if (!inserted) return fail(std::move(inserted.error()));
    // The key is already stored and the insert changed nothing, so the stored root decides: equal
    // bytes go on to the prune and succeed, others are a conflict.
    if (*inserted == 0) {
      auto stored = db.required(
          store::StepNames::same(op), kStoredRoot, [](SqliteRow& r) { return r.text(0); }, row.peer_id, epoch,
          observed);
      if (!stored) return fail(std::move(stored.error()));
      const StoredRootCheck check = check_stored_root(w, *stored, now);
      if (check.conflict) {
        // Set before the evidence is looked at, so both ways out below lead to the conflict error.
        // `stored` is moved from here and must not be read afterwards.
        conflicting_root = std::move(*stored);
        // Keep the evidence and store nothing else.
        if (check.evidence) return bodies::insert_hard_case<WitnessSql>(db, op, *check.evidence);
        // The stored root is not a well-formed 32-byte root, so there is no evidence to keep. The
        // insert wrote nothing, so this commit changes nothing.
        return {};
      }
    }
    // Also runs after a repeated put with an equal root, where it trims whatever lies past the
    // limit.
    auto pruned = db.exec(store::StepNames::same(op), kPrune, row.peer_id, verify::kWitnessRetention);
    if (!pruned) return fail(std::move(pruned.error()));
    return {};
  });
  // A failed transaction outranks the conflict, because the hard case was then not stored.
  if (!done) return fail(std::move(done.error()));
  if (conflicting_root) return fail(witness_conflict(row, *conflicting_root));
  return {};
}

// Has to stay below the specialization and its put_admitted; other files link against this
// instantiation through the extern declaration in store.hpp.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::witness
