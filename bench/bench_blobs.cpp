// Blob storage figures, per backend (SQLite in a temporary file; PostgreSQL when QUARN_BENCH_PG_DSN
// or QUARN_TEST_PG_DSN names a server): whole-blob write and read MB/s at 4 KiB and 1 MiB, a 64 MiB
// chunked upload, range reads (whole, inside one chunk, across two), live chunk appends/s. Beside
// the SQLite figures, the same statements through the SQLite C API plus SHA-256 and Base64 in the
// same run (goal: the store at least 0.7x of it). Prints figures only; never asserts timings.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "blobs/store.hpp"
#include "quarn/crypto/encoding.hpp"

namespace {

using namespace quarn;
using blobs::BlobBody;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

crypto::Bytes pattern(std::size_t n, std::uint32_t seed) {
  crypto::Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

void whole_blobs(const engine::BackendDispatch& backend, const char* name, std::size_t size, int count) {
  std::vector<crypto::Bytes> bodies;
  for (int i = 0; i < count; ++i) bodies.push_back(pattern(size, static_cast<std::uint32_t>(size + i)));
  auto t0 = Clock::now();
  std::vector<blobs::Sha256> keys;
  for (auto& b : bodies) {
    const auto sha = blobs::sha256_of(b);
    keys.push_back(sha);
    // The payload path: the Base64 a caller sends is decoded, the body hashed and stored.
    auto decoded = crypto::base64_decode(crypto::base64_encode(b));
    if (!decoded || !blobs::store_blob_local(backend, sha, BlobBody{blobs::InlineBytes{std::move(*decoded)}}, {})) std::abort();
  }
  const double put = seconds(Clock::now() - t0);
  t0 = Clock::now();
  std::size_t sink = 0;
  for (auto& k : keys) {
    auto body = blobs::get_blob(backend, k);
    if (!body || !*body) std::abort();
    sink += blobs::blob_body_to_json(**body).size();
  }
  const double get = seconds(Clock::now() - t0);
  const double mb = static_cast<double>(size) * count / 1e6;
  std::printf("%-9s whole blob %7zu B: put %8.1f MB/s  get %8.1f MB/s  (%zu)\n", name, size, mb / put, mb / get, sink % 10);
}

void chunked(const engine::BackendDispatch& backend, const char* name) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr int kChunks = 64;
  blobs::PutChunksPayload up;
  up.manifest.total_size = kChunk * kChunks;
  for (int i = 0; i < kChunks; ++i) {
    auto b = pattern(kChunk, 7000 + i);
    const auto sha = blobs::sha256_of(b);
    up.manifest.chunks.push_back(blobs::ChunkEntry{sha, static_cast<std::uint32_t>(kChunk)});
    up.chunks.push_back(blobs::ChunkBody{sha, BlobBody{blobs::InlineBytes{std::move(b)}}});
  }
  auto t0 = Clock::now();
  if (!blobs::put_blob_chunks(backend, up)) std::abort();
  const double put = seconds(Clock::now() - t0);
  const auto address = blobs::manifest_address(up.manifest);
  struct Range {
    const char* what;
    std::uint64_t start, end;
  } ranges[] = {{"whole", 0, ~0ULL}, {"in one chunk", 100, 100 + 65535}, {"across two", kChunk - 32768, kChunk + 32767}};
  std::printf("%-9s chunked 64 MiB upload: %8.1f MB/s\n", name, 64 * 1.048576 / put);
  for (const auto& r : ranges) {
    t0 = Clock::now();
    auto got = blobs::get_blob_range(backend, address, r.start, r.end);
    const double s = seconds(Clock::now() - t0);
    if (!got || !*got) std::abort();
    const auto n = std::get<std::string>(**got).size();
    std::printf("%-9s range %-13s %10zu B: %8.1f MB/s\n", name, r.what, n, static_cast<double>(n) / 1e6 / s);
  }
}

void appends(const engine::BackendDispatch& backend, const char* name, int count) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    BlobBody b{blobs::InlineBytes{pattern(256, 90000 + i)}};
    if (!blobs::put_blob_chunk(backend, "bench", static_cast<std::uint64_t>(i), b, 0)) std::abort();
  }
  std::printf("%-9s put_blob_chunk: %8.0f appends/s\n", name, count / seconds(Clock::now() - t0));
}

