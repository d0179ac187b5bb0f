// The coordination stores and the authority-certificate directory beside their bound, in the same
// run: next_sequence (one thread, and eight threads sharing the engine) and lock_try_acquire per
// call beside the same upsert prepared and run raw (SQLite C API on the engine's connection handle,
// libpq on the engine's own session); wa_cert_get_by_kid among 10^4 certificates beside the raw
// point SELECT; pages of 100 of wa_cert_list_by_role and scheduled_task_list_due among 10^3 and
// 10^5 rows, each written as the JSON text the method answers, beside the raw SELECT (the page cost
// should stay flat as the table grows); service_token_revocation_list of 10^3 and 10^5 rows beside
// the raw SELECT (unpaged: it grows with the table). The tables are analysed after each seeding, so
// prepared statements are planned for the table's size on both sides. Goals: writes and pages at least 0.7x of the
// bound. Engine and bound take turns call by call, the side that goes first alternating; each
// figure is the median of its side's calls. Never asserts timings.
//
//   bench_coordination [calls]   SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/backend.hpp"
#include "maintenance_locks/store.hpp"
#include "scheduled_tasks/store.hpp"
#include "sequence/store.hpp"
#include "service_token_revocation/store.hpp"
#include "store_bench.hpp"
#include "wa_cert/store.hpp"

namespace {

using quarn::engine::BackendDispatch;
using quarn::bench::Raw;
using quarn::bench::report;
using Clock = std::chrono::steady_clock;

// Ends the process at the first engine call that fails, so no median is ever printed over failed
// calls. The check itself runs inside the timed call, on the engine's side.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_coordination: %s failed\n", what);
    std::exit(1);
  }
}

