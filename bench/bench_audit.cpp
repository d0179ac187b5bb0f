// The audit append per backend: record_entry entries/s with the Merkle hook off and on, beside the
// bound of the same work done raw (SHA-256 of the hash pre-image, one Ed25519 verify and one
// prepared autocommit INSERT of the row; with the hook: plus a raw leaf INSERT, one ML-DSA-65
// signature and a raw tree-head INSERT), and the append rate on top of a 10^5-entry chain beside
// the rate on a fresh one. Entries are built and signed before the clock starts.
//
// The bound's head row is the row the engine stores: the head's hybrid signature as its JSON text
// (about 19 KB: both public keys and both signatures as arrays of numbers), the classical key's hex
// as signer_key_id and an empty witness list. Only the Ed25519 half of the head signature is left
// out of the bound's work (it reuses one made before the clock starts).
//
//   bench_audit [entries=1000]    PostgreSQL too when QUARN_BENCH_PG_DSN (or QUARN_TEST_PG_DSN) is set
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "audit/append.hpp"
#include "audit/errors.hpp"
#include "../tests/audit/tenant_log.hpp"
#include "audit/merkle_store/store.hpp"
#include "audit/reads.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/keyring/hybrid.hpp"
#include "signing/local_signer.hpp"
#include "store/common/time.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/dsn.hpp"
#include "store/sqlite/backend.hpp"
#include "util/fmt.hpp"
#include "bench_identity.hpp"
#include "build_type.hpp"

using namespace quarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kLongChain = 100000;

using bench_keys::hex_suffix;
using bench_keys::secs;

std::string uuid_for(std::uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(n >> 48),
                static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return buf;
}

struct Actor {
  crypto::Bytes seed = crypto::Bytes(32, 9);
  std::string id = crypto::base64_encode(*crypto::ed25519_public_from_seed(crypto::Bytes(32, 9)));
};

// `count` signed entries continuing (seq0 - 1, prev) in `tenant`.
std::vector<audit::AuditEntry> chain_of(const Actor& a, const std::string& tenant, std::int64_t seq0,
                                        std::vector<std::uint8_t> prev, std::size_t count, std::uint64_t id0) {
  std::vector<audit::AuditEntry> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    audit::AuditEntry e;
    e.entry_id = uuid_for(id0 + i);
    e.sequence_number = seq0 + static_cast<std::int64_t>(i);
    e.tenant_id = tenant;
    e.actor_id = a.id;
    e.action_type = "system_event";
    e.subject_kind = "trace";
    e.subject_id = "trace-" + std::to_string(i);
    e.payload = *json::parse(R"({"component":"bench","n":12.50,"tags":["a","b"]})");
    e.prev_hash.bytes = prev;
    e.recorded_at = json::Timestamp{1767225600 + static_cast<std::int64_t>(i), 125000000};
    e.entry_hash.bytes = *audit::compute_entry_hash(e);
    auto bytes = *audit::audit_entry_canonical_bytes(e);
    e.signature = crypto::base64_encode(*crypto::ed25519_sign(a.seed, crypto::as_bytes(bytes)));
    prev = e.entry_hash.bytes;
    out.push_back(std::move(e));
  }
  return out;
}

struct Target {
  engine::BackendDispatch backend;
  const char* name;

  bool sqlite() const { return backend.kind == engine::BackendKind::Sqlite; }
  std::string table(const char* t) const { return sqlite() ? std::string(t) : std::string("quarnvorn.") + t; }

  void exec(const std::string& sql) {
    if (sqlite()) {
      auto l = backend.sqlite->lock();
      if (auto r = l->execute_batch(sql); !r) std::fprintf(stderr, "exec: %s\n", r.error().message.c_str());
    } else {
      auto c = backend.postgres->checkout_with_retry();
      if (auto r = (*c)->batch_execute(sql); !r) std::fprintf(stderr, "exec: %s\n", r.error().display.c_str());
    }
  }