// The floor for SQLite: the same insert and select prepared once, plus SHA-256 and Base64.
void raw_sqlite(const std::string& path, std::size_t size, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
               "CREATE TABLE raw (k BLOB PRIMARY KEY, v BLOB, n INTEGER NOT NULL DEFAULT 0, t TEXT)",
               nullptr, nullptr, nullptr);
  // A read counts an access, as the store's does: the select and the bump in one transaction.
  sqlite3_stmt* bump = nullptr;
  sqlite3_prepare_v2(db, "UPDATE raw SET n = n + 1, t = ?2 WHERE k = ?1", -1, &bump, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO raw (k, v) VALUES (?1, ?2) ON CONFLICT (k) DO NOTHING", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM raw WHERE k = ?1", -1, &sel, nullptr);
  std::vector<crypto::Bytes> bodies;
  for (int i = 0; i < count; ++i) bodies.push_back(pattern(size, static_cast<std::uint32_t>(size + i + 1)));
  std::vector<blobs::Sha256> keys;
  auto t0 = Clock::now();
  for (auto& b : bodies) {
    auto decoded = crypto::base64_decode(crypto::base64_encode(b));
    keys.push_back(blobs::sha256_of(*decoded));
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(ins, 1, keys.back().data(), 32, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, decoded->data(), static_cast<int>(decoded->size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double put = seconds(Clock::now() - t0);
  t0 = Clock::now();
  std::size_t sink = 0;
  for (auto& k : keys) {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(sel, 1, k.data(), 32, SQLITE_STATIC);
    if (sqlite3_step(sel) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(sel, 0));
      sink += crypto::base64_encode(crypto::ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(sel, 0)))).size();
    }
    sqlite3_reset(sel);
    sqlite3_bind_blob(bump, 1, k.data(), 32, SQLITE_STATIC);
    sqlite3_bind_text(bump, 2, "2026-01-01T00:00:00+00:00", -1, SQLITE_STATIC);
    sqlite3_step(bump);
    sqlite3_reset(bump);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double get = seconds(Clock::now() - t0);
  const double mb = static_cast<double>(size) * count / 1e6;
  std::printf("%-9s whole blob %7zu B: put %8.1f MB/s  get %8.1f MB/s  (%zu)\n", "raw-sqlite", size, mb / put, mb / get,
              sink % 10);
  sqlite3_finalize(bump);
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_close(db);
}

void run(const engine::BackendDispatch& backend, const char* name) {
  whole_blobs(backend, name, 4096, 2000);
  whole_blobs(backend, name, 1 << 20, 64);
  chunked(backend, name);
  appends(backend, name, 2000);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("bench_blobs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto sqlite = store::SqliteBackend::open("sqlite://" + (dir / "blobs.db").string());
    if (!sqlite) std::abort();
    engine::BackendDispatch b{engine::BackendKind::Sqlite, *sqlite, nullptr};
    run(b, "sqlite");
    raw_sqlite((dir / "raw4k.db").string(), 4096, 2000);
    raw_sqlite((dir / "raw1m.db").string(), 1 << 20, 64);
  }
  const char* dsn = std::getenv("QUARN_BENCH_PG_DSN");
  if (!dsn) dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (dsn) {
    auto pg = store::pg::PostgresBackend::connect(dsn);
    if (!pg) {
      std::printf("postgres: %s\n", pg.error().c_str());
    } else {
      engine::BackendDispatch b{engine::BackendKind::Postgres, nullptr, *pg};
      // Runs on a shared database: clear what an earlier run left.
      if (auto c = (*pg)->checkout_with_retry()) {
        (void)(*c)->batch_execute("DELETE FROM quarnvorn.federation_stream_chunks WHERE stream_id = 'bench'");
      }
      run(b, "postgres");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
