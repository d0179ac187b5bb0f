// Blob storage figures, per backend (SQLite in a temporary file; PostgreSQL when QUARN_BENCH_PG_DSN
// or QUARN_TEST_PG_DSN names a server): whole-blob write and read MB/s at 4 KiB and 1 MiB, a 64 MiB
// chunked upload, range reads (whole, inside one chunk, across two), live chunk appends/s, stream
// proofs over 10^3 and 10^5 chunks, and the peak memory of a whole-range read of the 64 MiB blob.
// Beside each figure, the same statements through the SQLite C API or libpq plus SHA-256 and Base64
// in the same run (goal: the store at least 0.7x of it, range reads 0.8x). Prints figures only;
// never asserts timings.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <fstream>

#include "blobs/store.hpp"
#include "blobs/streams/store.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/encoding.hpp"

namespace {

using namespace quarn;
using blobs::BlobBody;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fills n bytes from a 32-bit linear congruential generator, so the same n and seed give the same
// body in every run. Unsigned arithmetic wraps modulo 2^32 by definition. The byte is taken from
// the top of x because the low bits of such a generator repeat after short cycles.
crypto::Bytes pattern(std::size_t n, std::uint32_t seed) {
  crypto::Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Puts count distinct bodies one call at a time, then reads each back by its hash. The seed is
// size + i, so for 4096 bytes and 2000 bodies it runs from 4096 to 6095 and no two bodies of a
// pass share a seed. Any failed call aborts, so a printed figure means that the whole pass
// succeeded.
void whole_blobs(const engine::BackendDispatch& backend, const char* name, std::size_t size, int count) {
  std::vector<crypto::Bytes> bodies;
  for (int i = 0; i < count; ++i) bodies.push_back(pattern(size, static_cast<std::uint32_t>(size + i)));
  // The clock starts after the bodies are generated; hashing and the Base64 round trip fall inside
  // the timed part, as they do in the raw clients.
  auto t0 = Clock::now();
  std::vector<blobs::Sha256> keys;
  for (auto& b : bodies) {
    const auto sha = blobs::sha256_of(b);
    keys.push_back(sha);
    // The payload path: the Base64 a caller sends is decoded, the body hashed and stored.
    auto decoded = crypto::base64_decode(crypto::base64_encode(b));
    if (!decoded) std::abort();
    const BlobBody body{blobs::InlineBytes{std::move(*decoded)}};
    if (!engine::with_store<blobs::Store>(backend, [&](auto& s) { return s.store_local(sha, body, {}); })) std::abort();
  }
  const double put = seconds(Clock::now() - t0);
  t0 = Clock::now();
  // Adds up the lengths of the answers and ends up in the printed line, so the reads and their
  // encoding have a visible result and can't be optimised away.
  std::size_t sink = 0;
  for (auto& k : keys) {
    auto body = engine::with_store<blobs::Store>(backend, [&](auto& s) { return s.get(k); });
    // Both levels are tested before the double dereference: the outer one says whether the call
    // worked, the inner one whether it brought a body back.
    if (!body || !*body) std::abort();
    // Turning the body into JSON counts as part of the read, because a caller receives the blob in
    // that form.
    sink += blobs::blob_body_to_json(**body).size();
  }
  const double get = seconds(Clock::now() - t0);
  // Decimal megabytes: 2000 bodies of 4096 bytes are 8.192 MB, and 64 of 1 MiB are about 67.1 MB.
  const double mb = static_cast<double>(size) * count / 1e6;
  std::printf("%-9s whole blob %7zu B: put %8.1f MB/s  get %8.1f MB/s  (%zu)\n", name, size, mb / put, mb / get, sink % 10);
}

// The floor of a range read: the covering chunks fetched by address through the raw client, each
// hashed and checked, and the range's bytes appended.
using FetchChunk = std::function<crypto::Bytes(const blobs::Sha256&)>;
// Walks the manifest in order with cursor as the offset of the current chunk's first byte; start
// and end are both inclusive. Each chunk must hold at least one byte, since last is cursor + size
// - 1. Returns the number of bytes gathered, which the caller compares with the store's answer.
std::size_t raw_range(const blobs::Manifest& m, std::uint64_t start, std::uint64_t end, const FetchChunk& fetch) {
  std::string out;
  std::uint64_t cursor = 0;
  for (const auto& c : m.chunks) {
    const std::uint64_t last = cursor + c.size - 1;
    // Two inclusive intervals overlap exactly when each begins no later than the other ends, so
    // chunks outside the range are never fetched.
    if (last >= start && cursor <= end) {
      const crypto::Bytes b = fetch(c.sha);
      if (blobs::sha256_of(b) != c.sha) std::abort();
      // Offsets within this chunk. For 1 MiB chunks and the range 1015808 to 1081343, the first
      // chunk gives from 1015808 and to 1048575, the second from 0 and to 32767: 32768 bytes each,
      // 65536 together.
      const std::uint64_t from = start > cursor ? start - cursor : 0;
      const std::uint64_t to = end < last ? end - cursor : c.size - 1;
      out.append(reinterpret_cast<const char*>(b.data()) + from, static_cast<std::size_t>(to - from + 1));
    }
    cursor = last + 1;
  }
  return out.size();
}

// The peak resident memory of one call above what the process held before it (the kernel's
// high-water mark is reset first), in MiB.
double peak_mib_of(const std::function<void()>& call) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Finds the line that begins with the field and parses the number after it; stod skips the
  // leading blanks and stops at the unit. A field that isn't found gives 0.
  auto read_kib = [](const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size()));
    }
    return 0.0;
  };
  // Read after the high-water mark is reset and before the call, so that memory already resident
  // is subtracted from the peak.
  const double before = read_kib("VmRSS:");
  call();
  // The kernel reports both fields in KiB, hence the division by 1024 to get MiB.
  return (read_kib("VmHWM:") - before) / 1024.0;
}