  // A chain of kLongChain rows whose hashes are all zero, written in one statement.
  void fill_long_chain(const std::string& tenant) {
    const std::string cols =
        "(entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, "
        "prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, dizoziz_row_hash)";
    if (sqlite()) {
      exec("WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < " + std::to_string(kLongChain) +
           ") INSERT INTO quarnvorn_audit_log " + cols +
           " SELECT printf('%08x-0000-4000-8000-000000000001', g), g, '" + tenant +
           "', 'a', 'system_event', 'trace', 's', '{}', zeroblob(32), zeroblob(32), "
           "'2026-01-01T00:00:00.000000Z', 'sig', 'a', 1, 'sig' FROM s");
    } else {
      exec("INSERT INTO quarnvorn.audit_log " + cols + " SELECT gen_random_uuid(), g, '" + tenant +
           "', 'a', 'system_event', 'trace', 's', '{}', decode(repeat('00', 32), 'hex'), "
           "decode(repeat('00', 32), 'hex'), '2026-01-01T00:00:00Z', 'sig', 'a', TRUE, 'sig' "
           "FROM generate_series(1, " + std::to_string(kLongChain) + ") AS g; ANALYZE quarnvorn.audit_log");
    }
  }
};

// The raw work of one append, without the chain transaction: hash, verify, one prepared insert of
// the row (and with the hook: leaf insert, ML-DSA-65 signature, head insert).
struct Bound {
  Target& t;
  const signing::LocalSigner* signer;  // non-null: the hook's share too

  std::vector<std::string> pre, signing;

  void prepare(const std::vector<audit::AuditEntry>& entries) {
    for (const auto& e : entries) {
      pre.push_back(*audit::audit_entry_hash_preimage(e));
      signing.push_back(*audit::audit_entry_canonical_bytes(e));
    }
  }

  // Seconds for entries [from, to).
  double run(const std::vector<audit::AuditEntry>& entries, const std::string& tenant, std::size_t from,
             std::size_t to) {
    const std::vector<std::uint8_t> pub = *crypto::base64_decode(entries[0].actor_id);
    const std::string insert_row =
        std::string("INSERT INTO ") + t.table(t.sqlite() ? "quarnvorn_audit_log" : "audit_log") +
        " (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, prev_hash, "
        "entry_hash, recorded_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES " +
        (t.sqlite() ? "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14)"
                    : "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $4, TRUE, $12)");
    const std::string insert_leaf = "INSERT INTO " + t.table("merkle_leaves") +
                                    " (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
                                    "leaf_serialized) VALUES " +
                                    (t.sqlite() ? "(?1, ?2, ?3, ?4, ?5, ?6)" : "($1, $2, $3, $4, $5, $6)");
    const std::string insert_head = "INSERT INTO " + t.table("merkle_sth_log") +
                                    " (tenant_id, tree_size, root_hash, signed_at, signer_key_id, signature_blob, "
                                    "witness_signatures) VALUES " +
                                    (t.sqlite() ? "(?1, ?2, ?3, ?4, ?5, ?6, '[]')" : "($1, $2, $3, $4, $5, $6, '[]')");
    const std::vector<std::uint8_t> sth_msg(96, 7);
    // The head signature's other parts (classical signature, both public keys), made once.
    keyring::HybridSignature head_sig;
    std::string head_key_id = "k";
    if (signer) {
      head_sig = *signer->sign_hybrid(sth_msg);
      head_key_id = crypto::hex_encode(head_sig.classical.public_key);
    }
    auto start = Clock::now();
    for (std::size_t i = from; i < to; ++i) {
      const auto& e = entries[i];
      auto digest = crypto::sha256(crypto::as_bytes(pre[i]));
      const std::vector<std::uint8_t> sig = *crypto::base64_decode(e.signature);
      if (!*crypto::verify_ed25519(pub, crypto::as_bytes(signing[i]), sig)) std::abort();
      const std::string payload = json::to_text(e.payload);
      const std::string id = uuid_for(0xb0000000000ULL + i);
      std::string head_blob;
      if (signer) {
        // A message of a head's size that differs per entry, as the heads do (the signature's
        // rejection sampling makes its cost depend on the message).
        std::vector<std::uint8_t> msg = sth_msg;
        std::copy(digest.begin(), digest.end(), msg.begin());
        head_sig.pqc.signature = *signer->sign_pqc(msg);
        head_blob = keyring::hybrid_signature_serialize(head_sig);
      }
      const std::int64_t n = static_cast<std::int64_t>(i);
      if (t.sqlite()) {
        auto l = t.backend.sqlite->lock();
        const std::string at = format_sqlite_time(e.recorded_at.to_sys_micros());
        (void)l->execute(insert_row, id, n + 1, tenant, e.actor_id, e.action_type, e.subject_kind, e.subject_id,
                         payload, e.prev_hash.bytes, std::span<const std::uint8_t>(digest), at, e.signature,
                         e.actor_id, e.signature);
        if (signer) {
          (void)l->execute(insert_leaf, tenant, n, n + 1, std::span<const std::uint8_t>(digest),
                           crypto::as_bytes(pre[i]), crypto::as_bytes(pre[i]));
          (void)l->execute(insert_head, tenant, n + 1, std::span<const std::uint8_t>(digest), at, head_key_id,
                           crypto::as_bytes(head_blob));
        }
      } else {
        namespace pg = store::pg;
        auto c = t.backend.postgres->checkout();
        pg::Uuid u;
        u.bytes = *audit::parse_uuid(id);
        (void)(*c)->execute(insert_row, {pg::uuid(u), pg::int8(n + 1), pg::text(tenant), pg::text(e.actor_id),
                                         pg::text(e.action_type), pg::text(e.subject_kind), pg::text(e.subject_id),
                                         pg::jsonb(payload), pg::bytea(e.prev_hash.bytes), pg::bytea(digest),
                                         pg::timestamptz(e.recorded_at.to_sys_micros()), pg::text(e.signature)});
        if (signer) {
          (void)(*c)->execute(insert_leaf, {pg::text(tenant), pg::int8(n), pg::int8(n + 1), pg::bytea(digest),
                                            pg::bytea(pre[i]), pg::bytea(pre[i])});
          (void)(*c)->execute(insert_head, {pg::text(tenant), pg::int8(n + 1), pg::bytea(digest),
                                            pg::timestamptz(e.recorded_at.to_sys_micros()), pg::text(head_key_id),
                                            pg::bytea(head_blob)});
        }
      }
    }
    return secs(start);
  }
};

