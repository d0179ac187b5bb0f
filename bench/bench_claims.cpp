// The write-once record stores (deferral reports, creation ceremonies, continuity records, feedback
// mappings) beside the same statements run raw, in the same run: the SQLite C API on the engine's
// own connection handle and libpq with prepared statements on the engine's own server session.
//
// Claims: each store's write for new ids, then for ids already stored, beside the raw four
// statements of a claim (BEGIN, the store's insert, the read-back by id, COMMIT), the two sides
// taking turns call by call; each figure is a side's median call over the rounds (goal: the engine
// at least 0.7x of the raw rate). Listings: the first page of 100 and of 1000 rows of every listing
// at 10^3 and 10^5 stored rows, beside the raw SELECT of that page, alternating page by page; a
// page must cost the same at both sizes (goal: at most 2x from 10^3 to 10^5), which only the
// indexes can make so. Never asserts timings.
//
//   bench_claims [ops]          SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "continuity_awareness/store.hpp"
#include "creation_ceremonies/store.hpp"
#include "deferral_reports/store.hpp"
#include "engine/backend.hpp"
#include "feedback_mappings/store.hpp"
#include "graph/store.hpp"
#include "raw_statements.hpp"
#include "scratch_backends.hpp"
#include "store/common/time.hpp"
#include "tasks/store.hpp"
#include "thoughts/store.hpp"

namespace {

using quarn::engine::BackendDispatch;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr long kBaseSecond = 1767225600;  // 2026-01-01T00:00:00Z

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its own copy, so sorting leaves the caller's samples in order. The list must not be empty.
// The 35 samples of a listing give index 17, the true middle; an even count such as 2800 gives
// index 1400, the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ends the process with status 1 at the first failure, so no figure is printed for a call that
// didn't do its work.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_claims: %s failed\n", what);
    std::exit(1);
  }
}

// Both sides are timed through the same wrapper, so its small overhead weighs on each alike.
double timed(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return seconds(Clock::now() - start);
}

struct Pair {
  double ours = 0, raw = 0;  // seconds per call
};

// A warm-up of a tenth, then kRounds rounds of `ops` calls per side, the sides taking turns call by
// call (which side opens a pair changes every pair), each round from the same emptied log.
Pair alternate(long ops, const std::function<void(long)>& ours, const std::function<void(long)>& raw,
               const std::function<void()>& settle) {
  // At least one warm-up call, even for few operations: 400 gives 40 and 5 gives 1. These calls
  // aren't timed, but they do use up the indices 0 to warm - 1.
  const long warm = std::max(1L, ops / 10);
  settle();
  for (long i = 0; i < warm; ++i) ours(i);
  settle();
  for (long i = 0; i < warm; ++i) raw(i);
  std::vector<double> o, w;
  for (int r = 0; r < kRounds; ++r) {
    settle();
    for (long k = 0; k < ops; ++k) {
      // No index occurs twice on one side. With 400 operations round 0 covers 40 to 439 and round
      // 6 covers 2440 to 2839. The claims rely on this to get a new id for every call.
      const long i = warm + r * ops + k;
      // Odd and even indices swap the order, so neither side always runs just after the other.
      if (i % 2 == 0) {
        o.push_back(timed([&] { ours(i); }));
        w.push_back(timed([&] { raw(i); }));
      } else {
        w.push_back(timed([&] { raw(i); }));
        o.push_back(timed([&] { ours(i); }));
      }
    }
  }
  return Pair{median(std::move(o)), median(std::move(w))};
}

// The number of indices that alternate() hands out, warm-up included: 40 + 7 * 400 = 2840 for 400
// operations. It has to follow any change to the warm-up or to the index formula there, since
// run_claims takes it as the number of stored ids.
long indices_used(long ops) { return std::max(1L, ops / 10) + kRounds * ops; }