// Wall time of one call in seconds, on the steady clock so that a change of the system time can't
// bend a figure. The cost of calling through std::function is in both sides' times alike.
double timed(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy because sorting reorders it. The list must hold at least one value; with an
// even count the upper of the two middle values is answered, e.g. index 1000 of 2000 sorted times.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// engine(i) and bound(i) for i in [0, n) in turns, the side that goes first alternating, after one
// untimed call of each.
void in_turns(const char* backend, const std::string& what, long n, const std::function<void(long)>& engine,
              const std::function<void(long)>& bound, const char* goal) {
  // The warm-up passes n, an index the loop never uses, so first-call work such as filling caches
  // or inserting a counter's first row stays out of the medians.
  engine(n);
  bound(n);
  std::vector<double> ours, theirs;
  for (long i = 0; i < n; ++i) {
    // Even turns open with the engine and odd ones with the bound, so whatever the first call of a
    // pair leaves warm for the second helps both sides about equally.
    if (i % 2 == 0) {
      ours.push_back(timed([&] { engine(i); }));
      theirs.push_back(timed([&] { bound(i); }));
    } else {
      theirs.push_back(timed([&] { bound(i); }));
      ours.push_back(timed([&] { engine(i); }));
    }
  }
  report(backend, what, median(ours), median(theirs), goal);
}

// One dialect's raw statements and seeding, every parameter as text.
struct Dialect {
  // run_all tells the dialects apart by this name's first letter: 's' selects the SQLite
  // parameters and transaction, so another dialect's name must not begin with it.
  const char* name;
  // Parameters are bound by position, so their order here and in run_all's calls must agree.
  // `next` takes three on SQLite, the last being the time stamp, and two on PostgreSQL.
  std::string next, lock, by_kid, by_role, due, revocations;
  std::string now;  // the due listing's bound, in the dialect's stored form
  // Each answers the SQL text that inserts rows numbered from `from` up to, but not including,
  // `to`.
  std::function<std::string(long from, long to)> seed_certs, seed_tasks, seed_revocations;
  // seed_thought has to run before seed_tasks, whose rows all name the thought 'th' as their
  // origin. The clear statements empty whole tables, since every seeding starts again at number 0
  // with the same keys.
  std::string seed_thought, clear_certs, clear_tasks, clear_revocations;
};

Dialect sqlite_dialect() {
  Dialect d;
  d.name = "sqlite";
  // The first call for a stream inserts 1 and each later one adds one and returns the new value:
  // 1, 2, 3. At the largest 64-bit integer the WHERE blocks the update, so no row comes back
  // instead of an overflow.
  d.next =
      "INSERT INTO quarnvorn_identity_sequences (identity, stream, next_value, updated_at) VALUES (?1, ?2, 1, ?3) "
      "ON CONFLICT (identity, stream) DO UPDATE SET next_value = next_value + 1, updated_at = ?3 "
      "WHERE next_value < 9223372036854775807 RETURNING next_value";
  // The conflict branch takes the lock when it has no holder or no time, when the caller already
  // holds it, or when it has expired; otherwise nothing changes and no row is returned. julianday
  // counts in days, hence the division: a timeout of 300 seconds is 300 / 86400, about 0.0035
  // days.
  d.lock =
      "INSERT INTO quarnvorn_maintenance_locks (lock_key, locked_by, locked_at, lock_timeout_seconds, metadata) "
      "VALUES (?1, ?2, datetime('now', 'subsec'), ?3, NULL) ON CONFLICT (lock_key) DO UPDATE SET "
      "locked_by = excluded.locked_by, locked_at = excluded.locked_at, lock_timeout_seconds = "
      "excluded.lock_timeout_seconds, metadata = excluded.metadata WHERE quarnvorn_maintenance_locks.locked_by IS NULL "
      "OR quarnvorn_maintenance_locks.locked_at IS NULL OR quarnvorn_maintenance_locks.locked_by = excluded.locked_by "
      "OR julianday('now') > julianday(quarnvorn_maintenance_locks.locked_at) + "
      "(quarnvorn_maintenance_locks.lock_timeout_seconds / 86400.0) RETURNING lock_key, locked_by, locked_at, "
      "lock_timeout_seconds, metadata";
  const std::string cols =
      "wa_id, name, role, pubkey, jwt_kid, password_hash, api_key_hash, oauth_provider, oauth_external_id, "
      "oauth_links, veilid_id, auto_minted, parent_wa_id, parent_signature, scopes, custom_permissions, adapter_id, "
      "adapter_name, adapter_metadata, token_type, created, last_login, active";
  d.by_kid = "SELECT " + cols + " FROM quarnvorn_wa_cert WHERE jwt_kid = ?1";
  // wa_id settles the order of certificates created at the same instant, so the page is the same
  // on every call.
  d.by_role = "SELECT " + cols +
              " FROM quarnvorn_wa_cert WHERE role = ?1 AND active = 1 ORDER BY created DESC, wa_id DESC LIMIT ?2";
  d.due =
      "SELECT id, name, goal_description, status, defer_until, schedule_cron, trigger_prompt, origin_thought_id, "
      "created_at, last_triggered_at, next_trigger_at, deferral_count, deferral_history, created_by_agent, "
      "agent_occurrence_id FROM quarnvorn_scheduled_tasks WHERE agent_occurrence_id = ?1 AND next_trigger_at IS NOT "
      "NULL AND next_trigger_at <= ?2 AND status IN ('PENDING', 'ACTIVE') ORDER BY next_trigger_at ASC, id ASC LIMIT ?3";
  d.revocations =
      "SELECT token_hash, revoked_at, revoked_by, reason FROM quarnvorn_revoked_service_tokens ORDER BY token_hash";
  // Compared as text, so it has the same fixed-width form as the seeded times, where string order
  // is time order. The latest seeded trigger, 99999 seconds into 2026, is 2026-01-02T03:46:39, so
  // every seeded task is due.
  d.now = "2030-01-01T00:00:00.000000Z";
  // The recursion starts at `from` and stops once i reaches to - 1, so (0, 10000) gives 0 to 9999.
  // `from` must be below `to`, because the starting row is inserted in any case. Creation times
  // lie one second apart, counted from 2026-01-01 UTC.
  d.seed_certs = [](long from, long to) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(to - 1) +
           ") INSERT INTO quarnvorn_wa_cert (wa_id, name, role, pubkey, jwt_kid, scopes, token_type, created, active) "
           "SELECT printf('wa-%08d', i), 'n', 'authority', 'pk', printf('kid-%08d', i), '[\"read\"]', 'standard', "
           "strftime('%Y-%m-%dT%H:%M:%S.000000Z', 1767225600 + i, 'unixepoch'), 1 FROM n";
  };
  // Two statements in one text, so it goes through raw.script. The task comes first because the
  // thought names it as its source; OR IGNORE lets the script run again over existing rows.
  d.seed_thought =
      "INSERT OR IGNORE INTO quarnvorn_tasks (task_id, channel_id, description, status, created_at, updated_at, "
      "agent_occurrence_id) VALUES ('t', 'c', 'd', 'pending', '2026-01-01T00:00:00.000000Z', "
      "'2026-01-01T00:00:00.000000Z', 'occ'); INSERT OR IGNORE INTO quarnvorn_thoughts (thought_id, source_task_id, "
      "status, created_at, updated_at, content, agent_occurrence_id) VALUES ('th', 't', 'pending', "
      "'2026-01-01T00:00:00.000000Z', '2026-01-01T00:00:00.000000Z', 'c', 'occ')";
  // Every row meets all of the due listing's conditions: occurrence 'occ', status PENDING and a
  // trigger time long before `now`. A page therefore stops at its limit and not for want of rows.
  d.seed_tasks = [](long from, long to) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(to - 1) +
           ") INSERT INTO quarnvorn_scheduled_tasks (id, name, goal_description, status, trigger_prompt, "
           "origin_thought_id, created_at, next_trigger_at, deferral_count, agent_occurrence_id) SELECT "
           "printf('st-%08d', i), 'n', 'g', 'PENDING', 'p', 'th', '2026-01-01T00:00:00.000000Z', "
           "strftime('%Y-%m-%dT%H:%M:%S.000000Z', 1767225600 + i, 'unixepoch'), 0, 'occ' FROM n";
  };
  d.seed_revocations = [](long from, long to) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(to - 1) +
           ") INSERT INTO quarnvorn_revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) SELECT "
           "printf('h-%08d', i), '2026-01-01T00:00:00.000000Z', 'admin', 'leaked' FROM n";
  };
  d.clear_certs = "DELETE FROM quarnvorn_wa_cert";
  d.clear_tasks = "DELETE FROM quarnvorn_scheduled_tasks";
  d.clear_revocations = "DELETE FROM quarnvorn_revoked_service_tokens";
  return d;
}

