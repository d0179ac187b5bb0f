// Goal declarations and ledger upserts per backend: put_goal (a new goal each call, then the same
// goals again) and update_credits_ledger beside the same statements prepared once through the
// SQLite API and libpq. SQLite in a scratch WAL file; PostgreSQL when QUARN_BENCH_PG_DSN (or
// QUARN_TEST_PG_DSN) is set. Prints figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "build_type.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/goals/goal.hpp"
#include "json/time.hpp"
#include "quarnnode/ledgers/store.hpp"
#include "raw_statements.hpp"
#include "scratch_backends.hpp"

namespace {

namespace fed = quarn::federation;
using Clock = std::chrono::steady_clock;

// Measures how many goal declarations and ledger upserts per second the store reaches, beside the
// same SQL run by hand. Each backend opens a scratch database, puts a directory and a raw runner
// on it and hands both to run with the statements of its dialect. Inside run the order counts: the
// key is registered first, the new goals are stored next, and the repeat pass then finds them
// present. A failed call does not stop the run; it is counted and printed, and it still takes part
// in the rate.
constexpr int kCalls = 5'000;

// Process id and clock ticks together, so that a repeated run on the same database registers a
// fresh key.
std::string run_tag() { return std::to_string(::getpid()) + std::to_string(Clock::now().time_since_epoch().count()); }

// Calls per second of `call(i)` for i in [0, kCalls).
double rate(const std::function<bool(int)>& call) {
  int failures = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i)
    if (!call(i)) ++failures;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) std::printf("  (%d failed calls)\n", failures);
  return kCalls / secs;
}

// The ratio divides rates, so a value above 1 means that the store was faster. Flushing shows each
// line at once, even when output goes to a pipe.
void report(const char* backend, const char* what, double store, double raw) {
  std::printf("%-8s %-26s store %9.0f/s  raw %9.0f/s  ratio %.2f\n", backend, what, store, raw, store / raw);
  std::fflush(stdout);
}

// A UUID text unique to this run: `prefix` picks the series (goals of the store, of the raw baseline).
std::string id(unsigned prefix, unsigned salt, int i) {
  // The text is 36 characters plus the terminator. Only the low 16 bits of salt are used, to fit
  // its four digits: prefix a0a0a0a0, salt 0x12345 and i = 10 give
  // a0a0a0a0-2345-4000-8000-00000000000a.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4000-8000-%012x", prefix, salt & 0xffffu, static_cast<unsigned>(i));
  return buf;
}