// The pair holds seconds per call, so the rate ratio is raw over ours: 125 us for the engine
// against 100 us raw prints 8000 and 10000 calls/s and 0.80x.
void report_calls(const char* backend, const std::string& what, Pair p) {
  std::printf("%-8s %-36s engine %9.0f calls/s  raw %9.0f calls/s  engine/raw rate %.2fx (goal >= 0.7x)\n", backend,
              what.c_str(), 1.0 / p.ours, 1.0 / p.raw, p.raw / p.ours);
}

using quarn::bench::PgRaw;
using quarn::bench::Raw;
using quarn::bench::RawArg;
using quarn::bench::RawArgs;
using quarn::bench::SqliteRaw;

// One claim as the stores run it: BEGIN, the insert, the read-back, COMMIT.
void raw_claim(Raw& raw, const std::string& insert, const RawArgs& args, const std::string& get, RawArg id) {
  raw.begin();
  // The number of changed rows isn't checked, because an id already stored changes none and is a
  // valid outcome.
  raw.run(insert, args);
  // Exactly one row must come back, whether this call inserted it or an earlier one did. The id is
  // moved here, as this is its last use.
  require(raw.run(get, {std::move(id)}) == 1, "read-back");
  raw.commit();
}

// The stores' own statements, in the SQLite dialect; pg() rewrites one for PostgreSQL.
#define DEFERRAL_COLS "message_id, task_id, thought_id, package, created_at, resolved_at, resolution_notes"
// Fourteen columns. Their order is a contract: the arguments in run_claims are bound by position,
// and fill() selects its values in the same sequence.
#define CEREMONY_COLS                                                                                      \
  "ceremony_id, timestamp, creator_agent_id, creator_human_id, wise_authority_id, new_agent_id, "         \
  "new_agent_name, new_agent_purpose, new_agent_description, creation_justification, expected_capabilities, " \
  "ethical_considerations, template_profile_hash, ceremony_status"
// Also fourteen columns, bound by position in run_claims. A column added here needs a value there
// and a higher count in the insert() call.
#define CONTINUITY_COLS                                                                                         \
  "id, agent_id, shutdown_timestamp, is_terminal, shutdown_reason, expected_reactivation, initiated_by, "      \
  "final_thoughts, unfinished_tasks, reactivation_instructions, deferred_goals, preservation_node_id, "        \
  "preservation_scope, reactivation_count"
#define FEEDBACK_COLS "feedback_id, source_message_id, target_thought_id, feedback_type, created_at"

// Holds what differs between the two databases: table names, placeholders, and how times and
// booleans are bound. The statements are written once for SQLite and translated by sql().
struct Dialect {
  const char* name;
  bool postgres;
  std::string sql(std::string s) const {
    if (!postgres) return s;
    // Turns the ten-character table prefix into a schema name: quarnvorn_feedback_mappings becomes
    // quarnvorn.feedback_mappings. The replacement no longer matches the search, so the loop moves
    // on to the next occurrence.
    for (std::size_t at = s.find("quarnvorn_"); at != std::string::npos; at = s.find("quarnvorn_", at)) {
      s.replace(at, 10, "quarnvorn.");
    }
    // Drops the unary plus, which is the character six places after the match: LIMIT +?1 becomes
    // LIMIT ?1.
    for (std::size_t at = s.find("LIMIT +"); at != std::string::npos; at = s.find("LIMIT +", at)) s.erase(at + 6, 1);
    // Rewrites ?n as $n with the number kept, so one argument list serves both databases. 14 is
    // the widest column list here; a statement with more parameters needs a higher start.
    for (int n = 14; n >= 1; --n) {
      const std::string q = "?" + std::to_string(n), dollar = "$" + std::to_string(n);
      for (std::size_t at = s.find(q); at != std::string::npos; at = s.find(q, at)) s.replace(at, q.size(), dollar);
    }
    for (std::size_t at = s.find("ON CONFLICT("); at != std::string::npos; at = s.find("ON CONFLICT(", at)) {
      // The added space separates the keyword from the parenthesis and also stops this occurrence
      // from matching again, which is what ends the loop.
      s.insert(at + 11, " ");
    }
    return s;
  }
  // The insert of a claim: a clash of the key changes no row.
  std::string insert(const std::string& table, const char* cols, int n, const char* key) const {
    std::string values;
    // For n = 3 this yields ?1, ?2, ?3. n must equal the number of names in cols.
    for (int i = 1; i <= n; ++i) values += (i > 1 ? ", ?" : "?") + std::to_string(i);
    std::string s = "INSERT INTO " + table + " (" + cols + ") VALUES (" + values + ") ON CONFLICT(" + key +
                    ") DO NOTHING";
    return sql(s);
  }
  // One second per index after the base, in the text form that each database is given. at(i)
  // builds the same moment for the engine's side, so both store equal times for equal i.
  std::string time(long i) const {
    const quarn::json::Timestamp t{kBaseSecond + i, 0};
    return postgres ? quarn::json::format_rfc3339(t) : quarn::format_sqlite_time(t.to_sys_micros());
  }
  // PostgreSQL gets the word as text, SQLite an integer 1 or 0.
  RawArg boolean(bool v) const { return postgres ? RawArg(v ? "true" : "false") : RawArg::integer(v ? 1 : 0); }
};

