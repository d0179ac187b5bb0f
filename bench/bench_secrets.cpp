// Secrets store throughput beside its raw bound, per backend, with 1 and 4 threads.
//
//   stores/s, retrieves/s      secrets_store_secret / retrieve bodies against PBKDF2 (600000
//                              iterations) + AES-256-GCM + one prepared INSERT / SELECT run raw
//   re-encrypted rows/s        secrets_reencrypt_all against two derivations + seal + UPDATE per row
//   list limit 10000           over 10^3 and 10^5 rows against the same SELECT run raw
//
// SQLite always (a temporary file); PostgreSQL when QUARN_TEST_PG_DSN names a server (its secrets
// tables are emptied first: use a scratch database). Prints figures; asserts nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/backend.hpp"
#include "secrets/core/cipher.hpp"
#include "secrets/master_key/store.hpp"
#include "secrets/storage/store.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

using namespace quarn;
using namespace quarn::secrets;
using Clock = std::chrono::steady_clock;

namespace {

// Kept small because an engine store or retrieve is expected to cost a full 600000-iteration
// derivation, as each raw operation does. With 4 threads one call to rate() makes 4 * 4 = 16
// operations.
constexpr int kOpsPerThread = 4;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs `op(thread, i)` kOpsPerThread times on each of `threads` threads; answers operations per second.
double rate(int threads, const std::function<void(int, int)>& op) {
  // The clock starts before the threads are created and is read after the last join, so start-up
  // cost and the slowest thread both count. Sixteen operations in 2 seconds give 8 per second.
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // op is shared by reference and called from several threads at once, so whatever it touches
    // must stand concurrent use.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kOpsPerThread; ++i) op(t, i);
    });
  }
  for (auto& t : ts) t.join();
  return threads * kOpsPerThread / seconds_since(t0);
}

// A member of the master-key store or of the secrets storage, run on the bench's backend.
template <class F>
decltype(auto) master_keys(const engine::BackendDispatch& b, F&& fn) {
  // The callers pass lambdas taking auto&, so one body can compile against the store type of
  // whichever backend b holds. decltype(auto) passes on exactly what with_store returns, value or
  // reference.
  return engine::with_store<master_key::Store>(b, std::forward<F>(fn));
}
template <class F>
decltype(auto) storage_of(const engine::BackendDispatch& b, F&& fn) {
  return engine::with_store<storage::Store>(b, std::forward<F>(fn));
}

// Both figures must be rates, since the ratio is engine over raw: 9 stores/s against a raw 10
// prints 0.900, and a lower number means more overhead in the engine.
void line(const char* what, int threads, double engine, double raw) {
  std::printf("  %-22s %d thread(s): %9.2f/s   raw %9.2f/s   ratio %.3f\n", what, threads, engine, raw, engine / raw);
}