Dialect pg_dialect() {
  Dialect d;
  d.name = "postgres";
  // next_value is written with its table's name because in the conflict branch the bare name could
  // also mean the proposed row's column, which PostgreSQL rejects as ambiguous.
  d.next =
      "INSERT INTO quarnvorn.identity_sequences (identity, stream, next_value, updated_at) VALUES ($1, $2, 1, NOW()) "
      "ON CONFLICT (identity, stream) DO UPDATE SET next_value = quarnvorn.identity_sequences.next_value + 1, "
      "updated_at = NOW() WHERE quarnvorn.identity_sequences.next_value < 9223372036854775807 RETURNING next_value";
  // The values travel as text, so the cast fixes the timeout's type. Expiry is interval arithmetic
  // here: a lock taken at 12:00:00 with 300 seconds can pass to another holder after 12:05:00.
  d.lock =
      "INSERT INTO quarnvorn.maintenance_locks (lock_key, locked_by, locked_at, lock_timeout_seconds, metadata) "
      "VALUES ($1, $2, NOW(), $3::int4, NULL) ON CONFLICT (lock_key) DO UPDATE SET locked_by = EXCLUDED.locked_by, "
      "locked_at = EXCLUDED.locked_at, lock_timeout_seconds = EXCLUDED.lock_timeout_seconds, metadata = "
      "EXCLUDED.metadata WHERE quarnvorn.maintenance_locks.locked_by IS NULL OR quarnvorn.maintenance_locks.locked_at "
      "IS NULL OR quarnvorn.maintenance_locks.locked_by = EXCLUDED.locked_by OR quarnvorn.maintenance_locks.locked_at + "
      "(quarnvorn.maintenance_locks.lock_timeout_seconds * interval '1 second') < NOW() RETURNING lock_key, locked_by, "
      "locked_at, lock_timeout_seconds, metadata";
  const std::string cols =
      "wa_id, name, role, pubkey, jwt_kid, password_hash, api_key_hash, oauth_provider, oauth_external_id, "
      "oauth_links, veilid_id, auto_minted, parent_wa_id, parent_signature, scopes, custom_permissions, adapter_id, "
      "adapter_name, adapter_metadata, token_type, created, last_login, active";
  d.by_kid = "SELECT " + cols + " FROM quarnvorn.wa_cert WHERE jwt_kid = $1";
  d.by_role = "SELECT " + cols +
              " FROM quarnvorn.wa_cert WHERE role = $1 AND active = TRUE ORDER BY created DESC, wa_id DESC LIMIT $2";
  d.due =
      "SELECT id, name, goal_description, status, defer_until, schedule_cron, trigger_prompt, origin_thought_id, "
      "created_at, last_triggered_at, next_trigger_at, deferral_count, deferral_history, created_by_agent, "
      "agent_occurrence_id FROM quarnvorn.scheduled_tasks WHERE agent_occurrence_id = $1 AND next_trigger_at IS NOT "
      "NULL AND next_trigger_at <= $2 AND status IN ('PENDING', 'ACTIVE') ORDER BY next_trigger_at ASC, id ASC LIMIT $3";
  d.revocations =
      "SELECT token_hash, revoked_at, revoked_by, reason FROM quarnvorn.revoked_service_tokens ORDER BY token_hash";
  d.now = "2030-01-01T00:00:00Z";
  // generate_series includes its upper end, hence to - 1. lpad cuts text longer than eight
  // characters, so row numbers must stay below 10^8 or keys would collide.
  d.seed_certs = [](long from, long to) {
    return "INSERT INTO quarnvorn.wa_cert (wa_id, name, role, pubkey, jwt_kid, scopes, token_type, created, active) "
           "SELECT format('wa-%s', lpad(i::text, 8, '0')), 'n', 'authority', 'pk', format('kid-%s', lpad(i::text, 8, "
           "'0')), '[\"read\"]', 'standard', to_timestamp(1767225600 + i), TRUE FROM generate_series(" +
           std::to_string(from) + ", " + std::to_string(to - 1) + ") i";
  };
  d.seed_thought =
      "INSERT INTO quarnvorn.tasks (task_id, channel_id, description, status, created_at, updated_at, "
      "agent_occurrence_id) VALUES ('t', 'c', 'd', 'pending', now(), now(), 'occ') ON CONFLICT DO NOTHING; "
      "INSERT INTO quarnvorn.thoughts (thought_id, source_task_id, status, created_at, updated_at, content, "
      "agent_occurrence_id) VALUES ('th', 't', 'pending', now(), now(), 'c', 'occ') ON CONFLICT DO NOTHING";
  d.seed_tasks = [](long from, long to) {
    return "INSERT INTO quarnvorn.scheduled_tasks (id, name, goal_description, status, trigger_prompt, "
           "origin_thought_id, created_at, next_trigger_at, deferral_count, agent_occurrence_id) SELECT "
           "format('st-%s', lpad(i::text, 8, '0')), 'n', 'g', 'PENDING', 'p', 'th', now(), "
           "to_timestamp(1767225600 + i), 0, 'occ' FROM generate_series(" +
           std::to_string(from) + ", " + std::to_string(to - 1) + ") i";
  };
  d.seed_revocations = [](long from, long to) {
    return "INSERT INTO quarnvorn.revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) SELECT "
           "format('h-%s', lpad(i::text, 8, '0')), now(), 'admin', 'leaked' FROM generate_series(" +
           std::to_string(from) + ", " + std::to_string(to - 1) + ") i";
  };
  d.clear_certs = "DELETE FROM quarnvorn.wa_cert";
  d.clear_tasks = "DELETE FROM quarnvorn.scheduled_tasks";
  d.clear_revocations = "DELETE FROM quarnvorn.revoked_service_tokens";
  return d;
}