// Distinct indices give distinct times, so rows made from them have a definite order by time.
quarn::json::Timestamp at(long i) { return quarn::json::Timestamp{kBaseSecond + i, 0}; }

// The builders here produce the engine's records. Their values mirror the raw arguments in
// run_claims, so both sides write rows of about the same size; change one and the other has to
// follow. The task and thought named here are created by seed().
quarn::deferral_reports::DeferralReport deferral(const std::string& id, long i) {
  quarn::deferral_reports::DeferralReport r;
  r.message_id = id;
  r.task_id = "bench-task";
  r.thought_id = "bench-thought";
  r.package = quarn::json::Value(quarn::json::Object());
  r.created_at = at(i);
  return r;
}
// The new agent's id is derived from the ceremony's id, so it differs from row to row, as it does
// on the raw side.
quarn::creation_ceremonies::CreationCeremony ceremony(const std::string& id, long i) {
  quarn::creation_ceremonies::CreationCeremony c;
  c.ceremony_id = id;
  c.timestamp = at(i);
  c.creator_agent_id = "creator";
  c.creator_human_id = "human";
  c.wise_authority_id = "wa";
  c.new_agent_id = "new-" + id;
  c.new_agent_name = "name";
  c.new_agent_purpose = "purpose";
  c.creation_justification = "why";
  c.ethical_considerations = "considered";
  return c;
}
// Points at the node that seed() writes, the same one that the raw insert names.
quarn::continuity_awareness::ContinuityAwareness shutdown(const std::string& id, long i) {
  quarn::continuity_awareness::ContinuityAwareness r;
  r.id = id;
  r.agent_id = "agent";
  r.shutdown_timestamp = at(i);
  r.shutdown_reason = "maintenance";
  r.initiated_by = "operator";
  r.final_thoughts = "bye";
  r.preservation_node_id = "bench-node";
  return r;
}
quarn::feedback_mappings::FeedbackMapping feedback(const std::string& id, long i) {
  quarn::feedback_mappings::FeedbackMapping m;
  m.feedback_id = id;
  m.source_message_id = "message";
  m.target_thought_id = "bench-thought";
  m.feedback_type = "praise";
  m.created_at = at(i);
  return m;
}

