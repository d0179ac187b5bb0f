// The node attestation stores beside their bound, in the same run:
//   - promotion puts naming 1, 100 and 1000 moderation events, beside an Ed25519 verification of
//     the same signing bytes, the attester's key SELECT, then BEGIN, the INSERT, the UPDATE of the
//     targets (one per target on SQLite, one joined to the unnested ids on PostgreSQL, as the store
//     runs them) and COMMIT;
//   - delivery-attestation puts beside the raw key SELECT, the hybrid verification and the INSERT;
//   - delivery listings of one announcement with 10 and 10^4 attestations beside the raw SELECT.
// Raw statements are prepared once and run through the SQLite C API (on the engine's connection
// handle) or libpq. Goal at least 0.75x the bound for writes, 0.8x for listings. Never asserts timings.
//
//   bench_node_attestations [puts [section]]   SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds
//   PostgreSQL. `section` ("promotion", "put" or "listing") runs that part alone, for profiling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarnnode/delivery/attestation.hpp"
#include "quarnnode/delivery/store.hpp"
#include "quarnnode/store.hpp"
#include "store_bench.hpp"
#include "store/common/time.hpp"
#include "json/writer.hpp"

namespace {

using quarn::engine::BackendDispatch;
using quarn::bench::Raw;
using quarn::bench::per_call;
using quarn::bench::report;
using quarn::bench::uuid_of;
namespace node = quarn::quarnnode;
namespace delivery = quarn::quarnnode::delivery;
namespace crypto = quarn::crypto;

// Runs `fn` on the delivery-attestation store of the engine's backend.
template <class F>
decltype(auto) delivery_store(const BackendDispatch& b, F&& fn) {
  return quarn::engine::with_store<delivery::Store>(b, std::forward<F>(fn));
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_node_attestations: %s failed\n", what);
    std::exit(1);
  }
}

struct Signer {
  crypto::Ed25519KeyPair keys;
  std::string pubkey;
  std::string sign(const std::string& bytes) const {
    auto sig = crypto::ed25519_sign(keys.seed, crypto::as_bytes(bytes));
    require(static_cast<bool>(sig), "sign");
    return crypto::base64_encode(*sig);
  }
};

Signer make_signer() {
  auto k = crypto::ed25519_generate();
  require(static_cast<bool>(k), "keygen");
  Signer s{std::move(*k), {}};
  s.pubkey = crypto::base64_encode(s.keys.public_key);
  return s;
}

// The statements of one dialect, with every raw parameter as text.
struct Dialect {
  const char* name;
  bool sqlite;
  std::string key_by_pubkey, key_by_id, insert_promotion, flip, insert_delivery, list_delivery, clear;
  std::function<std::string(const std::string& key_id, const std::string& pubkey)> register_key;
  std::function<std::string(long from, long to, int kind)> fill_events, fill_contributions;
  std::function<std::string(long rows)> fill_deliveries;
  std::function<std::string(quarn::json::Timestamp)> time;
  std::function<std::string(const crypto::Bytes&)> bytes;
  // Run after a bulk fill, so that the engine's calls (timed first) do not pay for writing the
  // fill's log back (SQLite); empty when there is nothing to do.
  std::string settle;
};