// Runs the whole sequence on one backend. The callbacks hide the SQL dialect: exec takes a short
// command word, raw_insert and raw_select do one statement each, and raw_list answers elapsed
// seconds rather than a rate. The order matters, because retrieves read what the stores wrote, and
// the list runs replace the table's contents at the end.
void run(const char* name, const engine::BackendDispatch& b, const std::function<void(const std::string&)>& exec,
         const std::function<void(const std::string&)>& raw_insert, const std::function<void(const std::string&)>& raw_select,
         const std::function<double(int)>& raw_list) {
  std::printf("%s\n", name);
  exec("DELETE FROM SECRETS");
  // Rotating first gives the run a master key of its own. Its reference is used below to fetch the
  // key itself, so the raw loops seal and open with real key material.
  auto key = master_keys(b, [](auto& s) { return s.rotate_master_key(std::nullopt, "bench"); });
  if (!key) {
    std::printf("  rotate failed: %s\n", key.error().display().c_str());
    return;
  }
  const auto master = software_key_get(key->key_ref());
  for (int threads : {1, 4}) {
    std::atomic<int> n{0};
    // Names are built from thread and index, so thread 3 at step 2 stores "bench-3-2" and no two
    // operations within a pass share a name. The retrieve loop below rebuilds the same names and
    // depends on this loop having run.
    const double stores = rate(threads, [&](int t, int i) {
      const std::string k = "bench-" + std::to_string(t) + "-" + std::to_string(i);
      (void)storage_of(b, [&](auto& s) { return s.store_secret(k, "value", "bench"); });
      ++n;
    });
    // The raw counterpart does one seal and one insert. The seal comes before raw_insert takes its
    // lease or connection, so with 4 threads the key derivations can overlap.
    const double raw_stores = rate(threads, [&](int, int) {
      auto sealed = seal_value(*master, crypto::as_bytes(std::string_view("value")));
      raw_insert(new_v4_uuid().to_string());
      (void)sealed;
    });
    line("stores", threads, stores, raw_stores);
    const double retrieves = rate(threads, [&](int t, int i) {
      const std::string k = "bench-" + std::to_string(t) + "-" + std::to_string(i);
      (void)storage_of(b, [&](auto& s) { return s.retrieve_secret(k, "bench"); });
    });
    // Sealed once outside the timed loop, so that the raw retrieve figure holds only the select
    // and the decryption, not the cost of a seal.
    auto sealed = seal_value(*master, crypto::as_bytes(std::string_view("value")));
    const double raw_retrieves = rate(threads, [&](int, int) {
      // The selected row is only there for the cost of the query. What gets decrypted is the value
      // sealed above, because the rows from raw_insert hold placeholder bytes.
      raw_select("bench-0-0");
      (void)open_value(*master, sealed->salt, sealed->nonce, sealed->encrypted_value);
    });
    line("retrieves", threads, retrieves, raw_retrieves);
  }
  // Re-encryption of the stored rows (4 + 16 of them) onto a new key.
  exec("DELETE FROM RAW");
  // This must be sealed under the old key, as the raw loop further down opens it with master. The
  // rows marked 'raw' were deleted just before, since their one-byte placeholders are not
  // ciphertext that could be moved to a new key.
  auto sealed = seal_value(*master, crypto::as_bytes(std::string_view("value")));
  auto next = master_keys(b, [](auto& s) { return s.rotate_master_key(std::nullopt, "bench"); });
  // The clock starts after the rotation, so only the re-encryption is timed.
  const auto t0 = Clock::now();
  auto result = master_keys(b, [&](auto& s) { return s.reencrypt_all(*next, "bench"); });
  // The rate uses the count of rows the engine reports as moved, so 20 rows in 10 seconds give 2
  // per second. A failed call shows as 0.
  const double reenc = result ? result->secrets_reencrypted / seconds_since(t0) : 0;
  // One open and one seal make the two derivations per row. Sealing again under master instead of
  // the new key costs the same work. A single thread is used to match the single reencrypt_all
  // call.
  const double raw_reenc = rate(1, [&](int, int) {
    auto plain = open_value(*master, sealed->salt, sealed->nonce, sealed->encrypted_value);
    auto again = seal_value(*master, *plain);
    raw_insert(new_v4_uuid().to_string());
    (void)again;
  });
  line("re-encrypted rows", 1, reenc, raw_reenc);
  // With 1000 rows the limit of 10000 does not cut anything and the raw query returns the whole
  // table. With 100000 rows it returns a tenth of them, so the second figure shows what ordering a
  // larger table costs.
  for (int rows : {1000, 100000}) {
    exec("FILL " + std::to_string(rows));
    // One untimed run of each first, so both timed runs find warm caches and prepared statements.
    (void)storage_of(b, [](auto& s) { return s.list_stored_secrets(SecretsListFilter{}, 10000); });
    (void)raw_list(10000);
    const auto l0 = Clock::now();
    auto listed = storage_of(b, [](auto& s) { return s.list_stored_secrets(SecretsListFilter{}, 10000); });
    const double engine_s = seconds_since(l0);
    const double raw_s = raw_list(10000);
    // These are times, not rates, so the ratio is turned round to raw over engine and reads like
    // the others: a raw 15 ms against an engine 20 ms prints 0.750.
    std::printf("  list limit 10000 over %6d rows: %8.1f ms   raw %8.1f ms   ratio %.3f (%zu rows)\n", rows,
                engine_s * 1e3, raw_s * 1e3, raw_s / engine_s, listed ? listed->size() : 0);
  }
}

}  // namespace