// Goals differ in id, in a declaration time one microsecond later per i, and in the number ending
// the text. The uneven spaces give whitespace collapsing something to do.
fed::Goal goal(const std::string& goal_id, const std::string& key, int i) {
  fed::Goal g;
  g.goal_id = goal_id;
  g.declared_by_key_id = key;
  g.declared_at = quarn::json::Timestamp::from_micros(1'770'000'000'000'000 + i);
  g.goal_text = "  keep the   commons open " + std::to_string(i);
  g.scope.v = fed::GoalScope::Cohort{"cohort-7"};
  g.meta_goal_alignment.dimension = fed::GoalDimension::Plurality;
  g.meta_goal_alignment.rationale = "many voices";
  g.meta_goal_alignment.deliberation_ref = fed::DeliberationRef{"vote", "v-1"};
  return g;
}

// The values the goal INSERT binds, as text, in column order (NULL never needed here).
std::vector<std::string> goal_args(const fed::Goal& g, bool sqlite) {
  std::string deliberation;
  fed::write_deliberation_ref(deliberation, *g.meta_goal_alignment.deliberation_ref);
  std::string at = quarn::json::format_rfc3339(g.declared_at);
  // Swaps the last character, the Z of a UTC time, for +00:00 in the SQLite text.
  if (sqlite) at = at.substr(0, at.size() - 1) + "+00:00";
  // The order must match the eleven columns of the insert, and the first entry also serves the
  // check statement. The cohort and dimension texts repeat what goal() sets, so change them
  // together.
  return {g.goal_id,  g.declared_by_key_id, at, g.goal_text, fed::collapse_whitespace(g.goal_text), "cohort",
          "cohort-7", "plurality", g.meta_goal_alignment.rationale, deliberation, *fed::goal_row_hash(g)};
}

// One dialect's statements. The first three take bound parameters, while contribution is a text
// template that with_id fills in.
struct Sql {
  const char* check;
  const char* insert;
  const char* credits;
  const char* contribution;
};

// The credits statement uses its seventh parameter for both timestamps. The PostgreSQL one calls
// NOW() instead and takes six, which is why run adds an argument for SQLite only.
constexpr Sql kSqlite = {
    "SELECT dizoziz_row_hash FROM goals WHERE goal_id = ?1",
    "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, scope_kind, "
    "scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (goal_id) DO NOTHING",
    "INSERT INTO quarnnode_credits_ledger (contributor_id, domain, language, subject, balance, "
    "last_update_contribution, last_updated_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT "
    "(contributor_id, domain, language, subject) DO UPDATE SET balance = excluded.balance, last_update_contribution "
    "= excluded.last_update_contribution, last_updated_at = excluded.last_updated_at",
    "INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
    "author_id, payload, submitted_at, signature, signing_key_id, dizoziz_row_hash) VALUES ('{}', 'proposal', 'd', "
    "'l', 'proposal', 'a', '{{}}', '2026-01-01T00:00:00.000000Z', 's', 'a', 'h')",
};

constexpr Sql kPostgres = {
    "SELECT dizoziz_row_hash FROM quarnvorn.goals WHERE goal_id = $1",
    "INSERT INTO quarnvorn.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
    "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, dizoziz_row_hash) VALUES ($1, "
    "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (goal_id) DO NOTHING",
    "INSERT INTO quarnnode.credits_ledger (contributor_id, domain, language, subject, balance, "
    "last_update_contribution, last_updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW()) ON CONFLICT (contributor_id, "
    "domain, language, subject) DO UPDATE SET balance = EXCLUDED.balance, last_update_contribution = "
    "EXCLUDED.last_update_contribution, last_updated_at = NOW()",
    "INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
    "author_id, payload, payload_text, submitted_at, signature, signing_key_id, dizoziz_row_hash) VALUES ('{}', "
    "'proposal', 'd', 'l', 'proposal', 'a', '{{}}', '{{}}', '2026-01-01T00:00:00Z', 's', 'a', 'h')",
};

// The id has to be filled in first: {} also occurs inside {{}}, and the search finds the right one
// only because the id comes earlier in the text. The loop then turns each {{}} into the empty JSON
// object {}, twice in the PostgreSQL statement.
std::string with_id(const char* sql, const std::string& contribution) {
  std::string s(sql);
  s.replace(s.find("{}"), 2, contribution);
  for (auto at = s.find("{{}}"); at != std::string::npos; at = s.find("{{}}")) s.replace(at, 4, "{}");
  return s;
}

void run(const char* backend, const quarn::engine::BackendDispatch& dispatch, fed::FederationDirectory& dir,
         quarn::bench::Raw& raw, const Sql& sql, bool sqlite) {
  // One salt serves all three id series; their prefixes keep them apart.
  const unsigned salt = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  const std::string key = "bench-goal-key-" + run_tag();
  if (!dir.add_peer_record(key, "cHVi", "peer", std::nullopt)) {
    std::fprintf(stderr, "bench_goals_ledgers: %s key registration failed\n", backend);
    return;
  }
  std::vector<fed::Goal> store_goals, raw_goals;
  for (int i = 0; i < kCalls; ++i) {
    store_goals.push_back(goal(id(0xa0a0a0a0u, salt, i), key, i));
    raw_goals.push_back(goal(id(0xb0b0b0b0u, salt, i), key, i));
  }
  // The raw side runs the statements the store runs, with their values made beforehand: a new goal
  // is the check and the insert on SQLite, the insert alone on PostgreSQL; a goal stored already is
  // the check on SQLite, the skipped insert and the check on PostgreSQL.
  std::vector<std::vector<std::string>> raw_args;
  for (const fed::Goal& g : raw_goals) raw_args.push_back(goal_args(g, sqlite));
  // Returns true whatever the insert did, so this side never reports failed calls; a statement's
  // own errors are left to the runner.
  auto raw_put = [&](int i) {
    if (sqlite && raw.run(sql.check, {raw_args[i][0]}) != 0) return true;
    raw.run(sql.insert, raw_args[i]);
    return true;
  };
  // Needs the rows raw_put stored: a goal that is not found counts as a failed call.
  auto raw_again = [&](int i) {
    if (!sqlite) raw.run(sql.insert, raw_args[i]);
    return raw.run(sql.check, {raw_args[i][0]}) == 1;
  };
  // C++ does not fix the order in which the two rate arguments are evaluated, so either side may
  // be timed first. They use separate goal ids, so neither finds the other's rows.
  report(backend, "put_goal (new)", rate([&](int i) { return dir.put_goal(store_goals[i]).has_value(); }),
         rate(raw_put));
  // QUARN_BENCH_GOALS_AGAIN=<n> takes the "same again" figure n times, to profile that path alone.
  const char* again = std::getenv("QUARN_BENCH_GOALS_AGAIN");
  // Text that is not a number reads as 0 and is raised to one round.
  for (int round = 0, rounds = again ? std::max(1, std::atoi(again)) : 1; round < rounds; ++round) {
    report(backend, "put_goal (same again)", rate([&](int i) { return dir.put_goal(store_goals[i]).has_value(); }),
           rate(raw_again));
  }

  const std::string contribution = id(0xc0c0c0c0u, salt, 0);
  // Stored before the timing because the ledger rows of both sides name this contribution as their
  // last update.
  raw.script(with_id(sql.contribution, contribution));
  const std::string stamped = "2026-01-01T00:00:00.000000Z";
  report(backend, "update_credits_ledger",
         rate([&](int i) {
           // Only 100 contributor ids are used, so on fresh rows the first 100 calls insert and
           // the other 4900 take the update branch. The raw side uses its own prefix and the same
           // pattern.
           quarn::quarnnode::CreditsUpdate u{"bench-" + std::to_string(i % 100), "d", "l", "s", double(i), contribution};
           return quarn::engine::with_store<quarn::quarnnode::ledgers::Store>(
                      dispatch, [&](auto& store) { return store.update_credits(std::move(u)); })
               .has_value();
         }),
         rate([&](int i) {
           std::vector<std::string> args{"raw-" + std::to_string(i % 100), "d", "l", "s", std::to_string(i),
                                         contribution};
           if (sqlite) args.push_back(stamped);
           raw.run(sql.credits, args);
           return true;
         }));
}

void run_sqlite() {
  auto s = quarn::bench::ScratchSqlite::open("bench_goals_ledgers");
  // A database that does not open is skipped here, and main goes on to the next backend and still
  // returns 0.
  if (!s) return;
  fed::SqliteFederationDirectory dir(s->dispatch.sqlite);
  quarn::bench::SqliteRaw raw(s->handle);
  run("sqlite", s->dispatch, dir, raw, kSqlite, true);
}

void run_postgres(const char* dsn) {
  auto p = quarn::bench::ScratchPg::open("bench_goals_ledgers", dsn);
  if (!p) return;
  fed::PostgresFederationDirectory dir(p->dispatch.postgres);
  quarn::bench::PgRaw raw(p->conn);
  run("postgres", p->dispatch, dir, raw, kPostgres, false);
}

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_goals_ledgers");
  std::printf("%d calls per figure\n", kCalls);
  run_sqlite();
  const char* dsn = std::getenv("QUARN_BENCH_PG_DSN");
  // Used only when the first variable is unset; one set to an empty text still counts as set.
  if (!dsn) dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (dsn) run_postgres(dsn);
  return 0;
}
