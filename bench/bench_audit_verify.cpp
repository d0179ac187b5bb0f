// The audit chain walk beside its bound, per backend, in one run.
//
//   bench_audit_verify [ENTRIES=100000] [SMALL=10000] [LARGE=200000]
//
// Writes a chain of ENTRIES signed entries into a fresh SQLite file (and into the PostgreSQL
// database of QUARN_BENCH_PG_DSN when it is set, under tenants of their own that are removed at the
// end), then times verify_chain over it against the raw work of the same rows: one SHA-256 of each
// entry's hash pre-image and one Ed25519 verification of its signing bytes, both computed up front.
// Goal: the walk at >= 0.8x the raw rate. Then the peak of live heap bytes while walking chains of
// SMALL and LARGE entries (a counting allocator): the walk holds one batch, so the peaks should
// match. Prints figures only.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "audit/chain.hpp"
#include "audit/entry.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/fmt.hpp"
#include "build_type.hpp"

// ---- counting allocator ---------------------------------------------------------------------------

namespace {
// Sum of the sizes requested by blocks not yet deleted, without their headers. Relaxed ordering is
// enough, as no other data is published through the counter.
std::atomic<std::int64_t> g_live{0};
// Highest g_live seen since the last reset. run() sets it back to the current live count before
// each walk it measures.
std::atomic<std::int64_t> g_peak{0};

void count_alloc(std::size_t n) {
  // fetch_add returns the value before the addition, so n is added once more to get the new total.
  const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) + n;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends either when this total is stored or when
  // another thread has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

// Each block carries its size in a 16-byte header so that delete can count it back.
void* operator new(std::size_t n) {
  // Sixteen bytes rather than sizeof(std::size_t), so that the pointer handed out keeps the
  // 16-byte alignment malloc gives on common 64-bit platforms.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  count_alloc(n);
  return static_cast<char*>(p) + 16;
}
// Steps back over the header to find both the size to subtract and the address malloc returned.
// The size must be read before the block is freed.
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)), std::memory_order_relaxed);
  std::free(base);
}
// The size passed by the compiler is ignored, because the header already holds it. The array forms
// forward as well, so blocks from either form of new carry the same header and are counted the
// same way.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

using namespace quarn;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The argument counts hex digits, not bytes: random_hex(8) returns 8 characters. The generator is
// static and has no lock, so calls must not overlap between threads.
std::string random_hex(int bytes) {
  static std::mt19937_64 rng(std::random_device{}());
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::fill("{}", "0123456789abcdef"[rng() % 16]);
  return out;
}

// A fresh Ed25519 key pair. `actor` is the public key in base64 and goes into actor_id, from which
// raw_rate decodes the key it verifies with.
struct Signer {
  crypto::SecretBytes seed;
  std::string actor;
  Signer() {
    auto kp = crypto::ed25519_generate();
    seed = kp->seed;
    actor = crypto::base64_encode(kp->public_key);
  }
};