Dialect sqlite_dialect() {
  Dialect d;
  d.name = "sqlite";
  d.sqlite = true;
  d.key_by_pubkey =
      "SELECT k.key_id, k.valid_from, k.valid_until, r.effective_at FROM federation_keys k LEFT JOIN "
      "federation_revocations r ON r.revoked_key_id = k.key_id WHERE k.pubkey_ed25519_base64 = ?1";
  d.key_by_id =
      "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, valid_until FROM federation_keys WHERE key_id = ?1";
  d.insert_promotion =
      "INSERT INTO quarnnode_promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
      "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)";
  d.flip = "UPDATE quarnnode_moderation_events SET is_canonical = 1, canonicalized_at = ?1 WHERE moderation_id = ?2";
  d.insert_delivery =
      "INSERT INTO quarnnode_federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
      "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, signature_pqc, "
      "signature_verified, dizoziz_row_hash) VALUES (?1, CAST(?2 AS BLOB), ?3, ?4, ?5, ?6, CAST(?7 AS BLOB), NULL, 1, "
      "?8) ON CONFLICT (announcement_id, peer_key_id) DO NOTHING";
  d.list_delivery =
      "SELECT announcement_id, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, received_at, "
      "transport_id, signature_classical, signature_pqc FROM quarnnode_federation_delivery_attestations WHERE "
      "announcement_id = ?1 ORDER BY received_at DESC, peer_key_id ASC";
  d.clear =
      "DELETE FROM quarnnode_federation_delivery_attestations; DELETE FROM quarnnode_promotion_attestations; "
      "DELETE FROM quarnnode_moderation_events; DELETE FROM quarnnode_contributions; DELETE FROM federation_keys;";
  d.register_key = [](const std::string& key_id, const std::string& pubkey) {
    return "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
           "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           "scrub_timestamp, dizoziz_row_hash) VALUES ('" + key_id + "', '" + pubkey +
           "', 'hybrid', 'agent', 'ref', '2026-01-01T00:00:00+00:00', '{}', X'00', 's', '" + key_id +
           "', '2026-01-01T00:00:00+00:00', 'h')";
  };
  auto series = [](long from, long to) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(to - 1) + ") ";
  };
  d.fill_events = [series](long from, long to, int kind) {
    return series(from, to) +
           "INSERT INTO quarnnode_moderation_events (moderation_id, target_contributor, accuser_id, payload, filed_at, "
           "signature, signing_key_id, signature_verified, dizoziz_row_hash) SELECT printf('" +
           uuid_of(0, kind).substr(0, 24) + "%012d', i), 'c', 'a', '{}', '2026-01-01T00:00:00.000000Z', 's', 'a', 1, "
           "'s' FROM n";
  };
  d.fill_contributions = [series](long from, long to, int kind) {
    return series(from, to) +
           "INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
           "author_id, payload, submitted_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) SELECT "
           "printf('" + uuid_of(0, kind).substr(0, 24) + "%012d', i), 'proposal', 'd', 'l', 'note', 'a', '{}', "
           "'2026-01-01T00:00:00.000000Z', 's', 'a', 1, 's' FROM n";
  };
  d.fill_deliveries = [series](long rows) {
    return series(0, rows) +
           "INSERT INTO quarnnode_federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
           "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, "
           "signature_verified, dizoziz_row_hash) SELECT '" + uuid_of(rows, 9) + "', zeroblob(32), 'peer-' || i, "
           "'k', strftime('%Y-%m-%dT%H:%M:%S', 1780000000 + i / 3, 'unixepoch') || '.000000Z', 'tcp_tls', "
           "zeroblob(64), 1, 'h' FROM n";
  };
  d.time = [](quarn::json::Timestamp t) { return quarn::format_sqlite_time(t.to_sys_micros()); };
  d.settle = "PRAGMA wal_checkpoint(TRUNCATE)";
  d.bytes = [](const crypto::Bytes& b) { return std::string(b.begin(), b.end()); };
  return d;
}

