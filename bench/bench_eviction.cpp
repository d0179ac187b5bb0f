// The eviction pass per backend: one pass over 100k federation_blobs rows (1-64 KiB, each held by
// a holds-bytes attestation of the local key) that evicts its 1000 candidates with 1000 hybrid
// withdraws, with the pass time and its split, beside the raw bound of the same work (the candidate
// SELECT, 1000 DELETEs, 1000 Ed25519 + ML-DSA-65 signatures and 1000 attestation INSERTs through
// the SQLite API and libpq). Then list_holders_json and list_held_by_json over 2x10^3 and 2x10^5
// attestations beside their raw statements (medians of alternating turns), with the growth between
// the two sizes.
//
//   bench_eviction [rows=100000]    PostgreSQL too when QUARN_BENCH_PG_DSN (or QUARN_TEST_PG_DSN) is set;
//                                   rows=0: the listings alone
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "bench_identity.hpp"
#include "build_type.hpp"
#include "federation/directory/delegation/delegation.hpp"
#include "federation/directory/directory.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/fedcode.hpp"
#include "quarn/verify/jcs.hpp"
#include "replication/store.hpp"
#include "scratch_backends.hpp"
#include "signing/local_signer.hpp"
#include "store/postgres/client.hpp"
#include "store/postgres/dsn.hpp"

using namespace quarn;
using Clock = std::chrono::steady_clock;