// n chained entries of `tenant`, one millisecond apart.
std::vector<audit::AuditEntry> make_chain(const Signer& s, const std::string& tenant, int n) {
  std::vector<audit::AuditEntry> out;
  out.reserve(n);
  // Eight digits fill the first UUID group. It is drawn once per chain, which keeps the ids of
  // different chains and runs apart.
  const std::string prefix = random_hex(8);
  // The first entry has no predecessor, so its prev_hash is 32 zero bytes.
  std::vector<std::uint8_t> prev(32, 0);
  for (int i = 1; i <= n; ++i) {
    audit::AuditEntry e;
    // Adding i to 100000000000 keeps the last group at 12 digits without padding: i = 1 gives
    // 100000000001. Ids are unique within the chain because i is.
    e.entry_id = fmt::fill("{}-0000-4000-8000-{}", prefix, 100000000000 + i);
    e.sequence_number = i;
    e.tenant_id = tenant;
    e.actor_id = s.actor;
    e.action_type = "system_event";
    e.subject_kind = "bench";
    e.subject_id = fmt::fill("subject-{}", i);
    e.payload = *json::parse(fmt::fill(R"({"i":{},"note":"an audit entry of the benchmark"})", i));
    e.prev_hash.bytes = prev;
    e.recorded_at = json::Timestamp::from_micros(1'767'225'600'000'000 + std::int64_t{i} * 1000);
    // Hash and signature come after the fields above are filled in, prev_hash included. A field
    // set later would not be covered by them.
    e.entry_hash.bytes = *audit::compute_entry_hash(e);
    auto bytes = audit::audit_entry_canonical_bytes(e);
    e.signature = crypto::base64_encode(*crypto::ed25519_sign(s.seed, crypto::as_bytes(*bytes)));
    // Taken before the entry is moved into `out`; it becomes the prev_hash of the next one.
    prev = e.entry_hash.bytes;
    out.push_back(std::move(e));
  }
  return out;
}

// Formats the whole seconds, drops the final Z and appends exactly six fraction digits. Adding
// 1000000 and cutting the leading 1 pads with zeros: 1 ms is 1000000 ns, giving 1001000 and then
// ".001000Z".
std::string sqlite_time(const json::Timestamp& t) {
  std::string s = json::format_rfc3339(json::Timestamp{t.seconds, 0});
  s.pop_back();
  return s + "." + std::to_string(1000000 + t.nanos / 1000).substr(1) + "Z";
}

// Writes the rows directly, in one transaction per chain, without going through the engine's
// append. Returns false at the first failure, before any commit.
bool insert(const engine::BackendDispatch& b, const std::vector<audit::AuditEntry>& entries) {
  if (b.kind == engine::BackendKind::Sqlite) {
    auto lease = b.sqlite->lock();
    if (!lease) return false;
    auto tx = lease->begin();
    if (!tx) return false;
    for (const auto& e : entries) {
      // Fourteen parameters from twelve fields: actor_id is bound again as signing_key_id, and the
      // signature again as the last column.
      auto r = lease->execute(
          "INSERT INTO quarnvorn_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
          "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
          "signature_verified, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14)",
          e.entry_id, e.sequence_number, e.tenant_id, e.actor_id, e.action_type, e.subject_kind, e.subject_id,
          json::to_text(e.payload), e.prev_hash.bytes, e.entry_hash.bytes, sqlite_time(e.recorded_at), e.signature,
          e.actor_id, e.signature);
      if (!r) {
        std::fprintf(stderr, "insert: %s\n", r.error().display().c_str());
        return false;
      }
    }
    return static_cast<bool>(tx->commit());
  }
  namespace pg = store::pg;
  auto c = b.postgres->checkout_with_retry();
  if (!c) return false;
  // The transaction belongs to this connection, so the inserts and the COMMIT must all go through
  // the same `c`.
  if (!(*c)->batch_execute("BEGIN")) return false;
  for (const auto& e : entries) {
    auto r = (*c)->execute(
        "INSERT INTO quarnvorn.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
        "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
        "dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, TRUE, $14)",
        {pg::uuid(*pg::Uuid::parse(e.entry_id)), pg::int8(e.sequence_number), pg::text(e.tenant_id),
         pg::text(e.actor_id), pg::text(e.action_type), pg::text(e.subject_kind), pg::text(e.subject_id),
         pg::jsonb(json::to_text(e.payload)), pg::bytea(e.prev_hash.bytes), pg::bytea(e.entry_hash.bytes),
         pg::timestamptz(e.recorded_at.to_sys_micros()), pg::text(e.signature), pg::text(e.actor_id),
         pg::text(e.signature)});
    if (!r) {
      std::fprintf(stderr, "insert: %s\n", r.error().display.c_str());
      return false;
    }
  }
  return static_cast<bool>((*c)->batch_execute("COMMIT"));
}

// Does nothing for SQLite, whose file main deletes with its directory. Delete errors are ignored.
void remove_tenants(const engine::BackendDispatch& b, const std::vector<std::string>& tenants) {
  if (b.kind != engine::BackendKind::Postgres) return;
  auto c = b.postgres->checkout_with_retry();
  if (!c) return;
  for (const auto& t : tenants)
    (void)(*c)->execute("DELETE FROM quarnvorn.audit_log WHERE tenant_id = $1", {store::pg::text(t)});
}

// The raw work of the walk: SHA-256 of each pre-image and an Ed25519 verification of each signature.
double raw_rate(const std::vector<audit::AuditEntry>& entries) {
  // Pre-images, signing bytes and decoded signatures are prepared before the clock starts, so the
  // loop times only hashing and verifying.
  std::vector<std::string> preimages, signing;
  std::vector<std::vector<std::uint8_t>> sigs;
  preimages.reserve(entries.size());
  signing.reserve(entries.size());
  sigs.reserve(entries.size());
  for (const auto& e : entries) {
    preimages.push_back(*audit::audit_entry_hash_preimage(e));
    signing.push_back(*audit::audit_entry_canonical_bytes(e));
    sigs.push_back(*crypto::base64_decode(e.signature));
  }
  // One key serves all entries, since a chain has a single signer. `entries` must not be empty.
  auto key = *crypto::base64_decode(entries.front().actor_id);
  std::size_t ok = 0;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto digest = crypto::sha256(crypto::as_bytes(preimages[i]));
    auto v = crypto::verify_ed25519(key, crypto::as_bytes(signing[i]), sigs[i]);
    // Comparing a digest byte and counting the matches makes the results used, so the work cannot
    // be optimized away. Only the first byte is checked, so this is no full hash comparison.
    ok += (v && *v && digest[0] == entries[i].entry_hash.bytes[0]) ? 1 : 0;
  }
  const double s = seconds_since(t0);
  if (ok != entries.size()) std::fprintf(stderr, "raw: %zu of %zu verified\n", ok, entries.size());
  return static_cast<double>(entries.size()) / s;
}