Dialect pg_dialect() {
  Dialect d;
  d.name = "postgres";
  d.sqlite = false;
  d.key_by_pubkey =
      "SELECT k.key_id, k.valid_from, k.valid_until, r.effective_at FROM quarnvorn.federation_keys k LEFT JOIN "
      "quarnvorn.federation_revocations r ON r.revoked_key_id = k.key_id WHERE k.pubkey_ed25519_base64 = $1";
  d.key_by_id =
      "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, valid_until FROM quarnvorn.federation_keys WHERE "
      "key_id = $1";
  d.insert_promotion =
      "INSERT INTO quarnnode.promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
      "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, "
      "aggregate_evidence_text) VALUES ($1, $2, $3::text::uuid[], $4, $5, $6, $7, $8, TRUE, $9, $10)";
  d.flip =
      "UPDATE quarnnode.moderation_events AS t SET is_canonical = TRUE, canonicalized_at = NOW() FROM "
      "unnest($1::text::uuid[]) AS target(id) WHERE t.moderation_id = target.id";
  d.insert_delivery =
      "INSERT INTO quarnnode.federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
      "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, signature_pqc, "
      "signature_verified, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, NULL, TRUE, $8) "
      "ON CONFLICT (announcement_id, peer_key_id) DO NOTHING";
  d.list_delivery =
      "SELECT announcement_id::text, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, "
      "received_at, transport_id, signature_classical, signature_pqc FROM quarnnode.federation_delivery_attestations "
      "WHERE announcement_id = $1 ORDER BY received_at DESC, peer_key_id COLLATE \"C\" ASC";
  d.clear =
      "DELETE FROM quarnnode.federation_delivery_attestations; DELETE FROM quarnnode.promotion_attestations; "
      "DELETE FROM quarnnode.moderation_events; DELETE FROM quarnnode.contributions; "
      "DELETE FROM quarnvorn.federation_keys;";
  d.register_key = [](const std::string& key_id, const std::string& pubkey) {
    return "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
           "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
           "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" + key_id + "', '" + pubkey +
           "', 'hybrid', 'agent', 'ref', '2026-01-01T00:00:00Z', '{}', '\\x00', 's', '" + key_id +
           "', '2026-01-01T00:00:00Z', 'h')";
  };
  auto id_expr = [](int kind) { return "('" + uuid_of(0, kind).substr(0, 24) + "' || lpad(i::text, 12, '0'))::uuid"; };
  d.fill_events = [id_expr](long from, long to, int kind) {
    return "INSERT INTO quarnnode.moderation_events (moderation_id, target_contributor, accuser_id, payload, "
           "payload_text, filed_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) SELECT " +
           id_expr(kind) + ", 'c', 'a', '{}', '{}', '2026-01-01T00:00:00Z', 's', 'a', TRUE, 's' FROM "
           "generate_series(" + std::to_string(from) + ", " + std::to_string(to - 1) + ") AS i";
  };
  d.fill_contributions = [id_expr](long from, long to, int kind) {
    return "INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
           "author_id, payload, payload_text, submitted_at, signature, signing_key_id, signature_verified, "
           "dizoziz_row_hash) SELECT " + id_expr(kind) + ", 'proposal', 'd', 'l', 'note', 'a', '{}', '{}', "
           "'2026-01-01T00:00:00Z', 's', 'a', TRUE, 's' FROM generate_series(" + std::to_string(from) + ", " +
           std::to_string(to - 1) + ") AS i";
  };
  d.fill_deliveries = [](long rows) {
    return "INSERT INTO quarnnode.federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
           "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, "
           "signature_verified, dizoziz_row_hash) SELECT '" + uuid_of(rows, 9) + "', decode(repeat('00', 32), 'hex'), "
           "'peer-' || i, 'k', to_timestamp(1780000000 + i / 3), 'tcp_tls', decode(repeat('00', 64), 'hex'), TRUE, "
           "'h' FROM generate_series(0, " + std::to_string(rows - 1) + ") AS i";
  };
  d.time = [](quarn::json::Timestamp t) { return quarn::format_rfc3339_z(t.to_sys_micros()); };
  d.bytes = [](const crypto::Bytes& b) { return "\\x" + crypto::hex_encode(b); };
  return d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall and CPU seconds of this thread per call of f over `calls` calls. On SQLite all of a
// listing's work runs on the calling thread, and CPU time swings less than wall time on a loaded
// machine.
struct Took {
  double wall, cpu;
};
Took time_calls(long calls, const std::function<void()>& f) {
  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_now();
  for (long i = 0; i < calls; ++i) f();
  const double cpu = cpu_now() - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return {wall / static_cast<double>(calls), cpu / static_cast<double>(calls)};
}

constexpr int kEvents = 0x0e0000;      // plus the number of targets
constexpr int kPromotions = 0x100000;  // added to the events' family
constexpr int kAnnouncements = 0x0c;

// Every promotion flips rows of its own, `targets` stored moderation events that no other
// promotion names: flipping the same rows again and again would measure their dead versions.
// Engine and bound are timed in turns, one call each per round (which side goes first alternates),
// after one untimed call of each; a figure is the median of the rounds' calls. So both meet the
// table in the same state: its statistics, an autovacuum run, the server's caches. On PostgreSQL
// the same calls are also reported by this thread's CPU time: the client's own work per call
// (checks, verification, texts, parameters), apart from the server's and the round trips.
void run_promotions(const BackendDispatch& b, Raw& raw, const Dialect& d, const Signer& attester, long targets,
                    long n) {
  const int family = kEvents + static_cast<int>(targets);
  // Calls 0 .. n are the engine's (0 untimed), n + 1 .. 2n + 1 the bound's (n + 1 untimed).
  const long calls = n + 1;
  raw.script(d.fill_events(0, 2 * calls * targets, family));
  if (!d.settle.empty()) raw.script(d.settle);
  std::vector<node::PromotionAttestation> atts(static_cast<std::size_t>(2 * calls));
  std::vector<std::string> bytes(atts.size()), ids_json(atts.size()), ids_array(atts.size());
  for (std::size_t i = 0; i < atts.size(); ++i) {
    auto& a = atts[i];
    ids_json[i] = "[";
    ids_array[i] = "{";
    for (long t = 0; t < targets; ++t) {
      a.target_ids.push_back(uuid_of(static_cast<long>(i) * targets + t, family));
      ids_json[i] += (t ? ",\"" : "\"") + a.target_ids.back() + "\"";
      ids_array[i] += (t ? "," : "") + a.target_ids.back();
    }
    ids_json[i] += "]";
    ids_array[i] += "}";
    a.attestation_id = uuid_of(static_cast<long>(i), family + kPromotions);
    a.target_kind = node::PromotionTargetKind::ModerationEvent;
    a.attested_by = attester.pubkey;
    a.aggregate_evidence = quarn::json::Value(quarn::json::Object{});
    a.attested_at = quarn::json::Timestamp{1780000000 + static_cast<long>(i), 0};
    a.signature.signed_at = a.attested_at;
    bytes[i] = node::promotion_attestation_signing_bytes(a);
    a.signature.ed25519 = attester.sign(bytes[i]);
  }
  const auto engine = [&](long i) {
    require(static_cast<bool>(quarn::engine::with_store<node::Store>(b, [&](auto& s) {
              return s.put_promotion_attestation(atts[static_cast<std::size_t>(i)], std::nullopt);
            })),
            "put_promotion_attestation");
  };
  const auto bound = [&](long i) {
    const auto k = static_cast<std::size_t>(calls + i);
    const auto& a = atts[k];
    auto sig = crypto::base64_decode(a.signature.ed25519);
    auto ok = crypto::verify_ed25519(attester.keys.public_key, crypto::as_bytes(bytes[k]), *sig);
    require(ok && *ok, "verify");
    require(raw.run(d.key_by_pubkey, {a.attested_by}) == 1, "key select");
    const std::string at = d.time(a.attested_at);
    raw.script("BEGIN");
    if (d.sqlite) {
      raw.run(d.insert_promotion, {a.attestation_id, "moderation_event", ids_json[k], a.attested_by, "{}", at,
                                   a.signature.ed25519, a.attested_by, a.signature.ed25519});
      for (const auto& t : a.target_ids) raw.run(d.flip, {at, t});
    } else {
      raw.run(d.insert_promotion, {a.attestation_id, "moderation_event", ids_array[k], a.attested_by, "{}", at,
                                   a.signature.ed25519, a.attested_by, a.signature.ed25519, "{}"});
      raw.run(d.flip, {ids_array[k]});
    }
    raw.script("COMMIT");
  };
  engine(0);
  bound(0);
  std::vector<double> ours, theirs, cpu_ours, cpu_theirs;
  const auto take = [](std::vector<double>& wall, std::vector<double>& cpu, Took t) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  };
  for (long i = 1; i <= n; ++i) {
    if (i % 2 == 1) {
      take(ours, cpu_ours, time_calls(1, [&] { engine(i); }));
      take(theirs, cpu_theirs, time_calls(1, [&] { bound(i); }));
    } else {
      take(theirs, cpu_theirs, time_calls(1, [&] { bound(i); }));
      take(ours, cpu_ours, time_calls(1, [&] { engine(i); }));
    }
  }
  const std::string what = "promotion put (" + std::to_string(targets) + " targets)";
  report(d.name, what, median(ours), median(theirs), ">= 0.75x");
  if (!d.sqlite) report(d.name, what + " (client CPU)", median(cpu_ours), median(cpu_theirs), "none");
}