// Creates the task, thought and graph node that the records refer to by id. The task comes before
// the thought, which names it as its source. Has to run before any claim.
void seed(const BackendDispatch& b) {
  using namespace quarn;
  tasks::Task t;
  t.task_id = "bench-task";
  t.channel_id = "c";
  t.description = "d";
  t.created_at = at(0);
  t.updated_at = at(0);
  t.agent_occurrence_id = "occ";
  require(engine::with_store<tasks::Store>(b, [&](auto& s) { return s.upsert(t); }).has_value(), "task");
  thoughts::Thought th;
  th.thought_id = "bench-thought";
  th.source_task_id = "bench-task";
  th.created_at = at(0);
  th.updated_at = at(0);
  th.content = "c";
  th.agent_occurrence_id = "occ";
  require(static_cast<bool>(engine::with_store<thoughts::Store>(b, [&](auto& s) { return s.upsert(th); })), "thought");
  graph::GraphNode n;
  n.node_id = "bench-node";
  n.scope = graph::GraphScope::Identity;
  n.node_type = "t";
  n.attributes = json::Value(json::Object());
  n.version = 1;
  n.updated_by = "u";
  n.updated_at = at(0);
  n.created_at = at(0);
  // A node left by an earlier run refuses expected version 0; the claims below find it all the same.
  (void)engine::with_store<graph::Store>(b, [&](auto& s) { return s.upsert_node(n, 0, false, graph::attributes_cap()); });
}

// Times every store twice, first with ids never seen and then with the same ids again, so that the
// second pass takes the conflict path. The engine and raw sides write to the same tables under
// different id prefixes.
void run_claims(const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  using namespace quarn;
  // A tag from the clock that goes into each id, so that ids of this run are unlikely to meet rows
  // from another one.
  const std::string run = std::to_string(static_cast<long>(Clock::now().time_since_epoch().count() % 1000000));
  const long made = indices_used(ops);
  // Prefix e for the engine's rows and r for the raw ones: the sides share each index but never an
  // id, so neither finds the other's row already there.
  auto eid = [&](long i) { return "e" + run + "-" + std::to_string(i); };
  auto rid = [&](long i) { return "r" + run + "-" + std::to_string(i); };
  const auto settle = [&raw] { raw.settle(); };
  // One store's measurement: the engine's call, and the raw insert, read-back and arguments that
  // correspond to it. The lambdas capture locals of this function by reference, so a Claim must
  // not outlive it.
  struct Claim {
    const char* what;
    std::function<void(const std::string&, long)> ours;
    std::string insert, get;
    std::function<RawArgs(const std::string&, long)> args;
  };
  const Claim claims[] = {
      {"deferral_record", [&](const std::string& id, long i) {
         require(engine::with_store<deferral_reports::Store>(b, [&](auto& s) { return s.record(deferral(id, i)); }).has_value(), "deferral");
       },
       d.insert("quarnvorn_deferral_reports", DEFERRAL_COLS, 7, "message_id"),
       d.sql("SELECT " DEFERRAL_COLS " FROM quarnvorn_deferral_reports WHERE message_id = ?1"),
       [&](const std::string& id, long i) {
         // Positions follow DEFERRAL_COLS; the two trailing nulls are resolved_at and
         // resolution_notes, which leaves the report unresolved.
         return RawArgs{RawArg(id), RawArg("bench-task"), RawArg("bench-thought"), RawArg("{}"),
                     RawArg(d.time(i)), nullptr, nullptr};
       }},
      {"ceremony_record", [&](const std::string& id, long i) {
         require(engine::with_store<creation_ceremonies::Store>(b, [&](auto& s) { return s.record(ceremony(id, i)); }).has_value(), "ceremony");
       },
       d.insert("quarnvorn_creation_ceremonies", CEREMONY_COLS, 14, "ceremony_id"),
       d.sql("SELECT " CEREMONY_COLS " FROM quarnvorn_creation_ceremonies WHERE ceremony_id = ?1"),
       [&](const std::string& id, long i) {
         return RawArgs{RawArg(id), RawArg(d.time(i)), RawArg("creator"), RawArg("human"), RawArg("wa"),
                     RawArg("new-" + id), RawArg("name"), RawArg("purpose"), nullptr, RawArg("why"),
                     nullptr, RawArg("considered"), nullptr, RawArg("pending")};
       }},
      {"continuity_record", [&](const std::string& id, long i) {
         require(engine::with_store<continuity_awareness::Store>(b, [&](auto& s) { return s.record(shutdown(id, i)); }).has_value(), "continuity");
       },
       d.insert("quarnvorn_continuity_awareness", CONTINUITY_COLS, 14, "id"),
       d.sql("SELECT " CONTINUITY_COLS " FROM quarnvorn_continuity_awareness WHERE id = ?1"),
       [&](const std::string& id, long i) {
         // Positions follow CONTINUITY_COLS. The boolean goes through the dialect because the two
         // databases bind it differently.
         return RawArgs{RawArg(id), RawArg("agent"), RawArg(d.time(i)), d.boolean(false), RawArg("maintenance"),
                     nullptr, RawArg("operator"), RawArg("bye"), nullptr, nullptr, nullptr,
                     RawArg("bench-node"), RawArg("IDENTITY"), RawArg::integer(0)};
       }},
      {"feedback_record", [&](const std::string& id, long i) {
         require(engine::with_store<feedback_mappings::Store>(b, [&](auto& s) { return s.record(feedback(id, i)); }).has_value(), "feedback");
       },
       d.insert("quarnvorn_feedback_mappings", FEEDBACK_COLS, 5, "feedback_id"),
       d.sql("SELECT " FEEDBACK_COLS " FROM quarnvorn_feedback_mappings WHERE feedback_id = ?1"),
       [&](const std::string& id, long i) {
         return RawArgs{RawArg(id), RawArg("message"), RawArg("bench-thought"), RawArg("praise"),
                     RawArg(d.time(i))};
       }},
  };
  for (const Claim& c : claims) {
    // Indices never repeat within alternate(), so every call in this pass inserts a row.
    report_calls(d.name, std::string(c.what) + " (new ids)", alternate(ops, [&](long i) { c.ours(eid(i), i); },
        [&](long i) { raw_claim(raw, c.insert, c.args(rid(i), i), c.get, RawArg(rid(i))); }, settle));
    // Must come after the pass above, which stored every id from 0 to made - 1. The modulo keeps
    // each index within that range, so each insert here meets an existing key and changes nothing.
    report_calls(d.name, std::string(c.what) + " (stored ids)",
                 alternate(ops, [&](long i) { c.ours(eid(i % made), i); },
                           [&](long i) { raw_claim(raw, c.insert, c.args(rid(i % made), i), c.get,
                                                   RawArg(rid(i % made))); },
                           settle));
  }
  // Empties the tables so that the listings start from a known row count. run_all then fills them
  // with exactly the number it reports.
  raw.script(d.sql("DELETE FROM quarnvorn_deferral_reports"));
  raw.script(d.sql("DELETE FROM quarnvorn_creation_ceremonies"));
  raw.script(d.sql("DELETE FROM quarnvorn_continuity_awareness"));
  raw.script(d.sql("DELETE FROM quarnvorn_feedback_mappings"));
}