// Measures the walk's rate on one chain, then its heap growth on two others. Each chain has its
// own tenant, and the run id keeps them apart from rows of other runs in a shared database.
void run(const char* name, const engine::BackendDispatch& b, int entries, int small, int large) {
  const Signer signer;
  const std::string run_id = random_hex(6);
  const std::string t_rate = "bench-rate-" + run_id, t_small = "bench-small-" + run_id,
                    t_large = "bench-large-" + run_id;
  std::printf("== %s\n", name);

  // Declared outside the block so that the chain, needed only for the insert and the raw rate, is
  // freed before the walk is timed.
  double bound = 0;
  {
    auto chain = make_chain(signer, t_rate, entries);
    if (!insert(b, chain)) return;
    bound = raw_rate(chain);
  }
  const auto t0 = Clock::now();
  auto v = audit::verify_chain(b, t_rate, 1, std::nullopt);
  const double walk = seconds_since(t0);
  // The count is checked too, so that a walk that stopped early is not reported as a rate over all
  // entries.
  if (!v || v->broken || v->entries_walked != static_cast<std::uint64_t>(entries)) {
    std::fprintf(stderr, "walk failed\n");
    return;
  }
  // The walk's time includes reading the rows, which the bound leaves out. For example, 100000
  // entries in 2 s are 50000 entries/s; beside a bound of 60000 that prints 0.83x.
  const double rate = entries / walk;
  std::printf("audit_verify_chain over %d entries: %.0f entries/s; raw SHA-256 + Ed25519 verify: %.0f entries/s; "
              "ratio %.2fx (goal >= 0.80x)\n",
              entries, rate, bound, rate / bound);

  std::int64_t peaks[2] = {0, 0};
  const int sizes[2] = {small, large};
  const std::string tenants[2] = {t_small, t_large};
  for (int k = 0; k < 2; ++k) {
    {
      // The inner block frees the chain before the baseline is taken; otherwise its entries would
      // count as live during the walk.
      auto chain = make_chain(signer, tenants[k], sizes[k]);
      if (!insert(b, chain)) return;
    }
    // The peak is reset to the current live bytes, which discards the high mark left by building
    // the chain. The difference afterwards is the walk's own growth. Only memory from the replaced
    // operator new is seen, not what a C library takes from malloc directly.
    const std::int64_t base = g_live.load();
    g_peak.store(base);
    auto w = audit::verify_chain(b, tenants[k], 1, std::nullopt);
    peaks[k] = g_peak.load() - base;
    if (!w || w->broken) std::fprintf(stderr, "walk of %d failed\n", sizes[k]);
  }
  // A first peak of zero prints a ratio of 0 instead of dividing by it.
  std::printf("peak heap while walking: %d entries %.1f KiB, %d entries %.1f KiB; ratio %.2fx (goal: flat, ~1.0x)\n",
              small, peaks[0] / 1024.0, large, peaks[1] / 1024.0,
              peaks[0] ? static_cast<double>(peaks[1]) / static_cast<double>(peaks[0]) : 0.0);
  remove_tenants(b, {t_rate, t_small, t_large});
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_audit_verify");
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int small = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int large = argc > 3 ? std::atoi(argv[3]) : 200000;

  // The random suffix gives each run a directory of its own, so the database starts out new.
  const auto dir = std::filesystem::temp_directory_path() / ("bench_audit_verify_" + random_hex(8));
  std::filesystem::create_directories(dir);
  {
    // The block drops this function's handles on the backend before remove_all deletes the file
    // beneath them.
    auto opened = store::SqliteBackend::open("sqlite://" + (dir / "bench.db").string());
    if (!opened) {
      std::fprintf(stderr, "sqlite: %s\n", opened.error().message.c_str());
      return 1;
    }
    // `kind` decides which pointer insert uses, so it must match the one set here.
    engine::BackendDispatch b;
    b.kind = engine::BackendKind::Sqlite;
    b.sqlite = *opened;
    run("sqlite", b, entries, small, large);
  }
  std::filesystem::remove_all(dir);

  // An empty value counts as unset. The chains go into the named database itself, which is why
  // run() deletes its tenants at the end.
  if (const char* dsn = std::getenv("QUARN_BENCH_PG_DSN"); dsn && *dsn) {
    auto connected = store::pg::PostgresBackend::connect(dsn);
    if (!connected) {
      std::fprintf(stderr, "postgres: %s\n", connected.error().c_str());
      return 1;
    }
    engine::BackendDispatch b;
    b.kind = engine::BackendKind::Postgres;
    b.postgres = *connected;
    run("postgres", b, entries, small, large);
  } else {
    std::printf("== postgres: skipped (set QUARN_BENCH_PG_DSN)\n");
  }
  return 0;
}