void run_delivery_puts(const BackendDispatch& b, Raw& raw, const Dialect& d, const Signer& peer, long n) {
  std::vector<delivery::DeliveryAttestation> atts(static_cast<std::size_t>(2 * n));
  std::vector<std::string> bytes(atts.size());
  const crypto::Bytes hash(32, 0x42);
  for (std::size_t i = 0; i < atts.size(); ++i) {
    auto& a = atts[i];
    a.announcement_id = uuid_of(static_cast<long>(i), kAnnouncements);
    a.announcement_canonical_hash_base64 = crypto::base64_encode(hash);
    a.peer_key_id = "bench-peer";
    a.peer_pubkey_ed25519_base64 = peer.pubkey;
    a.received_at = quarn::json::Timestamp{1780000000 + static_cast<long>(i), 123456000};
    a.transport_id = delivery::TransportId::TcpTls;
    bytes[i] = *delivery::signed_bytes(a);
    a.signature_classical_base64 = peer.sign(bytes[i]);
  }
  const double ours = per_call(n, [&](long i) {
    require(static_cast<bool>(delivery_store(b, [&](auto& s) {
              return s.put(atts[static_cast<std::size_t>(i)], quarn::ingest::current_key_lookup(b));
            })),
            "put_delivery_attestation");
  });
  const double bound = per_call(n, [&](long i) {
    const auto& a = atts[static_cast<std::size_t>(n + i)];
    std::string pubkey;
    require(raw.run(d.key_by_id, {a.peer_key_id}, 0, 0, &pubkey, nullptr) == 1, "key select");
    auto ok = quarn::verify::verify_hybrid(crypto::as_bytes(bytes[static_cast<std::size_t>(n + i)]),
                                           a.signature_classical_base64, std::nullopt, pubkey, std::nullopt,
                                           quarn::verify::PolicyEd25519Fallback{}, std::nullopt);
    require(static_cast<bool>(ok), "verify_hybrid");
    auto sig = crypto::base64_decode(a.signature_classical_base64);
    raw.run(d.insert_delivery, {a.announcement_id, d.bytes(hash), a.peer_key_id, a.peer_pubkey_ed25519_base64,
                                d.time(a.received_at), "tcp_tls", d.bytes(*sig), delivery::row_hash(a)});
  });
  report(d.name, "delivery attestation put", ours, bound, ">= 0.75x");
}