// Seconds for appending entries [from, to).
double run_appends(const audit::AuditStore& store, const std::vector<audit::AuditEntry>& entries, std::size_t from,
                   std::size_t to) {
  auto start = Clock::now();
  for (std::size_t i = from; i < to; ++i) {
    auto r = audit::record_entry(store, entries[i]);
    if (!r) {
      std::fprintf(stderr, "record_entry: %s\n", r.error().display().c_str());
      std::exit(1);
    }
  }
  return secs(start);
}

double rate(std::size_t n, double seconds) { return static_cast<double>(n) / seconds; }

void bench(Target& t, const std::shared_ptr<const signing::LocalSigner>& signer, std::size_t n) {
  Actor a;
  const std::vector<std::uint8_t> zero(32, 0);
  std::printf("== %s (%zu entries per figure)\n", t.name, n);
  for (bool hook : {false, true}) {
    const std::string tenant = hook ? "hook-on" : "hook-off";
    auto entries = chain_of(a, tenant, 1, zero, n, hook ? 0x100000 : 0x200000);
    Bound bound{t, hook ? signer.get() : nullptr};
    bound.prepare(entries);
    // Alternating slices, so that the machine's drift weighs on both figures alike.
    const audit::AuditStore store{t.backend, hook ? signer : nullptr};
    double raw_s = 0, got_s = 0;
    for (std::size_t from = 0; from < n; from += 50) {
      const std::size_t to = std::min(n, from + 50);
      raw_s += bound.run(entries, "bound-" + tenant, from, to);
      got_s += run_appends(store, entries, from, to);
    }
    const double raw = rate(n, raw_s), got = rate(n, got_s);
    std::printf("  record_entry hook %-3s: %9.0f entries/s   bound %9.0f entries/s   ratio %.2f (goal >= %.1f)\n",
                hook ? "on" : "off", got, raw, got / raw, t.sqlite() ? 0.8 : 0.7);
    if (hook)
      std::printf("    (the bound writes the engine's head row: signature_blob is the head's hybrid signature JSON, "
                  "%zu bytes, as the engine stores it)\n",
                  keyring::hybrid_signature_serialize(*signer->sign_hybrid(std::vector<std::uint8_t>(96, 7))).size());
  }
  // Where the hook's time goes: its three steps alone, each over n fresh leaves of one tenant.
  {
    auto entries = chain_of(a, "parts", 1, zero, n, 0x500000);
    auto log = std::make_unique<audit::merkle::TenantLog>(t.backend, "parts");
    std::vector<audit::merkle::AppendOutcome> outs;
    auto start = Clock::now();
    for (const auto& e : entries) outs.push_back(*log->append_leaf(audit::AuditLeaf{e, e.sequence_number}));
    const double leaf = secs(start) / static_cast<double>(n) * 1e6;
    std::vector<audit::merkle::SignedTreeHead> heads;
    start = Clock::now();
    for (const auto& o : outs) {
      audit::merkle::SignedTreeHead h;
      h.log_id = "tenant:parts";
      h.tree_size = o.tree_size;
      h.root_hash = o.root;
      h.timestamp = json::Timestamp{1767225600, 0};
      h.signature = *signer->sign_hybrid(h.signing_bytes());
      heads.push_back(std::move(h));
    }
    const double sign = secs(start) / static_cast<double>(n) * 1e6;
    start = Clock::now();
    for (const auto& h : heads) (void)signer->sign_pqc(h.signing_bytes());
    const double pqc = secs(start) / static_cast<double>(n) * 1e6;
    start = Clock::now();
    for (const auto& h : heads) (void)log->insert_sth(h);
    const double head = secs(start) / static_cast<double>(n) * 1e6;
    std::printf(
        "  hook steps (us/entry): leaf append %.0f, sign_hybrid %.0f (ML-DSA-65 alone %.0f), head insert %.0f\n", leaf,
        sign, pqc, head);
  }
  // The same appends on top of a long chain, hook off.
  t.fill_long_chain("long");
  auto tail = chain_of(a, "long", kLongChain + 1, zero, n, 0x300000);
  auto fresh = chain_of(a, "short", 1, zero, n, 0x400000);
  double short_s = 0, long_s = 0;
  for (std::size_t from = 0; from < n; from += 50) {
    const std::size_t to = std::min(n, from + 50);
    short_s += run_appends(audit::AuditStore{t.backend, nullptr}, fresh, from, to);
    long_s += run_appends(audit::AuditStore{t.backend, nullptr}, tail, from, to);
  }
  const double short_rate = rate(n, short_s), long_rate = rate(n, long_s);
  std::printf("  chain of 10^3: %9.0f entries/s   after 10^5: %9.0f entries/s   ratio %.2f (goal >= 0.8)\n",
              short_rate, long_rate, long_rate / short_rate);
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_audit");
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const auto dir = std::filesystem::temp_directory_path() / ("bench_audit_" + hex_suffix());
  std::filesystem::create_directories(dir);
  auto signer = quarn::bench_keys::load_bench_identity(dir);
  if (!signer) {
    std::fprintf(stderr, "local identity did not load\n");
    return 1;
  }

  {
    auto b = store::SqliteBackend::open("sqlite://" + (dir / "audit.db").string());
    if (!b) {
      std::fprintf(stderr, "%s\n", b.error().message.c_str());
      return 1;
    }
    Target t{{engine::BackendKind::Sqlite, *b, nullptr}, "sqlite (file, WAL)"};
    bench(t, *signer, n);
  }

  const char* pg_dsn = std::getenv("QUARN_BENCH_PG_DSN");
  if (!pg_dsn || !*pg_dsn) pg_dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (pg_dsn && *pg_dsn) {
    std::unique_ptr<store::pg::PgConnection> admin;
    if (auto cfg = store::pg::parse_pg_dsn(pg_dsn)) {
      if (auto c = store::pg::PgConnection::open(*cfg)) admin = std::move(*c);
    }
    const std::string db = "qdz_bench_audit_" + hex_suffix();
    if (admin && admin->batch_execute("CREATE DATABASE " + db)) {
      std::string dsn = pg_dsn;
      // Same server, the bench's own database.
      const auto slash = dsn.find('/', dsn.find("://") + 3);
      const auto query = dsn.find('?');
      dsn = dsn.substr(0, slash == std::string::npos ? dsn.size() : slash) + "/" + db +
            (query == std::string::npos ? "" : dsn.substr(query));
      {
        auto b = store::pg::PostgresBackend::connect(dsn);
        if (b) {
          Target t{{engine::BackendKind::Postgres, nullptr, *b}, "postgres"};
          bench(t, *signer, n);
        } else {
          std::fprintf(stderr, "postgres: %s\n", b.error().c_str());
        }
      }
      (void)admin->batch_execute("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    } else {
      std::fprintf(stderr, "postgres: could not create the bench database\n");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