namespace {

// Sets how many signatures and INSERTs raw_pass runs and the counts it prints. The two candidate
// SELECTs there carry their own literal LIMIT 1000, so a change here has to be made in both of
// them too.
constexpr int kEvicted = 1000;

using bench_keys::hex_suffix;
using bench_keys::secs;

// Hashes the decimal text "salt:i", so salt 1 and i 5 give SHA-256 of "1:5". The PostgreSQL branch
// of seed builds the same text in SQL, and bench_listings recomputes a seeded hash from it, so the
// format must stay the same in all three places.
blobs::Sha256 blob_hash(std::uint64_t i, std::uint64_t salt) {
  const std::string text = std::to_string(salt) + ":" + std::to_string(i);
  auto d = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  blobs::Sha256 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Builds a UUID-shaped id that can be repeated from its inputs: salt 11 and n 255 give
// 0000000b-0000-4000-8000-0000000000ff. The masks keep the low 32 bits of the salt and the low 48
// of n, which holds the text at 36 characters, within the buffer.
std::string uuid_for(std::uint64_t salt, std::uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(salt & 0xffffffff),
                static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return buf;
}

std::string now_text(int seconds_ago) {
  return format_trace_ts(utc_now() - std::chrono::seconds(seconds_ago));
}

using Identity = bench_keys::HybridIdentity;

// The raw side of one backend: statements run through the SQLite API or libpq.
struct Raw {
  // One of the two handles is set and the other stays null; the code picks its branch by testing
  // sq. Both are borrowed from the scratch databases opened in main and must not be closed through
  // this struct.
  sqlite3* sq = nullptr;
  PGconn* pg = nullptr;

  void exec(const std::string& sql) const { bench::exec_raw(sq, pg, sql); }
  // The PostgreSQL tables live in the quarnvorn schema, while SQLite takes the bare name.
  std::string table(const char* name) const { return sq ? name : std::string("quarnvorn.") + name; }
};

// The key row, `n` blobs and `n` holds of `holder` (one per blob), written raw.
void seed(const Raw& raw, const Identity& id, const std::string& holder, std::uint64_t n, std::uint64_t salt,
          bool blobs_too) {
  const std::string keys = raw.table("federation_keys");
  raw.exec("INSERT INTO " + keys +
           " (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
           "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           "scrub_timestamp, dizoziz_row_hash) VALUES ('" + holder + "', '" + id.ed_b64 + "', '" + id.pq_b64 +
           "', 'hybrid', 'agent', 'bench', '2026-01-01T00:00:00+00:00', '{}', " +
           (raw.sq ? "X'00'" : "'\\x00'::bytea") +
           ", 'sig', '" + holder + "', '2026-01-01T00:00:00+00:00', 'h') ON CONFLICT DO NOTHING");
  if (raw.sq) {
    // One transaction around the whole load saves SQLite a commit per row, which would otherwise
    // dominate the seeding of 100k rows.
    raw.exec("BEGIN");
    sqlite3_stmt* blob = nullptr;
    sqlite3_stmt* hold = nullptr;
    sqlite3_prepare_v2(raw.sq,
                       "INSERT INTO federation_blobs (sha256, storage_kind, external_ref, size_bytes, access_count, "
                       "last_accessed_at) VALUES (?1, 'external_url', 'https://b/x', ?2, ?3, ?4)",
                       -1, &blob, nullptr);
    sqlite3_prepare_v2(raw.sq,
                       "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                       "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                       "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) "
                       "VALUES (?1, ?2, ?2, ?3, ?4, ?5, X'00', 'sig', ?2, ?4, 'h')",
                       -1, &hold, nullptr);
    const std::string asserted = now_text(3600);
    for (std::uint64_t i = 0; i < n; ++i) {
      const blobs::Sha256 sha = blob_hash(i, salt);
      const std::string hex = blobs::to_hex(sha);
      if (blobs_too) {
        // Ages run from 0 to 99999 seconds and then repeat. At the default 100000 rows nearly
        // every blob has its own last access time, and the blobs with the highest i are the
        // oldest.
        const std::string accessed = now_text(static_cast<int>(i % 100000));
        sqlite3_bind_blob(blob, 1, sha.data(), 32, SQLITE_TRANSIENT);
        // Spreads the sizes over 1024 to 65535 bytes without a random source: i = 10 gives 79190 %
        // 64512 = 14678, so 15702 bytes. Only the number is stored; the row points to an external
        // URL and carries no content.
        sqlite3_bind_int64(blob, 2, 1024 + static_cast<std::int64_t>((i * 7919) % 64512));
        sqlite3_bind_int64(blob, 3, static_cast<std::int64_t>(i % 7));
        sqlite3_bind_text(blob, 4, accessed.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(blob);
        sqlite3_reset(blob);
      }
      const std::string id_text = uuid_for(salt, i);
      // The type carries just the first 8 hex digits of the hash; the full hash sits in the
      // envelope's evidence_refs. A lookup by type can therefore match more than one blob, and the
      // envelope settles which one is meant.
      const std::string type = "holds_bytes:sha256:" + hex.substr(0, 8);
      const std::string envelope = R"({"kind":"holds_bytes","evidence_refs":[")" + hex + R"("]})";
      sqlite3_bind_text(hold, 1, id_text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(hold, 2, holder.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(hold, 3, type.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(hold, 4, asserted.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(hold, 5, envelope.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(hold);
      sqlite3_reset(hold);
    }
    sqlite3_finalize(blob);
    sqlite3_finalize(hold);
    raw.exec("COMMIT");
    return;
  }
  // The same rows, made by the server; the hash of blob i is SHA-256 of "salt:i".
  const std::string s = std::to_string(salt);
  // This must yield the same bytes as blob_hash, since the listing benchmark probes for a hash
  // computed on the client.
  const std::string hash = "sha256(convert_to('" + s + ":' || g::text, 'UTF8'))";
  if (blobs_too) {
    // The series includes both of its ends, so 0 to n - 1 makes n rows. n is unsigned and must be
    // above 0; bench_backend skips the pass when rows is 0. The cast to bigint is needed because g
    // * 7919 leaves the 32-bit range from g = 271182 on.
    raw.exec("INSERT INTO quarnvorn.federation_blobs (sha256, storage_kind, external_ref, size_bytes, access_count, "
             "last_accessed_at) SELECT " + hash + ", 'external_url', 'https://b/x', 1024 + (g::bigint * 7919) % 64512, "
             "g % 7, NOW() - (g % 100000) * interval '1 second' FROM generate_series(0, " + std::to_string(n - 1) +
             ") g");
  }
  raw.exec("INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
           "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
           "scrub_key_id, scrub_timestamp, dizoziz_row_hash) SELECT gen_random_uuid(), '" + holder + "', '" + holder +
           "', 'holds_bytes:sha256:' || substr(encode(" + hash + ", 'hex'), 1, 8), NOW() - interval '1 hour', "
           "json_build_object('kind', 'holds_bytes', 'evidence_refs', json_build_array(encode(" + hash +
           ", 'hex'))), '\\x00'::bytea, 'sig', '" + holder + "', NOW(), 'h' FROM generate_series(0, " +
           std::to_string(n - 1) + ") g");
  // Refreshes the planner's statistics right after the bulk load, so the timed queries are not
  // planned from figures that predate these rows.
  raw.exec("ANALYZE quarnvorn.federation_blobs");
  raw.exec("ANALYZE quarnvorn.federation_attestations");
}

// The raw bound of one pass: the candidate SELECT, kEvicted DELETEs, kEvicted hybrid signatures
// and kEvicted attestation INSERTs. Deletes the candidates it reads.
double raw_pass(const Raw& raw, const Identity& id) {
  // Holds 32 raw bytes per hash on SQLite, but the 66-character "\x..." text on PostgreSQL. Each
  // entry goes back to the same backend in the DELETE step, so the two forms never mix.
  std::vector<std::string> hashes;
  const auto start = Clock::now();
  if (raw.sq) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(raw.sq,
                       "SELECT sha256, size_bytes, access_count, last_accessed_at FROM federation_blobs "
                       "ORDER BY last_accessed_at ASC, access_count ASC LIMIT 1000",
                       -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) {
      hashes.emplace_back(static_cast<const char*>(sqlite3_column_blob(q, 0)), 32);
    }
    sqlite3_finalize(q);
  } else {
    // The score is access_count + 1, halved for every 2592000 seconds (30 days) since the last
    // access. Seeded ages stay below 1.2 days, a factor of at least 0.97, so a blob with no
    // accesses (at most 1) sorts before one with a single access (about 1.95 or more). SQLite's
    // branch sorts by access time first. The clamp at -700 keeps exp from underflowing, which
    // PostgreSQL reports as an error, and the cap at 0 stops a future access time from raising the
    // score.
    PGresult* r = PQexec(raw.pg,
                         "SELECT sha256, size_bytes, access_count, last_accessed_at FROM quarnvorn.federation_blobs "
                         "ORDER BY (access_count + 1)::float8 * exp(LEAST(0, GREATEST(-700, -ln(2.0) * EXTRACT(EPOCH "
                         "FROM (NOW() - last_accessed_at))::float8 / 2592000::float8))) ASC, last_accessed_at ASC "
                         "LIMIT 1000");
    for (int i = 0; i < PQntuples(r); ++i) hashes.emplace_back(PQgetvalue(r, i, 0), PQgetlength(r, i, 0));
    PQclear(r);
  }
  const double select_s = secs(start);

  auto t = Clock::now();
  if (raw.sq) {
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(raw.sq, "DELETE FROM federation_blobs WHERE sha256 = ?1", -1, &del, nullptr);
    // No transaction is open here, so each DELETE commits on its own and the time includes 1000
    // commits.
    for (const auto& h : hashes) {
      // SQLITE_STATIC spares a copy: the hashes vector is left unchanged and outlives the
      // statement.
      sqlite3_bind_blob(del, 1, h.data(), static_cast<int>(h.size()), SQLITE_STATIC);
      sqlite3_step(del);
      sqlite3_reset(del);
    }
    sqlite3_finalize(del);
  } else {
    // The prepared name lasts as long as the connection, so this function can run once per
    // PostgreSQL connection; preparing "del" a second time would be refused. "ins" below follows
    // the same rule.
    PQclear(PQprepare(raw.pg, "del", "DELETE FROM quarnvorn.federation_blobs WHERE sha256 = $1", 1, nullptr));
    for (const auto& h : hashes) {
      // PostgreSQL answered the hash as bytea text ("\x..."): send it back as text.
      const char* values[1] = {h.c_str()};
      PQclear(PQexecPrepared(raw.pg, "del", 1, values, nullptr, nullptr, 0));
    }
  }
  const double delete_s = secs(t);

  t = Clock::now();
  std::vector<std::pair<std::string, std::string>> signatures;
  // All signatures are made and kept before the first INSERT, so signing and database time can be
  // reported apart. Building the evidence, canonicalizing it and the base64 encoding count as
  // signing time.
  for (int i = 0; i < kEvicted; ++i) {
    auto evidence = federation::withdraws_evidence_json(uuid_for(99, static_cast<std::uint64_t>(i)), "holds_bytes");
    auto canonical = verify::jcs_canonicalize(evidence);
    auto sig = id.signer->sign_hybrid(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(canonical->data()), canonical->size()));
    signatures.emplace_back(crypto::base64_encode(sig->classical.signature), crypto::base64_encode(sig->pqc.signature));
  }
  const double sign_s = secs(t);

  t = Clock::now();
  const std::string now = now_text(0);
  if (raw.sq) {
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(raw.sq,
                       "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                       "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                       "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
                       "dizoziz_row_hash) VALUES (?1, ?2, ?2, 'withdraws', ?3, ?4, X'00', ?5, ?6, ?2, ?3, 'h')",
                       -1, &ins, nullptr);
    for (int i = 0; i < kEvicted; ++i) {
      // The low 20 bits hold i, which stays below 1000, so ids within one pass cannot collide. The
      // random number sits above them, and uuid_for keeps 28 bits of it: rand 1 with i 3 gives the
      // final group 000000100003.
      const std::string aid = uuid_for(7, static_cast<std::uint64_t>(i) + (static_cast<std::uint64_t>(std::rand()) << 20));
      sqlite3_bind_text(ins, 1, aid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, id.key_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 4, R"({"kind":"withdraws"})", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 5, signatures[i].first.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 6, signatures[i].second.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  } else {
    // Four parameters fill six columns, as the key id serves three of them and the timestamp two.
    // attestation_id is left out, so its value comes from the column's default.
    PQclear(PQprepare(raw.pg, "ins",
                      "INSERT INTO quarnvorn.federation_attestations (attesting_key_id, attested_key_id, "
                      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
                      "dizoziz_row_hash) VALUES ($1, $1, 'withdraws', $2, '{\"kind\":\"withdraws\"}', '\\x00', $3, "
                      "$4, $1, $2, 'h')",
                      4, nullptr));
    for (int i = 0; i < kEvicted; ++i) {
      const char* values[4] = {id.key_id.c_str(), now.c_str(), signatures[i].first.c_str(),
                               signatures[i].second.c_str()};
      PQclear(PQexecPrepared(raw.pg, "ins", 4, values, nullptr, nullptr, 0));
    }
  }
  const double insert_s = secs(t);
  const double total = select_s + delete_s + sign_s + insert_s;
  std::printf("  raw bound %8.3f s: SELECT %.3f  DELETE x%d %.3f  sign x%d %.3f  INSERT x%d %.3f\n", total, select_s,
              kEvicted, delete_s, kEvicted, sign_s, kEvicted, insert_s);
  return total;
}

void bench_pass(const Raw& raw, const engine::BackendDispatch& backend, const Identity& id, std::uint64_t rows) {
  auto t = Clock::now();
  // The holder is the identity's own key, the same key id the sweeper is given below, so the
  // seeded holds are the ones list_attestations_by returns for it.
  seed(raw, id, id.key_id, rows, 1, true);
  std::printf("  seeded %llu blobs and holds in %.1f s\n", static_cast<unsigned long long>(rows), secs(t));

  auto config = std::make_shared<engine::ReplicationConfig>();
  config->storage_budget_bytes = 0;  // watermark 0: the pass walks all of its candidates
  replication::EvictionSweeper sweeper{backend, federation::directory_for(backend), nullptr, id.signer, config,
                                       id.key_id};

  // The split, measured step by step on the same kind of work.
  t = Clock::now();
  // Timed once but printed as "x2", because the sweep reports the usage both before and after its
  // evictions.
  auto usage = engine::with_store<replication::Store>(backend, [](auto& s) { return s.blob_bytes(); });
  const double usage_s = secs(t);
  t = Clock::now();
  // Read before the sweep and kept: the split further down looks up the holds of the next
  // candidates in this list, so that it need not query them again.
  auto listed = sweeper.directory->list_attestations_by(id.key_id);
  const double holdings_s = secs(t);

  t = Clock::now();
  auto report = replication::run_eviction_sweep(sweeper);
  const double pass_s = secs(t);
  // A failure in any of the three ends the pass before the split and the raw bound. bench_backend
  // then still runs the listings.
  if (!report || !usage || !listed) {
    std::fprintf(stderr, "  pass failed: %s\n", report ? "usage or listing" : report.error().display().c_str());
    return;
  }
  std::printf("  pass %8.3f s: evicted %llu, withdraws %llu emitted / %llu failed, usage %llu -> %llu\n", pass_s,
              static_cast<unsigned long long>(report->rows_evicted),
              static_cast<unsigned long long>(report->withdraws_emitted),
              static_cast<unsigned long long>(report->withdraws_failed),
              static_cast<unsigned long long>(report->bytes_before),
              static_cast<unsigned long long>(report->bytes_after));

  // The next 1000 candidates, deleted and withdrawn one step at a time.
  std::vector<std::optional<replication::EvictionCandidate>> read;
  t = Clock::now();
  // The sweep has already deleted its own candidates, so this reads the batch behind them. If the
  // read fails, the list stays empty and the split prints x0 for withdraws and deletes.
  auto candidates =
      engine::with_store<replication::Store>(backend, [](auto& s) { return s.sweep_candidates(30); });
  if (candidates) read = std::move(*candidates);
  std::vector<replication::EvictionCandidate> next;
  for (auto& c : read)
    if (c) next.push_back(*c);
  const double candidates_s = secs(t);
  std::unordered_map<std::string, federation::Attestation> holds;
  // Maps each held hash, as 32 raw bytes in a string, to its attestation. Entries are moved out of
  // the listing, which must not be read after this loop. An envelope that yields no hash is left
  // out.
  for (auto& a : *listed) {
    if (auto sha = replication::held_hash(a.attestation_envelope)) {
      holds.emplace(std::string(reinterpret_cast<const char*>(sha->data()), 32), std::move(a));
    }
  }
  double withdraw_s = 0, delete_s = 0;
  for (const auto& c : next) {
    // The lookup stays outside both timers. A candidate without a known hold is still deleted but
    // gets no withdraw, while the printed count for both steps is the number of candidates.
    auto h = holds.find(std::string(reinterpret_cast<const char*>(c.sha256.data()), 32));
    t = Clock::now();
    if (h != holds.end()) (void)replication::emit_sweep_withdraws(*sweeper.directory, id.signer, h->second);
    withdraw_s += secs(t);
    t = Clock::now();
    (void)engine::with_store<replication::Store>(backend, [&](auto& s) { return s.delete_blob(c.sha256); });
    delete_s += secs(t);
  }
  std::printf("  split: usage %.3f x2  holdings (list_attestations_by) %.3f  candidates %.3f  withdraws x%zu %.3f  "
              "deletes x%zu %.3f\n",
              usage_s, holdings_s, candidates_s, next.size(), withdraw_s, next.size(), delete_s);
  // Has to come after the sweep and the split because it consumes candidates of its own. The three
  // take consecutive batches of 1000, so the run needs at least 3000 rows for each to be full.
  const double bound = raw_pass(raw, id);
  std::printf("  pass / raw bound: %.2f (goal <= 1.3)\n", pass_s / bound);
}

// Takes a copy, so the caller's order survives the sort. The input must not be empty. With an even
// count it averages the middle two: 1, 2, 4, 10 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// list_holders_json and list_held_by_json with `n` holds of one key in the table, beside their raw
// statements; answers the engine's rates (calls/s). Each side is called once untimed first (the
// statement prepared, the pages read into each connection's cache), then the two are timed in
// alternating turns (the side that goes first swapped each turn) and each side's figure is the
// median of its turns: a one-off stall of the loaded machine falls in one turn of one side and
// moves no median.
std::pair<double, double> bench_listings(const Raw& raw, const engine::BackendDispatch& backend, const Identity& id,
                                         std::uint64_t n, std::uint64_t salt) {
  // A key per salt keeps the sizes apart: the tables are not emptied between runs, and the held-by
  // query selects by this key alone, so it sees exactly the n rows seeded here.
  const std::string key = "lister-" + std::to_string(salt);
  seed(raw, id, key, n, salt, false);
  // The hash of the middle seeded row, so the holders query has a match to find.
  const blobs::Sha256 probe = blob_hash(n / 2, salt);
  const bool large = n > 10000;
  // A turn of the small listing is one call (a fraction of a millisecond): a stall of the loaded
  // machine then lengthens a single timed call, which the median passes over.
  const int turns = large ? 5 : 41;
  // A holders lookup normally matches one row, so a single call is short and a turn averages
  // several. One held-by call already reads all n holds of the key.
  const int holder_calls = large ? 70 : 5;  // per turn
  const int held_calls = 1;

  std::size_t listed = 0;
  auto engine_holders = [&](int calls) {
    auto t = Clock::now();
    for (int i = 0; i < calls; ++i) {
      auto h = engine::with_store<replication::Store>(
          backend, [&](auto& s) { return s.list_holders(probe, quarn::utc_now()); });
      // The JSON text is built inside the timed loop because it is part of the answer being
      // measured. The summed length only gives the result a use.
      listed += h ? replication::string_array_json(*h).size() : 0;
    }
    return secs(t) / calls;
  };
  std::size_t held = 0;
  auto engine_held = [&](int calls) {
    auto t = Clock::now();
    for (int i = 0; i < calls; ++i) {
      auto h = engine::with_store<replication::Store>(
          backend, [&](auto& s) { return s.list_held_by(key, quarn::utc_now()); });
      held = h ? h->size() : 0;
    }
    return secs(t) / calls;
  };

  // Raw: the same statements, every column of each row read as text (the listing reads each of
  // them: the id for the withdrawal test, the envelope for the hash, the time for the window) and
  // dropped.
  const std::string dim = "holds_bytes:sha256:" + blobs::to_hex(probe).substr(0, 8);
  auto raw_query = [&](const std::string& sql, int calls) {
    auto s = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (raw.sq) {
        sqlite3_stmt* q = nullptr;
        // The statement is prepared again on each call, so parsing and planning count towards the
        // raw figure.
        sqlite3_prepare_v2(raw.sq, sql.c_str(), -1, &q, nullptr);
        const int columns = sqlite3_column_count(q);
        while (sqlite3_step(q) == SQLITE_ROW) {
          for (int c = 0; c < columns; ++c) (void)sqlite3_column_text(q, c);
        }
        sqlite3_finalize(q);
      } else {
        PQclear(PQexec(raw.pg, sql.c_str()));
      }
    }
    return secs(s) / calls;
  };
  const std::string t_att = raw.table("federation_attestations");
  const std::string holders_sql = "SELECT attestation_id, attesting_key_id, attestation_envelope FROM " + t_att +
                                  " WHERE attestation_type = '" + dim + "'";
  // 19 is the length of "holds_bytes:sha256:", so the test keeps holds of any blob and drops other
  // attestation types.
  const std::string held_sql = "SELECT attestation_id, attestation_envelope, asserted_at FROM " + t_att +
                               " WHERE attesting_key_id = '" + key +
                               "' AND substr(attestation_type, 1, 19) = 'holds_bytes:sha256:'";

  // Warm-up, untimed.
  (void)engine_holders(1);
  (void)raw_query(holders_sql, 1);
  (void)engine_held(1);
  (void)raw_query(held_sql, 1);
  std::vector<double> holders_t, raw_holders_t, held_t, raw_held_t;
  for (int turn = 0; turn < turns; ++turn) {
    // The side that goes first changes every turn.
    if (turn % 2 == 0) {
      holders_t.push_back(engine_holders(holder_calls));
      raw_holders_t.push_back(raw_query(holders_sql, holder_calls));
      held_t.push_back(engine_held(held_calls));
      raw_held_t.push_back(raw_query(held_sql, held_calls));
    } else {
      raw_holders_t.push_back(raw_query(holders_sql, holder_calls));
      holders_t.push_back(engine_holders(holder_calls));
      raw_held_t.push_back(raw_query(held_sql, held_calls));
      held_t.push_back(engine_held(held_calls));
    }
  }
  const double holders_s = median(holders_t);
  const double raw_holders = median(raw_holders_t);
  const double held_s = median(held_t);
  const double raw_held = median(raw_held_t);

  // What the held-by listing must do beyond the statement, timed in memory over the same rows: the
  // envelope read in full for its first hash (hex decoded), each hash listed once.
  std::vector<std::string> envelopes;
  // The envelopes are built before the timer starts, in the same form the SQLite seed writes, so
  // only the reading and collecting of hashes is measured.
  envelopes.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    envelopes.push_back(R"({"kind":"holds_bytes","evidence_refs":[")" + blobs::to_hex(blob_hash(i, salt)) + R"("]})");
  }
  std::vector<double> judge_t;
  std::size_t judged = 0;
  for (int turn = 0; turn < turns; ++turn) {
    auto t = Clock::now();
    for (int i = 0; i < held_calls; ++i) {
      // A fresh list for each call, as hashes left from an earlier one would change the work done.
      replication::HeldList list(256);
      for (const std::string& e : envelopes) {
        if (auto sha = replication::held_hash(std::string_view(e))) list.push(*sha);
      }
      judged = list.take().size();
    }
    judge_t.push_back(secs(t) / held_calls);
  }
  // Turns seconds per call into nanoseconds per row: 0.02 s over 200000 rows is 100 ns.
  const double judge_ns = median(judge_t) / static_cast<double>(n) * 1e9;
  // The "x" figures divide raw time by call time, so 0.50x means the call takes twice as long as
  // its bare statement.
  std::printf("  %7llu attestations: list_holders_json %8.0f/s (raw %8.0f/s, %.2fx)   list_held_by_json %8.1f/s "
              "(raw %8.1f/s, %.2fx, %zu hashes)\n",
              static_cast<unsigned long long>(n), 1 / holders_s, 1 / raw_holders, raw_holders / holders_s, 1 / held_s,
              1 / raw_held, raw_held / held_s, held);
  std::printf("  %7llu attestations: held-by per row: call %.0f ns, raw statement %.0f ns, judging in memory %.0f ns "
              "(%zu hashes)\n",
              static_cast<unsigned long long>(n), held_s / static_cast<double>(n) * 1e9,
              raw_held / static_cast<double>(n) * 1e9, judge_ns, judged);
  std::printf("  %7llu attestations: medians of %d alternating turns (first side swapped each turn, one untimed "
              "warm-up call each): holders %d calls a turn, held-by %d\n",
              static_cast<unsigned long long>(n), turns, holder_calls, held_calls);
  (void)listed;
  return {1 / holders_s, 1 / held_s};
}

void bench_backend(const char* name, const Raw& raw, const engine::BackendDispatch& backend, const Identity& id,
                   std::uint64_t rows) {
  std::printf("%s\n", name);
  // The pass runs first, so the listings below work on tables that still hold its remaining blobs
  // and attestations.
  if (rows > 0) bench_pass(raw, backend, id, rows);
  std::printf("  listings: raw = the listing's statement alone, each row's columns read as text (the call reads "
              "each: id, envelope, time), nothing judged\n");
  // Different salts give the two runs different keys, attestation ids and hashes, so the second
  // seed does not clash with the first.
  auto small = bench_listings(raw, backend, id, 2000, 11);
  auto large = bench_listings(raw, backend, id, 200000, 12);
  // Divides the small run's rate by the large one's: 5000/s against 50/s prints 100x. The table
  // grows 100 times, so a cost linear in the rows shows up near 100x.
  std::printf("  growth 2x10^3 -> 2x10^5: list_holders_json %.2fx slower, list_held_by_json %.1fx slower\n",
              small.first / large.first, small.second / large.second);
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_eviction");
  // An argument that is not a number parses as 0 and so runs the listings alone.
  const std::uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const auto dir = std::filesystem::temp_directory_path() / ("bench_eviction_" + hex_suffix());
  std::filesystem::create_directories(dir);
  const auto loaded = quarn::bench_keys::load_hybrid_identity(dir);
  if (!loaded) return 1;
  const Identity& id = *loaded;

  {
    // The enclosing block closes the scratch SQLite database before the PostgreSQL run begins. s
    // must outlive bench_backend, since Raw only borrows its handle.
    auto s = bench::ScratchSqlite::open("bench_eviction");
    if (!s) return 1;
    bench_backend("sqlite (file, WAL)", Raw{s->handle, nullptr}, s->dispatch, id, rows);
  }

  bench::with_scratch_pg_database("qdz_bench_evict_", [&](const std::string& dsn) {
    if (auto p = bench::ScratchPg::open("bench_eviction", dsn.c_str())) {
      bench_backend("postgres", Raw{nullptr, p->conn}, p->dispatch, id, rows);
    }
  });
  std::error_code ignored;
  // The error_code overload does not throw, so a directory that cannot be removed leaves the exit
  // status at 0.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