// Uploads one manifest of 64 chunks of 1 MiB, then reads three ranges of it through the store and
// through raw_fetch, and last measures the memory of a whole read. The raw side fetches the very
// chunks that the upload stored, so the upload has to come first.
void chunked(const engine::BackendDispatch& backend, const char* name, const FetchChunk& raw_fetch) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr int kChunks = 64;
  blobs::PutChunksPayload up;
  // 64 times 1048576 is 67108864 bytes, the sum of the chunk sizes listed below.
  up.manifest.total_size = kChunk * kChunks;
  for (int i = 0; i < kChunks; ++i) {
    auto b = pattern(kChunk, 7000 + i);
    const auto sha = blobs::sha256_of(b);
    // Chunks are listed in blob order. An entry carries no offset, so raw_range derives each
    // position from the sizes before it.
    up.manifest.chunks.push_back(blobs::ChunkEntry{sha, static_cast<std::uint32_t>(kChunk)});
    // The body is moved into the payload, which is why its hash is taken first.
    up.chunks.push_back(blobs::ChunkBody{sha, BlobBody{blobs::InlineBytes{std::move(b)}}});
  }
  auto t0 = Clock::now();
  if (!engine::with_store<blobs::Store>(backend, [&](auto& s) { return s.put_rows(up); })) std::abort();
  const double put = seconds(Clock::now() - t0);
  // The address is derived from the manifest alone and is the key under which the range reads
  // below ask for the blob.
  const auto address = blobs::manifest_address(up.manifest);
  // Frees the 64 MiB of bodies, which the reads don't need. The manifest stays, because raw_range
  // walks it and the clamp below uses its total size.
  up.chunks.clear();
  // Bounds are inclusive: 100 to 65635 is 65536 bytes within the first chunk, and the last range
  // takes 32768 bytes from either side of the first chunk boundary. The end ~0 stands for the rest
  // of the blob.
  struct Range {
    const char* what;
    std::uint64_t start, end;
  } ranges[] = {{"whole", 0, ~0ULL}, {"in one chunk", 100, 100 + 65535}, {"across two", kChunk - 32768, kChunk + 32767}};
  // 64 MiB expressed in decimal megabytes, 67.108864, to match the units of the other figures.
  std::printf("%-9s chunked 64 MiB upload: %8.1f MB/s\n", name, 64 * 1.048576 / put);
  for (const auto& r : ranges) {
    // Each read repeated (the whole blob fewer times): the figure is the mean of one call.
    const int reps = r.end == ~0ULL ? 3 : 30;
    std::size_t n = 0;
    t0 = Clock::now();
    for (int i = 0; i < reps; ++i) {
      auto got = engine::with_store<blobs::Store>(backend, [&](auto& s) { return s.range(address, r.start, r.end); });
      if (!got || !*got) std::abort();
      // The answer is a variant, and std::get throws if it holds something other than the string.
      // The length is kept as the size that the raw read must reproduce.
      n = std::get<std::string>(**got).size();
    }
    const double s = seconds(Clock::now() - t0) / reps;
    t0 = Clock::now();
    for (int i = 0; i < reps; ++i) {
      // Clamps the open end of the whole range to the last byte, 67108863; the two short ranges
      // pass unchanged.
      const std::uint64_t end = std::min<std::uint64_t>(r.end, up.manifest.total_size - 1);
      // Equal lengths are required, so both rates are computed over the same number of bytes.
      if (raw_range(up.manifest, r.start, end, raw_fetch) != n) std::abort();
    }
    const double raw_s = seconds(Clock::now() - t0) / reps;
    // The ratio divides raw time by store time, so a higher figure favours the store: 8 ms raw
    // against 10 ms through the store prints 0.80x.
    std::printf("%-9s range %-13s %10zu B: %8.1f MB/s  raw %8.1f MB/s  (%.2fx)\n", name, r.what, n,
                static_cast<double>(n) / 1e6 / s, static_cast<double>(n) / 1e6 / raw_s, raw_s / s);
  }
  std::size_t answer = 0;
  // The answer is built inside the measured call and so counts towards the peak along with the
  // working memory. That is why its size and the chunk size are printed beside the figure.
  const double peak = peak_mib_of([&] {
    auto got = engine::with_store<blobs::Store>(backend, [&](auto& s) { return s.range(address, 0, ~0ULL); });
    if (!got || !*got) std::abort();
    answer = std::get<std::string>(**got).size();
  });
  std::printf("%-9s get_blob_range(h, 0, 2**64 - 1): peak %.1f MiB for a %.1f MiB answer (chunk %.1f MiB)\n", name, peak,
              static_cast<double>(answer) / 1048576.0, static_cast<double>(kChunk) / 1048576.0);
}