// The listings are timed in turns: each of kRounds rounds runs a block of the engine's calls and a
// block of the bound's (which goes first alternates from round to round), after one untimed call of
// each, so both run on the same warm cache and under the same load; a figure is the median of the
// rounds' per-call times.
constexpr int kRounds = 9;

// The SQLite listing's raw bound that also writes the JSON the call answers, from the same eight
// columns read raw (sqlite3_column_text / _blob with _bytes): member names, the texts through the
// JSON string writer, the bytes through the Base64 encoder, the instant's stored text cut as the
// call cuts it. Nothing is checked (the call also checks every row).
std::string sqlite_json_listing(quarn::bench::SqliteRaw& raw, const std::string& sql, const std::string& id) {
  sqlite3_stmt* st = raw.get(sql);
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  const auto text = [&](int c) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
  };
  const auto bytes = [&](int c) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
    return crypto::ByteView(p, p ? static_cast<std::size_t>(sqlite3_column_bytes(st, c)) : 0);
  };
  const auto base64 = [](std::string& out, crypto::ByteView b) {
    out.push_back('"');
    crypto::append_base64(out, b);
    out.push_back('"');
  };
  std::string out;
  out.reserve(4096);
  out.push_back('[');
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"announcement_id\":");
    quarn::json::write_string(out, text(0));
    out.append(",\"announcement_canonical_hash_base64\":");
    base64(out, bytes(1));
    out.append(",\"peer_key_id\":");
    quarn::json::write_string(out, text(2));
    out.append(",\"peer_pubkey_ed25519_base64\":");
    quarn::json::write_string(out, text(3));
    out.append(",\"received_at\":\"");
    const std::string_view at = text(4);
    out.append(at.substr(0, quarn::sqlite_time_form_rfc3339_z_prefix(at)));
    out.append("Z\",\"transport_id\":\"");
    out.append(text(5));
    out.append("\",\"signature_classical_base64\":");
    base64(out, bytes(6));
    if (sqlite3_column_type(st, 7) != SQLITE_NULL) {
      out.append(",\"signature_pqc_base64\":");
      base64(out, bytes(7));
    }
    out.push_back('}');
  }
  require(rc == SQLITE_DONE, "raw JSON list");
  sqlite3_reset(st);
  out.push_back(']');
  return out;
}