// `b` and `raw` must reach the same database: the rows are seeded and cleared through `raw` and
// then read through the engine. The order of steps matters too, as each listing clears what the
// step before it left in its table.
void run_all(const BackendDispatch& b, Raw& raw, const Dialect& d, long calls) {
  namespace seq = quarn::sequence;
  namespace locks = quarn::maintenance_locks;
  namespace wa = quarn::wa_cert;
  namespace st = quarn::scheduled_tasks;
  namespace rev = quarn::service_token_revocation;
  const std::string stamp = "2026-01-01T00:00:00.000000Z";

  // Each side counts in a stream of its own, so neither touches the other's row, and after the
  // warm-up every timed call updates an existing row.
  in_turns(d.name, "next_sequence", calls, [&](long) { require(static_cast<bool>(quarn::engine::with_store<seq::Store>(b, [](auto& s) { return s.next("bench", "engine"); })), "next_sequence"); },
           [&](long) { raw.run(d.next, d.name[0] == 's' ? std::vector<std::string>{"bench", "raw", stamp}
                                                         : std::vector<std::string>{"bench", "raw"}); },
           ">= 0.7x");
  {
    // Eight threads share the engine (one connection on SQLite, eight pooled clients on
    // PostgreSQL); the bound is the raw statement on one connection, call after call.
    const long per_thread = calls;
    // The span covers starting and joining the threads. Divided by all the values handed out it is
    // the time per value across the threads, not one call's latency: 16000 values in 1.6 s would
    // give 0.1 ms.
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (long i = 0; i < per_thread; ++i) require(static_cast<bool>(quarn::engine::with_store<seq::Store>(b, [](auto& s) { return s.next("bench", "threads"); })), "next_sequence");
      });
    }
    // All threads must be joined before the clock is read, and before the locals they hold by
    // reference go out of scope.
    for (auto& t : ts) t.join();
    const double ours = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(8 * per_thread);
    // Timed as one block after the threads have ended, so this figure is a mean over all calls,
    // unlike the medians elsewhere.
    const double bound = timed([&] {
      for (long i = 0; i < 8 * per_thread; ++i) {
        raw.run(d.next, d.name[0] == 's' ? std::vector<std::string>{"bench", "raw8", stamp}
                                         : std::vector<std::string>{"bench", "raw8"});
      }
    }) / static_cast<double>(8 * per_thread);
    report(d.name, "next_sequence, 8 threads (total)", ours, bound, "information");
  }
  // Both sides ask again as the holder "w", each on its own key, so the timed calls take the
  // same-holder branch and succeed although the 300 seconds have not passed.
  in_turns(d.name, "lock_try_acquire (refresh)", calls,
           [&](long) { require(static_cast<bool>(quarn::engine::with_store<locks::Store>(b, [](auto& s) { return s.acquire("engine", "w", 300, std::nullopt); })), "lock"); },
           [&](long) {
             // The store's shape on SQLite: the upsert inside BEGIN IMMEDIATE .. COMMIT.
             if (d.name[0] == 's') raw.script("BEGIN IMMEDIATE");
             raw.run(d.lock, {"raw", "w", "300"});
             // The commit belongs to the timed call, and the next BEGIN IMMEDIATE would fail if
             // the transaction were still open.
             if (d.name[0] == 's') raw.script("COMMIT");
           },
           ">= 0.7x");

  // The row count must match the modulus 10000 in the lookups below, or some keys would find no
  // certificate.
  raw.script(d.seed_certs(0, 10000));
  in_turns(d.name, "wa_cert_get_by_kid among 10^4", calls,
           [&](long i) {
             // Pads the number to the seeds' eight digits: i = 42 gives kid-00000042.
             auto c = quarn::engine::with_store<wa::Store>(b, [&](auto& s) { return s.get_by_kid("kid-" + std::string(8 - std::to_string(i % 10000).size(), '0') + std::to_string(i % 10000)); });
             // The outer test is that the call succeeded, the inner one that a certificate was
             // found.
             require(c && *c, "get_by_kid");
             (void)wa::serialize_wa_cert(**c);
           },
           [&](long i) {
             raw.run(d.by_kid, {"kid-" + std::string(8 - std::to_string(i % 10000).size(), '0') + std::to_string(i % 10000)});
           },
           ">= 0.7x");
  for (long rows : {1000L, 100000L}) {
    raw.script(d.clear_certs);
    raw.script(d.seed_certs(0, rows));
    raw.script("ANALYZE");
    // A tenth of the calls, as each reads 100 rows; the added one keeps the count above zero when
    // `calls` is below ten.
    in_turns(d.name, "wa_cert_list_by_role page 100 of " + std::to_string(rows), calls / 10 + 1,
             [&](long) {
               auto page = quarn::engine::with_store<wa::Store>(b, [&](auto& s) { return s.by_role(wa::WaRole::Authority, 100); });
               // Exactly 100, because every seeded certificate is an active authority and both
               // table sizes exceed the page.
               require(page && page->size() == 100, "list_by_role");
               (void)wa::serialize_wa_cert_list(*page);
             },
             [&](long) { raw.run(d.by_role, {"authority", "100"}); }, ">= 0.7x, flat");
  }
  // Once is enough, since clearing the tasks leaves the thought in place.
  raw.script(d.seed_thought);
  for (long rows : {1000L, 100000L}) {
    raw.script(d.clear_tasks);
    raw.script(d.seed_tasks(0, rows));
    raw.script("ANALYZE");
    // 2030-01-01 UTC in Unix seconds, the same instant as d.now, so both sides select the same
    // rows.
    const auto now = quarn::json::Timestamp{1893456000, 0};
    in_turns(d.name, "scheduled_task_list_due page 100 of " + std::to_string(rows), calls / 10 + 1,
             [&](long) {
               auto page = quarn::engine::with_store<st::Store>(b, [&](auto& s) { return s.due("occ", now, 100); });
               require(page && page->size() == 100, "list_due");
               (void)st::scheduled_task_list_to_json(*page);
             },
             [&](long) { raw.run(d.due, {"occ", d.now, "100"}); }, ">= 0.7x, flat");
  }
  for (long rows : {1000L, 100000L}) {
    raw.script(d.clear_revocations);
    raw.script(d.seed_revocations(0, rows));
    raw.script("ANALYZE");
    // Every call reads the whole table, so the large one gets fewer turns. Both counts are odd,
    // which makes the median a true middle value: the third of 5, the eleventh of 21.
    in_turns(d.name, "service_token_revocation_list of " + std::to_string(rows), rows > 1000 ? 5 : 21,
             [&](long) {
               auto all = quarn::engine::with_store<rev::Store>(b, [](auto& s) { return s.list(); });
               require(all && static_cast<long>(all->size()) == rows, "list_revocations");
               (void)rev::serialize_revoked_service_token_list(*all);
             },
             [&](long) { raw.run(d.revocations, {}); }, ">= 0.7x (unpaged)");
  }
}

}  // namespace

// The optional argument sets the calls per side, 2000 by default; the page listings then take 201.
// Each callback pairs a backend with its own dialect, SQLite's first.
int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 2000;
  return quarn::bench::run_on_scratch_backends(
      "bench_coordination", [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, sqlite_dialect(), calls); },
      [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, pg_dialect(), calls); });
}