using RawAppend = std::function<void(std::uint64_t seq, const crypto::Bytes& body)>;
// Appends 256-byte bodies one call at a time, with sequence numbers from 0, first through the
// store to the stream "bench" and then through raw, whose clients write to "bench-raw". With
// separate streams the same sequence numbers don't collide. Bodies are generated inside both timed
// loops, so that cost falls on both sides alike.
void appends(const engine::BackendDispatch& backend, const char* name, int count, const RawAppend& raw) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    BlobBody b{blobs::InlineBytes{pattern(256, 90000 + i)}};
    if (!engine::with_store<blobs::Store>(backend, [&](auto& s) { return s.put_chunk("bench", static_cast<std::uint64_t>(i), b, 0); })) std::abort();
  }
  const double ours = count / seconds(Clock::now() - t0);
  t0 = Clock::now();
  // Seeds start at 190000 here and at 90000 above, so for 2000 appends the two sides use different
  // seeds and the raw inserts don't meet the store's bodies.
  for (int i = 0; i < count; ++i) raw(static_cast<std::uint64_t>(i), pattern(256, 190000 + i));
  const double floor = count / seconds(Clock::now() - t0);
  // These are rates rather than times, so the ratio is ours over floor.
  std::printf("%-9s put_blob_chunk: %8.0f appends/s  raw %8.0f appends/s  (%.2fx)\n", name, ours, floor, ours / floor);
}