// `scale` times the default number of listings (a larger count for profiling).
void run_listing(const BackendDispatch& b, Raw& raw, const Dialect& d, long rows, double scale) {
  raw.script(d.fill_deliveries(rows));
  if (!d.settle.empty()) raw.script(d.settle);
  const std::string id = uuid_of(rows, 9);
  const long n = std::max(1L, static_cast<long>((rows >= 10000 ? 20 : 2000) * scale));
  const long block = std::max(1L, n / kRounds);
  const auto engine = [&] {
    auto text = delivery_store(b, [&](auto& s) { return s.list(id); });
    require(text && text->size() > 2, "list_delivery_attestations");
  };
  const auto bound = [&] { require(raw.run(d.list_delivery, {id}) == rows, "raw list"); };
  engine();
  bound();
  std::vector<double> wall_ours, wall_bound, cpu_ours, cpu_bound;
  for (int round = 0; round < kRounds; ++round) {
    Took ours{}, theirs{};
    if (round % 2 == 0) {
      ours = time_calls(block, engine);
      theirs = time_calls(block, bound);
    } else {
      theirs = time_calls(block, bound);
      ours = time_calls(block, engine);
    }
    wall_ours.push_back(ours.wall);
    cpu_ours.push_back(ours.cpu);
    wall_bound.push_back(theirs.wall);
    cpu_bound.push_back(theirs.cpu);
  }
  const std::string what = "delivery listing of " + std::string(rows >= 10000 ? "10^4" : "10") + " rows";
  report(d.name, what, median(wall_ours), median(wall_bound), ">= 0.8x");
  // On PostgreSQL the work runs in the server: this thread's CPU time says nothing of it.
  if (!d.sqlite) return;
  report(d.name, what + " (CPU time)", median(cpu_ours), median(cpu_bound), ">= 0.8x");
  // The same, beside the bound that also writes the JSON (same text as the call's, checked once).
  auto& sqlite_raw = dynamic_cast<quarn::bench::SqliteRaw&>(raw);
  const auto json_bound = [&] {
    require(sqlite_json_listing(sqlite_raw, d.list_delivery, id).size() > 2, "raw JSON list");
  };
  require(sqlite_json_listing(sqlite_raw, d.list_delivery, id) ==
              *delivery_store(b, [&](auto& s) { return s.list(id); }),
          "raw JSON list = engine's text");
  wall_ours.clear();
  wall_bound.clear();
  cpu_ours.clear();
  cpu_bound.clear();
  for (int round = 0; round < kRounds; ++round) {
    Took ours{}, theirs{};
    if (round % 2 == 0) {
      ours = time_calls(block, engine);
      theirs = time_calls(block, json_bound);
    } else {
      theirs = time_calls(block, json_bound);
      ours = time_calls(block, engine);
    }
    wall_ours.push_back(ours.wall);
    cpu_ours.push_back(ours.cpu);
    wall_bound.push_back(theirs.wall);
    cpu_bound.push_back(theirs.cpu);
  }
  report(d.name, what + ", JSON bound", median(wall_ours), median(wall_bound), ">= 0.8x");
  report(d.name, what + ", JSON bound (CPU)", median(cpu_ours), median(cpu_bound), ">= 0.8x");
}

