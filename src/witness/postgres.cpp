// The witness corpus and the key reads on PostgreSQL. Each operation uses one pooled client for its
// whole run; a put's insert, conflict check and prune share one transaction.
#include <algorithm>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "store/federation/key_select.hpp"
#include "store/federation/rows.hpp"
#include "util/fmt.hpp"
#include "witness/store.hpp"

namespace quarn::witness::postgres_body {
namespace {

namespace pg = store::pg;

constexpr const char* kInsert =
    "INSERT INTO quarnvorn.wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, "
    "merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING";
constexpr const char* kStoredRoot =
    "SELECT merkle_root FROM quarnvorn.wholeness_witness_corpus WHERE peer_id = $1 AND epoch_id = $2 AND "
    "observed_at_unix_ms = $3";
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
constexpr const char* kHardCaseInsert =
    "INSERT INTO quarnvorn.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING";
constexpr auto kKeyLookup = store::fed::pg_key_select("WHERE key_id = $1");

FederationError step_error(std::string_view step, const pg::PgError& e) {
  return FederationError::backend(fmt::fill("{}: {}", step, e.display));
}
FederationError decode_error(const pg::PgError& e) { return FederationError::backend(e.display); }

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
  auto namespaces = json::decode<std::vector<std::string>>(namespaces_json->text);
  if (!namespaces) {
    return fail(FederationError::backend(fmt::fill("deserialize claim_namespaces: {}", namespaces.error().message())));
  }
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

template <class Db>
Result<void, pg::PgError> insert_hard_case(Db& db, const WitnessHardCase& e) {
  const std::string detail = json::to_text(e.detail);
  auto r = db.execute(kHardCaseInsert,
                      {pg::text(e.event_id), pg::text(e.kind),
                       e.target_key_id ? pg::text(*e.target_key_id) : pg::null(),
                       e.subject_key_id ? pg::text(*e.subject_key_id) : pg::null(), pg::jsonb(detail),
                       pg::timestamptz(e.emitted_at.to_sys_micros())});
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

Result<void, FederationError> put_wholeness_witness(pg::PostgresBackend& b, const AdmittedWitness& w,
                                                    json::Timestamp now) {
  const WholenessWitnessRow& row = w.row;
  const std::string namespaces = claim_namespaces_json(row.claim_namespaces);
  auto client = b.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  auto tx = (*client)->begin();
  if (!tx) return fail(step_error("begin witness tx", tx.error()));
  const auto epoch = static_cast<std::int64_t>(row.epoch_id);
  const auto observed = static_cast<std::int64_t>(row.observed_at_unix_ms);
  auto inserted = tx->execute(kInsert, {pg::text(row.peer_id), pg::int8(epoch), pg::int8(observed),
                                        pg::jsonb(namespaces), pg::text(row.merkle_root),
                                        pg::int8(static_cast<std::int64_t>(row.leaf_count)),
                                        pg::int4(static_cast<std::int32_t>(row.witness_version)),
                                        pg::text(row.signature), pg::text(row.signature_ml_dsa_65),
                                        pg::text(row.pqc_key_id)});
  if (!inserted) return fail(step_error("insert wholeness_witness_corpus", inserted.error()));
  if (*inserted == 0) {
    auto stored = tx->query_one(kStoredRoot, {pg::text(row.peer_id), pg::int8(epoch), pg::int8(observed)});
    if (!stored) return fail(step_error("insert wholeness_witness_corpus", stored.error()));
    auto stored_text = stored->text("merkle_root");
    if (!stored_text) return fail(decode_error(stored_text.error()));
    const auto stored_root = crypto::hex_decode(*stored_text);
    if (!stored_root || !std::equal(stored_root->begin(), stored_root->end(), w.witness.merkle_root.begin(),
                                    w.witness.merkle_root.end())) {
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
        if (auto r = insert_hard_case(*tx, verify::witness_equivocation_hard_case(e, now)); !r) {
          return fail(step_error("record_hard_case", r.error()));
        }
        if (auto c = tx->commit(); !c) return fail(step_error("commit witness tx", c.error()));
      }
      return fail(witness_conflict(row, *stored_text));
    }
  }
  auto pruned = tx->execute(kPrune, {pg::text(row.peer_id), pg::int8(verify::kWitnessRetention)});
  if (!pruned) return fail(step_error("prune wholeness_witness_corpus", pruned.error()));
  if (auto c = tx->commit(); !c) return fail(step_error("commit witness tx", c.error()));
  return {};
}

Result<std::vector<WholenessWitnessRow>, FederationError> list_wholeness_witnesses_for_peer(
    pg::PostgresBackend& b, std::string_view peer_id) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  auto rows = (*client)->query(kList, {pg::text(peer_id)});
  if (!rows) return fail(step_error("list_wholeness_witnesses_for_peer", rows.error()));
  return store::fed::pg_rows_decode(*rows, decode_row);
}

Result<std::optional<std::uint64_t>, FederationError> last_witness_epoch_for_peer(pg::PostgresBackend& b,
                                                                                 std::string_view peer_id) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  auto row = (*client)->query_one(kMaxEpoch, {pg::text(peer_id)});
  if (!row) return fail(step_error("last_witness_epoch_for_peer", row.error()));
  auto max = row->opt_i64("max_epoch");
  if (!max) return fail(decode_error(max.error()));
  if (!*max) return std::optional<std::uint64_t>{};
  if (**max < 0) return fail(FederationError::backend("witness epoch_id out of u64 range"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**max));
}

Result<void, FederationError> record_hard_case(pg::PostgresBackend& b, const WitnessHardCase& event) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  if (auto r = insert_hard_case(**client, event); !r) return fail(step_error("record_hard_case", r.error()));
  return {};
}

Result<std::optional<federation::KeyRecord>, FederationError> lookup_public_key(pg::PostgresBackend& b,
                                                                                std::string_view key_id) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  auto row = (*client)->query_opt(kKeyLookup, {pg::text(key_id)});
  if (!row) return fail(step_error("lookup_public_key", row.error()));
  if (!*row) return std::optional<federation::KeyRecord>{};
  auto record = store::fed::pg_row_to_key_record(**row);
  if (!record) return fail(std::move(record.error()));
  return std::optional<federation::KeyRecord>(std::move(*record));
}

}  // namespace quarn::witness::postgres_body
