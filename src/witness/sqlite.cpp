// The witness corpus and the key reads on SQLite. Each operation holds the connection for its whole
// run; a put's insert, conflict check and prune share one immediate transaction so that no other
// writer of the same database file slips between the check and the write.
#include <algorithm>

#include "json/reader.hpp"
#include "quarn/crypto/encoding.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/federation/key_select.hpp"
#include "store/federation/rows.hpp"
#include "util/fmt.hpp"
#include "witness/store.hpp"

namespace quarn::witness::sqlite_body {
namespace {

using store::SqliteError;
using store::SqliteRow;

constexpr const char* kInsert =
    "INSERT INTO wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, "
    "leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING";
constexpr const char* kStoredRoot =
    "SELECT merkle_root FROM wholeness_witness_corpus WHERE peer_id = ?1 AND epoch_id = ?2 AND "
    "observed_at_unix_ms = ?3";
constexpr const char* kPrune =
    "DELETE FROM wholeness_witness_corpus WHERE peer_id = ?1 AND (epoch_id, observed_at_unix_ms) IN ( "
    "SELECT epoch_id, observed_at_unix_ms FROM ( SELECT epoch_id, observed_at_unix_ms, ROW_NUMBER() OVER ( "
    "ORDER BY observed_at_unix_ms DESC, epoch_id DESC) AS rn FROM wholeness_witness_corpus WHERE peer_id = ?1 ) "
    "ranked WHERE ranked.rn > ?2 )";
constexpr const char* kList =
    "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, leaf_count, witness_version, "
    "signature, signature_ml_dsa_65, pqc_key_id FROM wholeness_witness_corpus WHERE peer_id = ?1 "
    "ORDER BY observed_at_unix_ms DESC, epoch_id DESC";
constexpr const char* kMaxEpoch = "SELECT MAX(epoch_id) FROM wholeness_witness_corpus WHERE peer_id = ?1";
constexpr const char* kHardCaseInsert =
    "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (event_id) DO NOTHING";
constexpr auto kKeyLookup = store::fed::sqlite_key_select("WHERE key_id = ?1");

// The writers' SQLite time form: RFC 3339 in UTC with "+00:00".
std::string sqlite_time(json::Timestamp t) {
  std::string s = json::format_rfc3339(t);
  s.pop_back();
  return s + "+00:00";
}

FederationError backend_error(std::string_view op, const SqliteError& e) {
  return FederationError::backend(fmt::fill("{}: {}", op, e.display()));
}

Result<WholenessWitnessRow, SqliteError> decode_row(SqliteRow& row) {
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
  auto version = row.i64(6);
  if (!version) return fail(std::move(version.error()));
  auto sig = row.text(7);
  if (!sig) return fail(std::move(sig.error()));
  auto pq_sig = row.text(8);
  if (!pq_sig) return fail(std::move(pq_sig.error()));
  auto pqc_key = row.text(9);
  if (!pqc_key) return fail(std::move(pqc_key.error()));
  auto namespaces = json::decode<std::vector<std::string>>(*namespaces_text);
  if (!namespaces) return fail(conversion("claim_namespaces: " + namespaces.error().message()));
  // The same ranges PostgreSQL enforces: a row neither backend could have written reads alike.
  if (auto bad = check_witness_row_ranges(*epoch, *leaves, *observed, *version)) {
    return fail(conversion(bad->display().substr(std::string_view("backend: ").size())));
  }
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

Result<void, SqliteError> insert_hard_case(store::SqliteLease& db, const WitnessHardCase& e) {
  auto r = db.execute(kHardCaseInsert, e.event_id, e.kind, e.target_key_id, e.subject_key_id, json::to_text(e.detail),
                      sqlite_time(e.emitted_at));
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

Result<void, FederationError> put_wholeness_witness(store::SqliteBackend& b, const AdmittedWitness& w,
                                                    json::Timestamp now) {
  const WholenessWitnessRow& row = w.row;
  const std::string namespaces = claim_namespaces_json(row.claim_namespaces);
  const std::string admitted_at = sqlite_time(now);
  auto lease = b.lock();
  if (!lease) return fail(backend_error("put_wholeness_witness", lease.error()));
  const auto epoch = static_cast<std::int64_t>(row.epoch_id);
  const auto observed = static_cast<std::int64_t>(row.observed_at_unix_ms);

  std::optional<std::string> conflicting_root;
  auto done = store::with_transaction(*lease, store::SqliteTxMode::Immediate,
                                      [&](store::SqliteLease& db) -> Result<void, SqliteError> {
    auto inserted = db.execute(kInsert, row.peer_id, epoch, observed, namespaces, row.merkle_root,
                               static_cast<std::int64_t>(row.leaf_count),
                               static_cast<std::int64_t>(row.witness_version), row.signature, row.signature_ml_dsa_65,
                               row.pqc_key_id, admitted_at);
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted == 0) {
      auto stored = db.query_one(kStoredRoot, [](SqliteRow& r) { return r.text(0); }, row.peer_id, epoch, observed);
      if (!stored) return fail(std::move(stored.error()));
      // Roots compare as bytes, whatever case of hex digits was stored.
      const auto stored_root = crypto::hex_decode(*stored);
      if (!stored_root || !std::equal(stored_root->begin(), stored_root->end(), w.witness.merkle_root.begin(),
                                      w.witness.merkle_root.end())) {
        conflicting_root = *stored;
        // The peer signed two roots for one observation: keep the evidence, store nothing else.
        if (stored_root && stored_root->size() == 32) {
          verify::WitnessEquivocation e{row.peer_id, row.epoch_id, {}, {}, {}};
          auto set = row.claim_namespaces;
          std::sort(set.begin(), set.end());
          set.erase(std::unique(set.begin(), set.end()), set.end());
          e.claim_namespaces = std::move(set);
          verify::WitnessRoot other{};
          std::copy(stored_root->begin(), stored_root->end(), other.begin());
          e.root_a = std::min(other, w.witness.merkle_root);
          e.root_b = std::max(other, w.witness.merkle_root);
          return insert_hard_case(db, verify::witness_equivocation_hard_case(e, now));
        }
        return {};
      }
    }
    auto pruned = db.execute(kPrune, row.peer_id, verify::kWitnessRetention);
    if (!pruned) return fail(std::move(pruned.error()));
    return {};
  });
  if (!done) return fail(backend_error("put_wholeness_witness", done.error()));
  if (conflicting_root) return fail(witness_conflict(row, *conflicting_root));
  return {};
}

Result<std::vector<WholenessWitnessRow>, FederationError> list_wholeness_witnesses_for_peer(store::SqliteBackend& b,
                                                                                           std::string_view peer_id) {
  auto lease = b.lock();
  if (!lease) return fail(backend_error("list_wholeness_witnesses_for_peer", lease.error()));
  auto rows = lease->query_all(kList, decode_row, peer_id);
  if (!rows) return fail(backend_error("list_wholeness_witnesses_for_peer", rows.error()));
  return std::move(*rows);
}

Result<std::optional<std::uint64_t>, FederationError> last_witness_epoch_for_peer(store::SqliteBackend& b,
                                                                                 std::string_view peer_id) {
  auto lease = b.lock();
  if (!lease) return fail(backend_error("last_witness_epoch_for_peer", lease.error()));
  // A failure is reported, never read as "no witness": a caller deciding whether an epoch is new
  // must not take a broken database for an empty one.
  auto max = lease->query_one(kMaxEpoch, [](SqliteRow& r) { return r.opt_i64(0); }, peer_id);
  if (!max) return fail(backend_error("last_witness_epoch_for_peer", max.error()));
  if (!*max) return std::optional<std::uint64_t>{};
  if (**max < 0) return fail(FederationError::backend("witness epoch_id out of u64 range"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**max));
}

Result<void, FederationError> record_hard_case(store::SqliteBackend& b, const WitnessHardCase& event) {
  auto lease = b.lock();
  if (!lease) return fail(backend_error("record_hard_case", lease.error()));
  if (auto r = insert_hard_case(*lease, event); !r) return fail(backend_error("record_hard_case", r.error()));
  return {};
}

Result<std::optional<federation::KeyRecord>, FederationError> lookup_public_key(store::SqliteBackend& b,
                                                                                std::string_view key_id) {
  auto lease = b.lock();
  if (!lease) return fail(backend_error("lookup_public_key", lease.error()));
  auto row = lease->query_optional(
      kKeyLookup, [](SqliteRow& r) { return store::fed::sqlite_row_to_key_record(r); }, key_id);
  if (!row) return fail(backend_error("lookup_public_key", row.error()));
  return std::move(*row);
}

}  // namespace quarn::witness::sqlite_body