// The part named on the command line, or every part.
std::string g_section;
bool runs(const char* section) { return g_section.empty() || g_section == section; }

void run_all(const BackendDispatch& b, Raw& raw, const Dialect& d, long n) {
  if (d.sqlite) {
    std::printf("(SQLite: the log is checkpointed after each bulk fill, before the engine's calls are timed)\n");
  }
  if (d.sqlite) {
    std::printf("(SQLite listings also beside a \"JSON bound\": the raw SELECT reading the same columns and writing "
                "the same JSON text the call answers (names, JSON string writer, Base64 encoder, the instant cut as "
                "stored), without the call's checks)\n");
  }
  std::printf("(promotion puts: engine and bound timed in turns, one call of each per round, the side that goes "
              "first alternating, after one untimed call of each; medians of the rounds' calls, at least 30 "
              "rounds%s)\n", d.sqlite ? "" : "; also by this thread's CPU time, the client's share of a call");
  std::printf("(listings: engine and bound timed in turns, %d rounds of a block of calls each, the side that goes "
              "first alternating, after one untimed call of each; medians of the rounds, by wall and (SQLite) by "
              "this thread's CPU time)\n", kRounds);
  raw.script(d.clear);
  const Signer attester = make_signer();
  const Signer peer = make_signer();
  raw.script(d.register_key("bench-attester", attester.pubkey));
  raw.script(d.register_key("bench-peer", peer.pubkey));
  // Fewer calls as each names more rows (n with one target, at least thirty: the median of fewer
  // rounds of PostgreSQL's many-row UPDATEs moves by a fifth from run to run).
  for (long targets : {1L, 100L, 1000L}) {
    if (runs("promotion")) run_promotions(b, raw, d, attester, targets, std::max(30L, n * 10 / (targets + 9)));
  }
  raw.script(d.fill_contributions(0, 2 * n, kAnnouncements));
  if (!d.settle.empty()) raw.script(d.settle);
  if (runs("put")) run_delivery_puts(b, raw, d, peer, n);
  raw.script(d.fill_contributions(10, 11, 9));
  raw.script(d.fill_contributions(10000, 10001, 9));
  if (runs("listing")) {
    run_listing(b, raw, d, 10, static_cast<double>(n) / 300);
    run_listing(b, raw, d, 10000, static_cast<double>(n) / 300);
  }
  raw.script(d.clear);
}

}  // namespace

int main(int argc, char** argv) {
  const long puts = argc > 1 ? std::atol(argv[1]) : 300;
  if (argc > 2) g_section = argv[2];
  return quarn::bench::run_on_scratch_backends(
      "bench_node_attestations", [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, sqlite_dialect(), puts); },
      [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, pg_dialect(), puts); });
}