// Proofs over a stream of n chunks (its index seeded in one statement): each call reads every
// index row and rebuilds the tree. Beside it, the raw read of the index rows alone.
using RawIndexRead = std::function<std::size_t(const std::string& stream)>;
void proofs(const engine::BackendDispatch& backend, const char* name, std::uint64_t n, int calls,
            const RawIndexRead& raw_read) {
  // Has to match the name that seed() of the raw client writes for the same n, for example
  // bench-proofs-1000.
  const std::string stream = "bench-proofs-" + std::to_string(n);
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto p = engine::with_store<blobs::streams::Store>(backend, [&](auto& s) {
      // Starts in the middle and moves one chunk per call; the modulo keeps the index below n.
      // With n = 1000 and 200 calls the proven positions are 500 to 699.
      return s.stream_inclusion_proof(stream, (n / 2 + static_cast<std::uint64_t>(i)) % n, n);
    });
    if (!p || !*p) std::abort();
  }
  const double inclusion = seconds(Clock::now() - t0) / calls;
  t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto p = engine::with_store<blobs::streams::Store>(backend, [&](auto& s) {
      // The older size grows from n / 2 by one per call and has no modulo, so calls must not
      // exceed n / 2 by more than one if it is to stay within n. 200 calls at n = 1000 end at 699.
      return s.stream_consistency_proof(stream, n / 2 + static_cast<std::uint64_t>(i), n);
    });
    if (!p || !*p) std::abort();
  }
  const double consistency = seconds(Clock::now() - t0) / calls;
  t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    // The raw read must count exactly n index rows; a stream that wasn't seeded in full aborts the
    // run.
    if (raw_read(stream) != n) std::abort();
  }
  const double raw = seconds(Clock::now() - t0) / calls;
  std::printf("%-9s proofs over %7llu chunks: inclusion %9.3f ms  consistency %9.3f ms  raw index read %9.3f ms\n", name,
              static_cast<unsigned long long>(n), inclusion * 1e3, consistency * 1e3, raw * 1e3);
}