// Fills every table with rows [from, to), one statement per table.
void fill(Raw& raw, const Dialect& d, long from, long to) {
  // The upper bound is exclusive for the caller but inclusive in both SQL forms, hence to - 1: the
  // range 0 to 1000 makes rows 0 to 999.
  const std::string n = std::to_string(to - 1), f = std::to_string(from);
  if (d.postgres) {
    const std::string series = " FROM generate_series(" + f + ", " + n + ") AS i";
    const std::string ts = "to_timestamp(" + std::to_string(kBaseSecond) + " + i)";
    // Ids are padded to eight digits, as in fill-00000042, so their text order agrees with their
    // numeric order. Every row is unresolved and names the same thought, so all of them qualify
    // for the filtered listings.
    raw.script("INSERT INTO quarnvorn.deferral_reports (" DEFERRAL_COLS ") SELECT 'fill-' || lpad(i::text, 8, '0'), "
             "'bench-task', 'bench-thought', '{}', " + ts + ", NULL, NULL" + series);
    raw.script("INSERT INTO quarnvorn.creation_ceremonies (" CEREMONY_COLS ") SELECT 'fill-' || lpad(i::text, 8, '0'), " +
             ts + ", 'creator', 'human', 'wa', 'new-' || i, 'n', 'p', NULL, 'j', NULL, 'e', NULL, 'pending'" + series);
    raw.script("INSERT INTO quarnvorn.feedback_mappings (" FEEDBACK_COLS ") SELECT 'fill-' || lpad(i::text, 8, '0'), "
             "'message', 'bench-thought', 'praise', " + ts + series);
    // Refreshes the planner's statistics after the bulk insert, so that plans are chosen for the
    // present table size.
    raw.script("ANALYZE quarnvorn.deferral_reports; ANALYZE quarnvorn.creation_ceremonies; "
             "ANALYZE quarnvorn.feedback_mappings");
    return;
  }
  // The recursion adds a row while i is below the last index, so it yields from to to - 1 with
  // both ends included.
  const std::string series = "WITH RECURSIVE s(i) AS (SELECT " + f + " UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
                             ") ";
  // Builds fixed-width text, 2026-01-01T00:00:00.000000Z for i = 0, so that comparing strings also
  // orders the times.
  const std::string ts = "strftime('%Y-%m-%dT%H:%M:%S', " + std::to_string(kBaseSecond) + " + i, 'unixepoch') || '.000000Z'";
  const std::string id = "printf('fill-%08d', i)";
  raw.script(series + "INSERT INTO quarnvorn_deferral_reports (" DEFERRAL_COLS ") SELECT " + id +
           ", 'bench-task', 'bench-thought', '{}', " + ts + ", NULL, NULL FROM s");
  raw.script(series + "INSERT INTO quarnvorn_creation_ceremonies (" CEREMONY_COLS ") SELECT " + id + ", " + ts +
           ", 'creator', 'human', 'wa', 'new-' || i, 'n', 'p', NULL, 'j', NULL, 'e', NULL, 'pending' FROM s");
  raw.script(series + "INSERT INTO quarnvorn_feedback_mappings (" FEEDBACK_COLS ") SELECT " + id +
           ", 'message', 'bench-thought', 'praise', " + ts + " FROM s");
  raw.script("ANALYZE");
}

