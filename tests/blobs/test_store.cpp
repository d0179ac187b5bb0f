// The blob store on both backends: racing stream appends at a lowered epoch cap, and the SQLite
// rebuild of federation_blobs (V061) on a database populated at V053.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

#include "../support/backend_fixture.hpp"
#include "blobs/store.hpp"

namespace quarn::blobs {
namespace {

// Tests take a generic lambda over `auto& s`, so one test body compiles against the store type of
// whichever backend the parameter selects. `decltype(auto)` hands the lambda's own result back
// unchanged.
class BlobStoreTest : public testing::BackendTest {
 protected:
  // Runs fn on the store over the fixture's backend.
  template <class F>
  decltype(auto) store(F&& fn) {
    return engine::with_store<Store>(backend_, std::forward<F>(fn));
  }
};

BlobBody chunk(std::string_view s) { return BlobBody{InlineBytes{crypto::Bytes(s.begin(), s.end())}}; }

TEST_P(BlobStoreTest, RacingAppendsNeverPassTheEpochCap) {
  constexpr std::uint64_t kCap = 5;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4;
  std::atomic<int> accepted{0}, full{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread owns its own block of four positions (thread 2 writes 8 to 11), so the 32
        // appends never collide on a position and the cap is the one refusal expected.
        const std::uint64_t seq = static_cast<std::uint64_t>(t * kPerThread + i);
        auto r = store([&](auto& s) {
          return s.put_chunk("race", seq, chunk("c" + std::to_string(seq)), 7, kCap);
        });
        if (r) {
          // The refusal is recognised by its message, since the token checked below does not name
          // the limit. Anything else fails the test but lets the thread carry on, so the totals
          // still add up.
          ++accepted;
        } else if (r.error().display().find("MAX_CHUNKS_PER_EPOCH") != std::string::npos) {
          EXPECT_EQ(r.error().token(), "blob_invalid_argument");
          ++full;
        } else {
          ADD_FAILURE() << r.error().display();
          ++other;
        }
      }
    });
  }
  // The threads hold references to the counters and the fixture, so all must finish before the
  // totals are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(kCap));
  // Of 8 * 4 = 32 appends, 5 fit under the cap and 27 must be refused, whichever threads win.
  EXPECT_EQ(full.load(), kThreads * kPerThread - static_cast<int>(kCap));
  EXPECT_EQ(other.load(), 0);
  // Another epoch of the same stream has its own count; a taken position is refused whatever the epoch.
  EXPECT_TRUE(store([&](auto& s) { return s.put_chunk("race", 1000, chunk("x"), 8, kCap); }));
  // Epoch 9 is still empty, so the cap cannot be what refuses this append. The body differs from
  // the stored "x" so that its own hash can be looked up afterwards.
  auto again = store([&](auto& s) { return s.put_chunk("race", 1000, chunk("y"), 9, kCap); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid argument: stream race seq 1000 already exists");
  // The refused append left no blob row behind.
  auto y = store([&](auto& s) { return s.get(sha256_of(crypto::as_bytes("y"))); });
  // The outer check says the lookup itself worked, the inner one that it found nothing.
  ASSERT_TRUE(y);
  EXPECT_FALSE(*y);
  auto sealed = store([&](auto& s) { return s.seal_stream("race"); });
  ASSERT_TRUE(sealed) << sealed.error().display();
  auto body = store([&](auto& s) { return s.get(*sealed); });
  ASSERT_TRUE(body && *body);
  // Five chunks from epoch 7 and one from epoch 8 make six: the manifest spans epochs, and the gap
  // before position 1000 does not stop the seal.
  EXPECT_EQ(std::get<Manifest>(**body).chunks.size(), kCap + 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobStoreTest, ::testing::Values("sqlite", "postgres"));

TEST(BlobMigrations, SqliteRebuildKeepsEveryRowOfAV053Database) {
  // The database is a file because it must outlive the first backend and be opened again.
  const auto dir = std::filesystem::temp_directory_path() / ("qdz_v061_" + store::pg::testing::random_suffix());
  std::filesystem::create_directories(dir);
  const std::string dsn = "sqlite://" + (dir / "t.db").string();
  const auto all = store::sqlite_migrations();
  // Counts the leading migrations up to version 53, which relies on the list being in ascending
  // version order.
  std::size_t upto = 0;
  while (upto < all.size() && all[upto].version <= 53) ++upto;
  {
    store::SqliteOpenOptions options;
    options.migrations = all.first(upto);
    auto b = store::SqliteBackend::open(dsn, options);
    ASSERT_TRUE(b) << b.error().message;
    auto lease = (*b)->lock();
    ASSERT_TRUE(lease);
    // The first row gives explicit values, with two different timestamp spellings and a count of
    // 41, so a copy that reset or reformatted a column would show. The second leaves several
    // columns unset.
    ASSERT_TRUE(lease->execute_batch(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, media_type, first_seen_at, "
        "last_accessed_at, access_count) VALUES (zeroblob(32), 'inline', X'616263', 3, 'text/plain', "
        "'2026-01-01 00:00:00', '2026-02-01T00:00:00+00:00', 41);"
        "INSERT INTO federation_blobs (sha256, storage_kind, external_ref, size_bytes) "
        "VALUES (X'0101010101010101010101010101010101010101010101010101010101010101', 's3', 's3://b/k', 9);"));
    auto refused = lease->execute_batch(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) "
        "VALUES (X'0202020202020202020202020202020202020202020202020202020202020202', 'chunk_dag', X'00', 1)");
    EXPECT_FALSE(refused);  // the kind is not admitted before V061
  }
  // The first lease and backend are gone by the end of the block above. Opening without a
  // migration list must bring the same file past V053.
  auto b = store::SqliteBackend::open(dsn);
  ASSERT_TRUE(b) << b.error().message;
  auto lease = (*b)->lock();
  ASSERT_TRUE(lease);
  // Both integers are cast to text so that one loop can read all six columns. The order by hash
  // fixes which row is which.
  auto rows = lease->query_all(
      "SELECT storage_kind, CAST(size_bytes AS TEXT), media_type, first_seen_at, last_accessed_at, "
      "CAST(access_count AS TEXT) FROM "
      "federation_blobs ORDER BY sha256",
      [](store::SqliteRow& r) -> Result<std::string, store::SqliteError> {
        std::string out;
        for (int i = 0; i < 6; ++i) {
          auto t = r.opt_text(i);
          if (!t) return fail(std::move(t.error()));
          out += (*t ? **t : "NULL") + "|";
        }
        return out;
      });
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], "inline|3|text/plain|2026-01-01 00:00:00|2026-02-01T00:00:00+00:00|41|");
  // Only the leading columns are compared, because the insert gave no times or count for this row.
  EXPECT_TRUE((*rows)[1].starts_with("s3|9|NULL|"));
  // The same insert that was refused at V053 must now succeed.
  EXPECT_TRUE(lease->execute_batch(
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) "
      "VALUES (X'0202020202020202020202020202020202020202020202020202020202020202', 'chunk_dag', X'00', 1)"));
  // The table's rules and indexes came across.
  EXPECT_FALSE(lease->execute_batch(
      "INSERT INTO federation_blobs (sha256, storage_kind, external_ref, size_bytes) "
      "VALUES (X'0303030303030303030303030303030303030303030303030303030303030303', 'chunk_dag', 'x', 1)"));
  auto indexes = lease->query_one(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'federation_blobs' AND name IN "
      "('federation_blobs_size_bytes', 'federation_blobs_first_seen_at', 'federation_blobs_eviction_score')",
      [](store::SqliteRow& r) { return r.i64(0); });
  ASSERT_TRUE(indexes);
  EXPECT_EQ(*indexes, 3);
  // The lease is released before its backend is destroyed, and the directory is removed only after
  // that.
  lease->unlock();
  b->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::blobs