// The floor for SQLite: the same insert and select prepared once, plus SHA-256 and Base64.
void raw_sqlite(const std::string& path, std::size_t size, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  // In WAL mode with synchronous=NORMAL, SQLite syncs at checkpoints rather than at every commit.
  // The table is created without IF NOT EXISTS, so the path should name a new file; main passes a
  // different one for each size.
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
  // The three statements are already compiled and the bodies already made, so neither cost enters
  // the figures.
  auto t0 = Clock::now();
  for (auto& b : bodies) {
    auto decoded = crypto::base64_decode(crypto::base64_encode(b));
    keys.push_back(blobs::sha256_of(*decoded));
    // Takes the write lock at once, and each body gets a transaction of its own, so the put figure
    // includes one commit per blob.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // SQLITE_STATIC makes SQLite read the caller's memory without copying, so the key and the
    // decoded body have to live until the step is done. A later push_back may move the keys, but
    // both parameters are bound again before the next step.
    sqlite3_bind_blob(ins, 1, keys.back().data(), 32, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, decoded->data(), static_cast<int>(decoded->size()), SQLITE_STATIC);
    sqlite3_step(ins);
    // A statement that has been stepped must be reset before new values can be bound to it.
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
      // The column pointer is valid only until the statement is stepped or reset, so the encoding
      // happens before the reset below.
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
  // Statements are finalized before the close, since sqlite3_close refuses a connection that still
  // has open ones.
  sqlite3_finalize(bump);
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_close(db);
}

// ---- raw clients: the same statements with no store around them ---------------------------------

// A second connection to the store's SQLite file (the same library copy, so the file locks are
// shared correctly).
struct RawSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt *chunk = nullptr, *bump = nullptr, *ins_blob = nullptr, *count = nullptr, *ins_index = nullptr, *index = nullptr;
  explicit RawSqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    // This connection shares the file with the store's own, so a lock held by the other is waited
    // for, up to 30 seconds, instead of failing at once.
    sqlite3_busy_timeout(db, 30000);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Compiles one statement or aborts. Compilation needs the tables to exist, so the store's
    // backend must have opened the file before this object is built.
    auto prep = [&](const char* sql, sqlite3_stmt** st) {
      if (sqlite3_prepare_v2(db, sql, -1, st, nullptr) != SQLITE_OK) std::abort();
    };
    prep("SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1", &chunk);
    prep("UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1", &bump);
    prep("INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
         "last_accessed_at, access_count) VALUES (?1, 'inline', ?2, NULL, ?3, NULL, ?4, 0) ON CONFLICT (sha256) DO NOTHING",
         &ins_blob);
    prep("SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1 AND epoch = ?2", &count);
    prep("INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) "
         "VALUES (?1, ?2, ?3, 0, ?4, ?5) ON CONFLICT (stream_id, seq) DO NOTHING",
         &ins_index);
    prep("SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC", &index);
  }
  ~RawSqlite() {
    // All statements go before the connection, which wouldn't close while one is still open.
    for (auto* st : {chunk, bump, ins_blob, count, ins_index, index}) sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // A read counts an access, as the store's does: the select and the bump in one transaction.
  crypto::Bytes fetch(const blobs::Sha256& sha) {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(chunk, 1, sha.data(), 32, SQLITE_STATIC);
    // An address without a row aborts, so fetch never returns an empty body in place of a missing
    // chunk.
    if (sqlite3_step(chunk) != SQLITE_ROW) std::abort();
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(chunk, 0));
    // Copies the bytes out while the row is current; the reset on the next line invalidates p.
    crypto::Bytes out(p, p + sqlite3_column_bytes(chunk, 0));
    sqlite3_reset(chunk);
    sqlite3_bind_blob(bump, 1, sha.data(), 32, SQLITE_STATIC);
    sqlite3_bind_text(bump, 2, "2026-01-01T00:00:00+00:00", -1, SQLITE_STATIC);
    sqlite3_step(bump);
    sqlite3_reset(bump);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return out;
  }
  // One append is a single transaction of three statements: the blob by its hash, a count of the
  // stream's rows in epoch 0, and the index row that ties seq to the hash. All bound memory
  // outlives the steps, as body and sha last until the method returns.
  void append(std::uint64_t seq, const crypto::Bytes& body) {
    const auto sha = blobs::sha256_of(body);
    const char* now = "2026-01-01T00:00:00+00:00";
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(ins_blob, 1, sha.data(), 32, SQLITE_STATIC);
    sqlite3_bind_blob(ins_blob, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(ins_blob, 3, static_cast<sqlite3_int64>(body.size()));
    sqlite3_bind_text(ins_blob, 4, now, -1, SQLITE_STATIC);
    sqlite3_step(ins_blob);
    sqlite3_reset(ins_blob);
    sqlite3_bind_text(count, 1, "bench-raw", -1, SQLITE_STATIC);
    sqlite3_bind_int64(count, 2, 0);
    // The count has to produce a row and stay below the limit. It runs on every append, so the
    // cost of counting a growing stream is part of the raw figure.
    if (sqlite3_step(count) != SQLITE_ROW || sqlite3_column_int64(count, 0) >= 16777216) std::abort();
    sqlite3_reset(count);
    sqlite3_bind_text(ins_index, 1, "bench-raw", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins_index, 2, static_cast<sqlite3_int64>(seq));
    sqlite3_bind_blob(ins_index, 3, sha.data(), 32, SQLITE_STATIC);
    sqlite3_bind_int64(ins_index, 4, static_cast<sqlite3_int64>(body.size()));
    sqlite3_bind_text(ins_index, 5, now, -1, SQLITE_STATIC);
    // A sequence number already present makes DO NOTHING change no row, and the check then aborts.
    // The stream therefore has to be empty at the start and each seq used once.
    if (sqlite3_step(ins_index) != SQLITE_DONE || sqlite3_changes(db) != 1) std::abort();
    sqlite3_reset(ins_index);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Steps through the stream's index in seq order and counts the rows whose hash is 32 bytes long.
  // A row of another length isn't counted, which makes the comparison in proofs() fail.
  std::size_t read_index(const std::string& stream) {
    sqlite3_bind_text(index, 1, stream.c_str(), -1, SQLITE_TRANSIENT);
    std::size_t n = 0;
    while (sqlite3_step(index) == SQLITE_ROW) n += sqlite3_column_bytes(index, 0) == 32 ? 1 : 0;
    sqlite3_reset(index);
    return n;
  }
  // Writes the index rows 0 to n - 1 in one statement: for n = 1000 the recursion stops once i + 1
  // reaches 1000. n must be at least 1, because the first row is produced unconditionally. The
  // hashes are random and no blobs are stored for them.
  void seed(std::uint64_t n) {
    const std::string sql =
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < " + std::to_string(n) +
        ") INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) "
        "SELECT 'bench-proofs-" + std::to_string(n) + "', i, randomblob(32), 0, 1, '2026-01-01T00:00:00+00:00' FROM c";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
};

// One libpq connection; statements prepared once, bytea sent and read in binary.
struct RawPg {
  PGconn* conn = nullptr;
  explicit RawPg(const char* dsn) : conn(PQconnectdb(dsn)) {
    if (PQstatus(conn) != CONNECTION_OK) std::abort();
    // The access count and the read are one statement here, so fetch needs no explicit
    // transaction.
    prepare("chunk",
            "UPDATE quarnvorn.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() "
            "WHERE sha256 = $1 RETURNING bytes_inline");
    prepare("ins_blob",
            "INSERT INTO quarnvorn.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
            "media_type) VALUES ($1, 'inline', $2, NULL, $3::int8, NULL) ON CONFLICT (sha256) DO NOTHING");
    // The advisory lock belongs to the transaction and is released by its COMMIT or rollback. Its
    // key is hashed from the stream name, with the epoch as the seed.
    prepare("lock", "SELECT pg_advisory_xact_lock(hashtextextended($1, $2::int8))");
    prepare("count", "SELECT COUNT(*) FROM quarnvorn.federation_stream_chunks WHERE stream_id = $1 AND epoch = $2::int8");
    prepare("ins_index",
            "INSERT INTO quarnvorn.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) "
            "VALUES ($1, $2::int8, $3, 0, $4::int8) ON CONFLICT (stream_id, seq) DO NOTHING");
    prepare("index", "SELECT chunk_sha FROM quarnvorn.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC");
    // A temporary table is visible to this session only and vanishes with the connection, so
    // whole() leaves no rows behind. It must be created before the next two statements are
    // prepared, because the server resolves table names at that point.
    run("CREATE TEMP TABLE raw_blobs (k bytea PRIMARY KEY, v bytea, n int8 NOT NULL DEFAULT 0, t timestamptz)");
    prepare("raw_put", "INSERT INTO raw_blobs (k, v) VALUES ($1, $2) ON CONFLICT (k) DO NOTHING");
    prepare("raw_get", "UPDATE raw_blobs SET n = n + 1, t = NOW() WHERE k = $1 RETURNING v");
  }
  ~RawPg() { PQfinish(conn); }
  // No parameter types are passed, so the server infers them from the columns and from casts such
  // as $3::int8. Prepared names belong to this connection.
  void prepare(const char* name, const char* sql) {
    PGresult* r = PQprepare(conn, name, sql, 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
    PQclear(r);
  }
  // For statements without parameters. Either success status is accepted, with or without rows,
  // and the result is discarded.
  void run(const char* sql) {
    PGresult* r = PQexec(conn, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) std::abort();
    PQclear(r);
  }
  // Parameters: bytes (binary) or text; results in binary.
  struct P {
    // Borrowed, not copied: whatever it points to must stay alive until exec() returns.
    const void* data;
    int size;
    bool binary;
  };
  // Spreads the parameters over the three parallel arrays that libpq expects. The final 1 asks for
  // binary results, so bytea columns arrive as plain bytes with no hex decoding. The caller owns
  // the returned result and must clear it.
  PGresult* exec(const char* name, std::initializer_list<P> params) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const P& p : params) {
      values.push_back(static_cast<const char*>(p.data));
      lengths.push_back(p.size);
      formats.push_back(p.binary ? 1 : 0);
    }
    PGresult* r = PQexecPrepared(conn, name, static_cast<int>(values.size()), values.data(), lengths.data(),
                                 formats.data(), 1);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) std::abort();
    return r;
  }
  static P bytes(const void* p, std::size_t n) { return P{p, static_cast<int>(n), true}; }
  // The length is 0 because libpq ignores it for text parameters and reads up to the terminating
  // zero.
  static P text(const std::string& s) { return P{s.c_str(), 0, false}; }
  crypto::Bytes fetch(const blobs::Sha256& sha) {
    PGresult* r = exec("chunk", {bytes(sha.data(), 32)});
    // The key matches one row or none, and none aborts.
    if (PQntuples(r) != 1) std::abort();
    const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, 0, 0));
    crypto::Bytes out(p, p + PQgetlength(r, 0, 0));
    PQclear(r);
    return out;
  }
  void append(std::uint64_t seq, const crypto::Bytes& body) {
    const auto sha = blobs::sha256_of(body);
    // Integers travel as text and are cast by the server. They are named locals because text()
    // keeps only a pointer into each string.
    const std::string stream = "bench-raw", zero = "0", size = std::to_string(body.size()), s = std::to_string(seq);
    run("BEGIN");
    PQclear(exec("ins_blob", {bytes(sha.data(), 32), bytes(body.data(), body.size()), text(size)}));
    // Taken before the count, so that another appender using the same lock waits until this COMMIT
    // and the number of rows can't change between the count and the insert.
    PQclear(exec("lock", {text(stream), text(zero)}));
    PGresult* c = exec("count", {text(stream), text(zero)});
    PQclear(c);
    PGresult* r = exec("ins_index", {text(stream), text(s), bytes(sha.data(), 32), text(size)});
    // The server reports 0 rows when seq already exists in the stream, and that aborts. On a
    // database that outlives the run, main therefore deletes the "bench-raw" rows first.
    if (std::string(PQcmdTuples(r)) != "1") std::abort();
    PQclear(r);
    run("COMMIT");
  }
  std::size_t read_index(const std::string& stream) {
    PGresult* r = exec("index", {text(stream)});
    std::size_t n = 0;
    for (int i = 0; i < PQntuples(r); ++i) n += PQgetlength(r, i, 0) == 32 ? 1 : 0;
    PQclear(r);
    return n;
  }
  void seed(std::uint64_t n) {
    const std::string stream = "bench-proofs-" + std::to_string(n);
    // The database may still hold this stream from an earlier run, and inserting the same sequence
    // numbers again would clash.
    run(("DELETE FROM quarnvorn.federation_stream_chunks WHERE stream_id = '" + stream + "'").c_str());
    // generate_series includes both ends, so 0 to n - 1 gives n rows; n must be at least 1, or the
    // unsigned subtraction wraps. Each hash is derived from the row number, and no blob is stored
    // for it.
    run(("INSERT INTO quarnvorn.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) SELECT '" +
         stream + "', i, sha256(int8send(i)), 0, 1 FROM generate_series(0, " + std::to_string(n - 1) + ") AS i")
            .c_str());
  }
  // The floor of whole blobs on PostgreSQL: one insert per put, one UPDATE ... RETURNING per read.
  void whole(std::size_t size, int count) {
    std::vector<crypto::Bytes> bodies;
    for (int i = 0; i < count; ++i) bodies.push_back(pattern(size, static_cast<std::uint32_t>(size + i + 1)));
    std::vector<blobs::Sha256> keys;
    auto t0 = Clock::now();
    for (auto& b : bodies) {
      auto decoded = crypto::base64_decode(crypto::base64_encode(b));
      keys.push_back(blobs::sha256_of(*decoded));
      // No BEGIN surrounds the insert, so each put commits as its own transaction.
      PQclear(exec("raw_put", {bytes(keys.back().data(), 32), bytes(decoded->data(), decoded->size())}));
    }
    const double put = seconds(Clock::now() - t0);
    t0 = Clock::now();
    std::size_t sink = 0;
    for (auto& k : keys) {
      PGresult* r = exec("raw_get", {bytes(k.data(), 32)});
      const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, 0, 0));
      // Encoded straight from libpq's buffer, which PQclear frees on the next line.
      sink += crypto::base64_encode(crypto::ByteView(p, static_cast<std::size_t>(PQgetlength(r, 0, 0)))).size();
      PQclear(r);
    }
    const double get = seconds(Clock::now() - t0);
    const double mb = static_cast<double>(size) * count / 1e6;
    std::printf("%-9s whole blob %7zu B: put %8.1f MB/s  get %8.1f MB/s  (%zu)\n", "raw-libpq", size, mb / put, mb / get,
                sink % 10);
  }
};