// The first page of each listing, the engine's answer text (as the method returns it) beside the
// raw SELECT of the same rows, alternating page by page; medians of kRounds * 5 pages per side.
void run_listings(const BackendDispatch& b, Raw& raw, const Dialect& d, long stored) {
  using namespace quarn;
  // Pairs the engine's listing with the raw statement for the same page. by_thought tells whether
  // the statement takes the thought id as its first parameter, ahead of the limit.
  struct Listing {
    const char* what;
    std::function<std::string(std::int64_t)> ours;
    std::string sql;
    bool by_thought;
  };
  const Listing listings[] = {
      {"deferral_list_active", [&](std::int64_t limit) {
         // The empty first argument asks for the first page. The rows are also serialized below,
         // so the engine's time includes building the JSON text.
         auto l = engine::with_store<deferral_reports::Store>(b, [&](auto& s) { return s.list_active({}, limit); });
         require(l.has_value(), "deferral list");
         return deferral_reports::deferral_reports_to_json(*l);
       },
       d.sql("SELECT " DEFERRAL_COLS " FROM quarnvorn_deferral_reports WHERE resolved_at IS NULL "
             "ORDER BY created_at DESC, message_id DESC LIMIT +?1"), false},
      {"ceremony_list", [&](std::int64_t limit) {
         auto l = engine::with_store<creation_ceremonies::Store>(b, [&](auto& s) { return s.list({}, limit); });
         require(l.has_value(), "ceremony list");
         return creation_ceremonies::creation_ceremonies_to_json(*l);
       },
       d.sql("SELECT " CEREMONY_COLS " FROM quarnvorn_creation_ceremonies ORDER BY timestamp DESC, ceremony_id DESC "
             "LIMIT +?1"), false},
      {"feedback_list", [&](std::int64_t limit) {
         auto l = engine::with_store<feedback_mappings::Store>(b, [&](auto& s) { return s.list({}, limit); });
         require(l.has_value(), "feedback list");
         return feedback_mappings::feedback_mappings_to_json(*l);
       },
       d.sql("SELECT " FEEDBACK_COLS " FROM quarnvorn_feedback_mappings ORDER BY created_at DESC, feedback_id DESC "
             "LIMIT +?1"), false},
      {"feedback_list_for_thought", [&](std::int64_t limit) {
         auto l = engine::with_store<feedback_mappings::Store>(b, [&](auto& s) { return s.list_for_thought("bench-thought", limit); });
         require(l.has_value(), "feedback list for thought");
         return feedback_mappings::feedback_mappings_to_json(*l);
       },
       d.sql("SELECT " FEEDBACK_COLS " FROM quarnvorn_feedback_mappings WHERE target_thought_id = ?1 "
             "ORDER BY created_at DESC, feedback_id DESC LIMIT +?2"), true},
  };
  for (const Listing& l : listings) {
    for (std::int64_t limit : {100, 1000}) {
      // The limit is parameter 2 for the listing by thought and parameter 1 for the rest.
      const RawArgs args =
          l.by_thought ? RawArgs{RawArg("bench-thought"), RawArg::integer(limit)} : RawArgs{RawArg::integer(limit)};
      std::size_t size = 0;
      // Five calls a round over seven rounds give 35 timed pages per side, after one warm-up page.
      // The raw side must return exactly limit rows, so the table has to hold at least 1000
      // matching ones, which the smaller fill just provides.
      const Pair p = alternate(5, [&](long) { size = l.ours(limit).size(); },
                               [&](long) { require(raw.run(l.sql, args) == limit, "raw page"); },
                               [&raw] { raw.settle(); });
      require(size > 0, "page");
      std::printf("%-8s %-26s page of %4lld over %6ld rows: engine %8.0f us  raw %8.0f us  engine/raw rate %.2fx "
                  "(goal >= 0.7x)\n",
                  d.name, l.what, static_cast<long long>(limit), stored, p.ours * 1e6, p.raw * 1e6, p.raw / p.ours);
    }
  }
}