int main() {
  // The process id in the name keeps two benches running at the same time from sharing a database
  // file.
  const auto dir = std::filesystem::temp_directory_path() / ("bench_secrets_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto db = store::SqliteBackend::open("sqlite://" + (dir / "bench.db").string());
    if (!db) {
      std::printf("sqlite open failed: %s\n", db.error().message.c_str());
      return 1;
    }
    // The kind must match the pointer that is filled in. Here the SQLite slot is set and the
    // PostgreSQL one is null; the dispatch for PostgreSQL below is the reverse.
    engine::BackendDispatch b{engine::BackendKind::Sqlite, *db, nullptr};
    auto sq = *db;
    // Turns run()'s command words into SQL; they are not statements themselves, and an unknown
    // word does nothing. The lease is held for the whole command.
    auto exec = [&](const std::string& what) {
      auto lease = sq->lock();
      if (what == "DELETE FROM SECRETS") {
        (void)lease->execute_batch("DELETE FROM quarnvorn_secrets_secrets; DELETE FROM quarnvorn_secrets_access_log;");
      } else if (what == "DELETE FROM RAW") {
        (void)lease->execute("DELETE FROM quarnvorn_secrets_secrets WHERE description = 'raw'");
      } else if (what.starts_with("FILL ")) {
        // Five characters are skipped for "FILL " with its space, so "FILL 1000" yields 1000.
        const int rows = std::stoi(what.substr(5));
        (void)lease->execute("DELETE FROM quarnvorn_secrets_secrets");
        (void)lease->execute_batch("BEGIN");
        // The inserts sit between BEGIN and COMMIT because otherwise SQLite would commit each of
        // up to 100000 rows on its own, which is far slower. This filling is not part of a timed
        // section.
        for (int i = 0; i < rows; ++i) {
          (void)lease->execute(
              "INSERT INTO quarnvorn_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
              "description, sensitivity_level, detected_pattern) VALUES (?1, x'00', 'k', x'00', x'00', ?2, 'medium', "
              "'manual')",
              new_v4_uuid().to_string(), "row-" + std::to_string(i));
        }
        (void)lease->execute_batch("COMMIT");
      }
    };
    auto raw_insert = [&](const std::string& uuid) {
      auto lease = sq->lock();
      (void)lease->execute(
          "INSERT INTO quarnvorn_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
          "description, sensitivity_level, detected_pattern) VALUES (?1, x'00', 'k', x'00', x'00', 'raw', 'medium', "
          "'manual')",
          uuid);
    };
    auto raw_select = [&](const std::string& key) {
      auto lease = sq->lock();
      (void)lease->query_optional(
          "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets_secrets WHERE "
          "description = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1",
          [](store::SqliteRow& r) { return r.blob(1); }, key);
    };
    auto raw_list = [&](int limit) {
      // Started before the lock, so waiting for the lease is counted, as it would be in a caller's
      // view of the engine's list call.
      const auto t0 = Clock::now();
      auto lease = sq->lock();
      std::size_t n = 0;
      (void)lease->for_each(
          "SELECT secret_uuid, description, context_hint, sensitivity_level, detected_pattern, "
          "auto_decapsulate_for_actions, created_at, last_accessed FROM quarnvorn_secrets_secrets ORDER BY created_at "
          "DESC, rowid DESC LIMIT ?",
          [&](store::SqliteRow& r) {
            // Reads all eight selected columns, 0 to 7, so the raw time includes fetching the
            // values and not just stepping over rows. The bound must follow the select list.
            for (int c = 0; c < 8; ++c) (void)r.opt_text(c);
            ++n;
          },
          limit);
      return seconds_since(t0);
    };
    run("SQLite (file)", b, exec, raw_insert, raw_select, raw_list);
  }
  // Runs after the block above has closed, so the backend handles and lambdas declared there are
  // gone before the directory with the database file is deleted.
  std::filesystem::remove_all(dir);
  const char* dsn = std::getenv("QUARN_TEST_PG_DSN");
  // An unset and an empty variable are treated alike, and the skip still exits with 0 because the
  // SQLite part has finished.
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("PostgreSQL: skipped (set QUARN_TEST_PG_DSN)\n");
    return 0;
  }
  auto pgb = store::pg::PostgresBackend::connect(dsn);
  if (!pgb) {
    std::printf("postgres connect failed: %s\n", pgb.error().c_str());
    return 1;
  }
  engine::BackendDispatch b{engine::BackendKind::Postgres, nullptr, *pgb};
  auto p = *pgb;
  namespace pg = store::pg;
  // Takes the same command words as the SQLite version. Clearing also deactivates the current
  // master keys, because this database can outlive a run, while the SQLite file starts new each
  // time. FILL builds its rows in one statement with generate_series, so they are numbered from 1
  // rather than 0.
  auto exec = [&](const std::string& what) {
    auto c = p->checkout();
    if (what == "DELETE FROM SECRETS") {
      (void)(*c)->batch_execute(
          "DELETE FROM quarnvorn_secrets.secrets; DELETE FROM quarnvorn_secrets.access_log; "
          "UPDATE quarnvorn_secrets.master_key_meta SET deactivated_at = NOW() WHERE deactivated_at IS NULL");
    } else if (what == "DELETE FROM RAW") {
      (void)(*c)->batch_execute("DELETE FROM quarnvorn_secrets.secrets WHERE description = 'raw'");
    } else if (what.starts_with("FILL ")) {
      (void)(*c)->batch_execute("DELETE FROM quarnvorn_secrets.secrets");
      (void)(*c)->execute(
          "INSERT INTO quarnvorn_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
          "description, sensitivity_level, detected_pattern) SELECT gen_random_uuid(), '\\x00', 'k', '\\x00', "
          "'\\x00', 'row-' || g, 'medium', 'manual' FROM generate_series(1, $1) g",
          {pg::int4(std::stoi(what.substr(5)))});
    }
  };
  // The text is parsed back into a UUID for a typed parameter. The parse result is used unchecked,
  // which holds as long as callers pass the text of a generated UUID, as run() does.
  auto raw_insert = [&](const std::string& uuid) {
    auto c = p->checkout();
    (void)(*c)->execute(
        "INSERT INTO quarnvorn_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
        "description, sensitivity_level, detected_pattern) VALUES ($1, '\\x00', 'k', '\\x00', '\\x00', 'raw', "
        "'medium', 'manual')",
        {pg::uuid(*pg::Uuid::parse(uuid))});
  };
  auto raw_select = [&](const std::string& key) {
    auto c = p->checkout();
    (void)(*c)->query_opt(
        "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM quarnvorn_secrets.secrets WHERE "
        "description = $1 ORDER BY created_at DESC, secret_uuid DESC LIMIT 1",
        {pg::text(key)});
  };
  auto raw_list = [&](int limit) {
    const auto t0 = Clock::now();
    auto c = p->checkout();
    // The uuid is cast to text in the query so that it can be read as a string like the other text
    // columns. The loop below then converts each column to its own type, which puts decoding into
    // the raw time too.
    auto rows = (*c)->query(
        "SELECT secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
        "auto_decapsulate_for_actions, created_at, last_accessed FROM quarnvorn_secrets.secrets ORDER BY created_at "
        "DESC, secret_uuid DESC LIMIT $1",
        {pg::int8(limit)});
    if (rows) {
      for (const auto& r : *rows) {
        (void)r.text(0), (void)r.text(1), (void)r.opt_text(2), (void)r.text(3), (void)r.text(4);
        (void)r.get<std::vector<std::string>>(5), (void)r.timestamp(6), (void)r.opt_timestamp(7);
      }
    }
    return seconds_since(t0);
  };
  run("PostgreSQL", b, exec, raw_insert, raw_select, raw_list);
  return 0;
}