// Runs every measurement for one backend. Raw can be any client with fetch, append, seed and
// read_index, which is how SQLite and PostgreSQL share this sequence.
template <class Raw>
void run(const engine::BackendDispatch& backend, const char* name, Raw& raw) {
  whole_blobs(backend, name, 4096, 2000);
  whole_blobs(backend, name, 1 << 20, 64);
  chunked(backend, name, [&](const blobs::Sha256& sha) { return raw.fetch(sha); });
  appends(backend, name, 2000, [&](std::uint64_t seq, const crypto::Bytes& b) { raw.append(seq, b); });
  // Both index streams have to be in place before proofs() asks for them.
  raw.seed(1000);
  raw.seed(100000);
  const RawIndexRead read = [&](const std::string& stream) { return raw.read_index(stream); };
  proofs(backend, name, 1000, 200, read);
  // Only 5 calls here against 200 above, since each call reads all 100000 index rows.
  proofs(backend, name, 100000, 5, read);
}

}  // namespace

int main() {
  // The process id keeps the directories of two simultaneous runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("bench_blobs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The enclosing block closes the store and the raw connection before the directory is removed
    // at the end of main.
    const std::string path = (dir / "blobs.db").string();
    auto sqlite = store::SqliteBackend::open("sqlite://" + path);
    if (!sqlite) std::abort();
    // The dispatch names the kind and fills just that backend's pointer; the other stays null.
    engine::BackendDispatch b{engine::BackendKind::Sqlite, *sqlite, nullptr};
    // Opened after the backend, since its constructor prepares statements against the store's
    // tables.
    RawSqlite raw(path);
    run(b, "sqlite", raw);
    raw_sqlite((dir / "raw4k.db").string(), 4096, 2000);
    raw_sqlite((dir / "raw1m.db").string(), 1 << 20, 64);
  }
  const char* dsn = std::getenv("QUARN_BENCH_PG_DSN");
  // The benchmark's own variable takes precedence, and the test one is the fallback. With neither
  // set, the PostgreSQL part is skipped.
  if (!dsn) dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (dsn) {
    auto pg = store::pg::PostgresBackend::connect(dsn);
    if (!pg) {
      // An unreachable server is reported and the run still ends normally, with the SQLite figures
      // already printed.
      std::printf("postgres: %s\n", pg.error().c_str());
    } else {
      engine::BackendDispatch b{engine::BackendKind::Postgres, nullptr, *pg};
      // Runs on a shared database: clear what an earlier run left.
      if (auto c = (*pg)->checkout_with_retry()) {
        (void)(*c)->batch_execute(
            "DELETE FROM quarnvorn.federation_stream_chunks WHERE stream_id IN ('bench', 'bench-raw')");
      }
      RawPg raw(dsn);
      run(b, "postgres", raw);
      raw.whole(4096, 2000);
      raw.whole(1 << 20, 64);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