// The order matters: seed() supplies the referenced rows, run_claims leaves its tables empty, and
// the two fills then bring the stored rows to the counts passed to run_listings.
void run_all(const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  seed(b);
  run_claims(b, raw, d, ops);
  fill(raw, d, 0, 1000);
  run_listings(b, raw, d, 1000);
  // Continues at 1000, so the new ids don't clash with the first fill and the total comes to
  // 100000.
  fill(raw, d, 1000, 100000);
  run_listings(b, raw, d, 100000);
  raw.script(d.sql("DELETE FROM quarnvorn_deferral_reports"));
  raw.script(d.sql("DELETE FROM quarnvorn_creation_ceremonies"));
  raw.script(d.sql("DELETE FROM quarnvorn_feedback_mappings"));
}

}  // namespace

int main(int argc, char** argv) {
  // Operations per round and side, 400 unless given; it should be at least 1, since the medians
  // need samples.
  const long ops = argc > 1 ? std::atol(argv[1]) : 400;
  std::printf("bench_claims (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  std::printf("claims: each side's median call over %d rounds of %ld, the sides taking turns call by call; pages: "
              "each side's median first page over %d rounds of 5, alternating page by page\n",
              kRounds, ops, kRounds);
  if (auto s = quarn::bench::ScratchSqlite::open("bench_claims")) {
    // Borrows the connection handle that belongs to s, so s has to outlive raw, as it does within
    // this if statement.
    SqliteRaw raw(s->handle);
    run_all(s->dispatch, raw, Dialect{"sqlite", false}, ops);
  } else {
    return 1;
  }
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN")) {
    auto s = quarn::bench::ScratchPg::open("bench_claims", dsn);
    if (!s) return 1;
    // The raw side runs on the engine's own session, so both use the same connection and server
    // process. A null session ends the run.
    PGconn* session = s->engine_session();
    require(session != nullptr, "engine session");
    PgRaw raw(session);
    run_all(s->dispatch, raw, Dialect{"postgres", true}, ops);
  } else {
    std::printf("postgres: set QUARN_TEST_PG_DSN to measure PostgreSQL too\n");
  }
  return 0;
}
