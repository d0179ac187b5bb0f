// Cohort versions and membership quorums per backend, each beside the same run's raw bound:
//   - verify_membership_quorum over a family of 3, 9 and 21 members with one member swapped for a
//     new key, a strict majority cosigning, beside the key SELECTs of the roster and the new member
//     and the hybrid verifies of the cosignatures (Ed25519, then ML-DSA-65 over the message and the
//     Ed25519 signature) run raw (goal <= 1.3x the time);
//   - supersede_family (cohort_supersede_group) beside a raw BEGIN, SELECT of the live row, INSERT
//     of the history row, UPDATE of every column of the live row the engine sets, COMMIT, writing
//     rows of the engine's sizes (goal <= 1.3x the time, medians of paired calls);
//   - group_history_json (cohort_group_history's JSON text) at 10 and 1000 versions beside its two
//     SELECTs raw (goal >= 0.8 of the rate, medians of engine and raw calls timed in turns, the side
//     going first alternating, after one untimed call of each); the raw
//     side only reads the rows, so the bare cost of writing the page's bytes (one copy of them) is
//     printed beside it.
// SQLite in a scratch WAL file; PostgreSQL when QUARN_BENCH_PG_DSN is set. Raw statements are
// prepared once, through the SQLite C API on the engine's own connection handle or through libpq on
// a connection of their own. One section alone: `bench_cohorts quorum|supersede|history`. Never
// asserts timings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_identity.hpp"
#include "build_type.hpp"
#include "federation/directory/backends.hpp"
#include "federation/records/family.hpp"
#include "federation/records/trust.hpp"
#include "federation/rows/key_select.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/jcs.hpp"
#include "raw_statements.hpp"
#include "scratch_backends.hpp"
#include "signing/local_signer.hpp"

namespace {

namespace fed = quarn::federation;
namespace json = quarn::json;
namespace crypto = quarn::crypto;
namespace bench = quarn::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
const json::Timestamp kJoined{1767225600, 0};  // 2026-01-01T00:00:00Z

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

// The best of kRounds runs of `calls` calls, in seconds per call; 0 when a call fails.
double best_time(int calls, const std::function<bool()>& call) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (!call()) return 0;
    const double t = seconds(t0, Clock::now()) / calls;
    best = best == 0 ? t : std::min(best, t);
  }
  return best;
}

crypto::ByteView view(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A member holding a hybrid key of its own (fixed seeds, so every run signs alike).
struct Member {
  std::string id;
  std::shared_ptr<const quarn::signing::LocalSigner> signer;
  std::string ed_b64, pq_b64;
};

std::vector<Member> load_members(const fs::path& dir, int count) {
  std::vector<Member> out;
  for (int i = 0; i < count; ++i) {
    const fs::path ed = dir / ("ed" + std::to_string(i)), pq = dir / ("pq" + std::to_string(i));
    std::ofstream(ed, std::ios::binary) << std::string(32, static_cast<char>(i + 1));
    std::ofstream(pq, std::ios::binary) << std::string(32, static_cast<char>(i + 101));
    auto signer = quarn::signing::load_local_identity(
        quarn::signing::LocalIdentityArgs{"m" + std::to_string(i), ed.string(), "pq" + std::to_string(i), pq.string()});
    if (!signer) {
      std::fprintf(stderr, "member identity %d did not load\n", i);
      std::exit(1);
    }
    Member m;
    m.signer = *signer;
    m.ed_b64 = crypto::base64_encode((*signer)->public_key());
    m.pq_b64 = (*signer)->pqc_public_key_b64().value_or(std::nullopt).value_or("");
    out.push_back(std::move(m));
  }
  return out;
}

// The cosignature of `m` over `message`: Ed25519, then ML-DSA-65 over the message and that signature.
fed::ThresholdSignature cosign(const Member& m, const std::string& message) {
  auto ed = m.signer->sign_ed25519(view(message));
  std::string second = message;
  second.append(reinterpret_cast<const char*>(ed->data()), ed->size());
  auto pq = m.signer->sign_pqc(view(second));
  return fed::ThresholdSignature{m.id, crypto::base64_encode(*ed), crypto::base64_encode(*pq)};
}

std::string sql_literal(const std::string& s) { return "'" + s + "'"; }

// The dialect's raw side: its table names, its parameter marks, and the connection of the seeding
// and of the baselines.
struct Side {
  const char* label;
  bool sqlite;
  bench::Raw& raw;
  sqlite3* sq = nullptr;  // SQLite: the engine's connection handle
  PGconn* pg = nullptr;   // PostgreSQL: a connection of the baseline's own
  std::string table(const char* name) const { return std::string(sqlite ? "" : "quarnvorn.") + name; }
  std::string param(int n) const { return (sqlite ? "?" : "$") + std::to_string(n); }
  void exec(const std::string& sql) const { bench::exec_raw(sq, pg, sql); }
};

void put_key_row(const Side& side, const std::string& key, const std::string& ed, const std::string& pq,
                 const char* identity_type) {
  side.exec("INSERT INTO " + side.table("federation_keys") +
            " (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
            "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, dizoziz_row_hash) VALUES (" +
            sql_literal(key) + ", " + sql_literal(ed) + ", " + sql_literal(pq) + ", 'hybrid', '" + identity_type +
            "', 'ref', '2026-01-01T00:00:00Z', '{}', " + (side.sqlite ? "X'00'" : "'\\x00'") + ", 'sig', " +
            sql_literal(key) + ", '2026-01-01T00:00:00Z', 'h')");
}

fed::Family family_of(const std::string& key, const std::vector<std::string>& ids, std::string protocol) {
  fed::Family f;
  f.family_key_id = key;
  f.family_name = "family " + key;
  for (const auto& id : ids) f.members.push_back(fed::FamilyMember{id, kJoined, std::nullopt});
  f.founded_at = kJoined;
  f.consensus_protocol = std::move(protocol);
  return f;
}

std::string strict_majority(std::size_t n) { return "quorum:" + std::to_string(n / 2 + 1) + "/" + std::to_string(n); }

// A fresh family key registered raw, and its family stored through the directory.
bool new_family(fed::FederationDirectory& dir, const Side& side, const fed::Family& f) {
  put_key_row(side, f.family_key_id, "ed", "", "family");
  if (auto ok = dir.put_family(f); !ok) {
    std::fprintf(stderr, "[%s] family: %s\n", side.label, ok.error().display().c_str());
    return false;
  }
  return true;
}

constexpr auto kSqliteKey = quarn::federation::rows::sqlite_key_select("WHERE key_id = ?1");
constexpr auto kPgKey = quarn::federation::rows::pg_key_select("WHERE key_id = $1");

// The key read of the bound: every column of the key row as text, the two public keys kept.
struct KeyRead {
  std::string ed, pq;
};

struct RawKeys {
  const Side& side;
  std::string sql;
  explicit RawKeys(const Side& s)
      : side(s),
        sql(s.sqlite ? std::string(std::string_view(kSqliteKey)) : std::string(std::string_view(kPgKey))) {}

  bool read(const std::string& key, KeyRead& out) {
    if (side.sqlite) {
      sqlite3_stmt* st = static_cast<bench::SqliteRaw&>(side.raw).get(sql);
      sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      bool found = false;
      std::vector<std::string> cells;
      while (sqlite3_step(st) == SQLITE_ROW) {
        cells.clear();
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          cells.emplace_back(text ? text : "", text ? static_cast<std::size_t>(sqlite3_column_bytes(st, c)) : 0);
        }
        out.ed = std::move(cells[1]);
        out.pq = std::move(cells[2]);
        found = true;
      }
      sqlite3_reset(st);
      return found;
    }
    const char* values[] = {key.c_str()};
    PGresult* r =
        PQexecPrepared(side.pg, static_cast<bench::PgRaw&>(side.raw).get(sql), 1, values, nullptr, nullptr, 0);
    const bool found = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (found) {
      out.ed = PQgetvalue(r, 0, 1);
      out.pq = PQgetvalue(r, 0, 2);
    }
    PQclear(r);
    return found;
  }
};

// One hybrid cosignature verified raw against the keys read.
bool hybrid_verifies(const std::string& message, const KeyRead& key, const fed::ThresholdSignature& sig) {
  auto ed_key = crypto::base64_decode(key.ed);
  auto ed_sig = crypto::base64_decode(sig.ed25519_signature_base64);
  auto pq_key = crypto::base64_decode(key.pq);
  auto pq_sig = crypto::base64_decode(*sig.mldsa65_signature_base64);
  if (!ed_key || !ed_sig || !pq_key || !pq_sig) return false;
  auto ed = crypto::verify_ed25519(*ed_key, view(message), *ed_sig);
  if (!ed || !*ed) return false;
  std::string second = message;
  second.append(reinterpret_cast<const char*>(ed_sig->data()), ed_sig->size());
  auto pq = crypto::verify_ml_dsa_65(*pq_key, view(second), *pq_sig);
  return pq && *pq;
}

void bench_quorum(fed::FederationDirectory& dir, const Side& side, const std::vector<Member>& all, int size,
                  const std::string& tag) {
  // Members 0 .. size-1 form the family; member `size` takes the last one's seat.
  std::vector<std::string> ids;
  for (int i = 0; i < size; ++i) ids.push_back(all[i].id);
  std::vector<std::string> proposed = ids;
  proposed.back() = all[size].id;
  const fed::Family family = family_of(tag + "-q" + std::to_string(size), ids, strict_majority(ids.size()));
  if (!new_family(dir, side, family)) return;
  auto envelope =
      dir.build_membership_change_envelope(fed::CohortKind::Family, family.family_key_id, proposed, false, std::nullopt);
  if (!envelope) {
    std::fprintf(stderr, "[%s] envelope: %s\n", side.label, envelope.error().display().c_str());
    return;
  }
  const std::string message = *quarn::verify::jcs_canonicalize(*envelope);
  std::vector<fed::ThresholdSignature> sigs;
  for (int i = 0; i < size / 2 + 1; ++i) sigs.push_back(cosign(all[i], message));
  if (auto ok = dir.verify_membership_quorum(fed::CohortKind::Family, family.family_key_id, *envelope, sigs); !ok) {
    std::fprintf(stderr, "[%s] quorum of %d: %s\n", side.label, size, ok.error().display().c_str());
    return;
  }
  const int calls = size >= 21 ? 20 : 50;
  const double engine = best_time(calls, [&] {
    return dir.verify_membership_quorum(fed::CohortKind::Family, family.family_key_id, *envelope, sigs).has_value();
  });
  RawKeys keys(side);
  std::vector<std::string> wanted = ids;
  wanted.push_back(proposed.back());
  const double bound = best_time(calls, [&] {
    std::vector<KeyRead> read(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (!keys.read(wanted[i], read[i])) return false;
    for (std::size_t i = 0; i < sigs.size(); ++i)
      if (!hybrid_verifies(message, read[i], sigs[i])) return false;
    return true;
  });
  std::printf("[%s] cohort_verify_membership_quorum, %2d members, %2zu signing: %.3f ms; raw key SELECTs + hybrid "
              "verifies %.3f ms; time ratio %.2f (goal <= 1.30)\n",
              side.label, size, sigs.size(), engine * 1000, bound * 1000, bound > 0 ? engine / bound : 0.0);
}

// The rosters a supersede alternates between, so each version differs from the one before.
std::vector<std::string> roster_for(const std::string& tag, int round) {
  std::vector<std::string> ids;
  for (int m = 0; m < 9; ++m) ids.push_back(tag + "-k" + std::to_string((round % 2) * 9 + m));
  return ids;
}

// A family as a supersede stores it: with its row hash.
fed::Family hashed(fed::Family f) {
  f.dizoziz_row_hash = *fed::family_row_hash(f);
  return f;
}

void bench_supersede(fed::FederationDirectory& dir, const Side& side, const std::string& tag) {
  const std::string engine_key = tag + "-s1", raw_key = tag + "-s2";
  if (!new_family(dir, side, family_of(engine_key, roster_for(tag, 0), "majority"))) return;
  if (!new_family(dir, side, family_of(raw_key, roster_for(tag, 0), "majority"))) return;
  // The raw twin writes the rows the engine writes: the live row read whole, the prior content (with
  // its row hash) stored as the history row with a time of the engine's form, every column of the
  // live row the engine's UPDATE sets written with the next version, so both touch the same indexes
  // (the partial index on consensus_protocol_entrenched included) with rows of the same sizes.
  const std::string select =
      "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
      "dizoziz_row_hash, version FROM " + side.table("federation_families") + " WHERE family_key_id = " +
      side.param(1) + (side.sqlite ? "" : " FOR UPDATE");
  const std::string insert = "INSERT INTO " + side.table("federation_group_versions") +
                             " (cohort, group_key_id, version, snapshot, change_authorization, superseded_at, "
                             "dizoziz_row_hash) VALUES ('family', " + side.param(1) + ", " + side.param(2) + ", " +
                             side.param(3) + ", NULL, " + side.param(4) + ", " + side.param(5) + ")";
  const std::string update = "UPDATE " + side.table("federation_families") + " SET family_name = " + side.param(2) +
                             ", members = " + side.param(3) + ", founded_at = " + side.param(4) +
                             ", consensus_protocol = " + side.param(5) + ", consensus_protocol_entrenched = " +
                             side.param(6) + ", dizoziz_row_hash = " + side.param(7) + ", version = " + side.param(8) +
                             " WHERE family_key_id = " + side.param(1);
  // The raw side's two contents (by the parity of the version), computed before the timing.
  struct Content {
    std::string snapshot, members, hash;
  };
  Content contents[2];
  for (int parity = 0; parity < 2; ++parity) {
    const fed::Family f = hashed(family_of(raw_key, roster_for(tag, parity), "majority"));
    contents[parity] = {fed::family_serialize(f), fed::members_to_json_text(f.members), f.dizoziz_row_hash};
  }
  const std::string name = "family " + raw_key, founded = "2026-01-01T00:00:00+00:00";
  const std::string not_entrenched = side.sqlite ? "0" : "false";
  // A later group's history row: the versions of both groups are inserted between stored rows of
  // the version table's indexes, as in a directory of many groups, not one of them at their end.
  side.exec("INSERT INTO " + side.table("federation_group_versions") +
            " (cohort, group_key_id, version, snapshot, change_authorization, superseded_at, dizoziz_row_hash) "
            "VALUES ('family', " + sql_literal(tag + "-s9") + ", 1, " + sql_literal(contents[0].snapshot) +
            ", NULL, '2026-06-01T00:00:00+00:00', " + sql_literal(contents[0].hash) + ")");
  long version = 1;
  const auto raw_supersede = [&] {
    if (side.sqlite) {
      side.raw.run("BEGIN IMMEDIATE", {});
    } else {
      side.raw.script("BEGIN");
    }
    if (side.raw.run(select, {raw_key}) != 1) return false;
    const Content& prior = contents[(version - 1) % 2];
    const Content& next = contents[version % 2];
    side.raw.run(insert, {raw_key, std::to_string(version), prior.snapshot, "2026-06-01T00:00:00.123456+00:00",
                          prior.hash});
    side.raw.run(update, {raw_key, name, next.members, founded, "majority", not_entrenched, next.hash,
                          std::to_string(version + 1)});
    if (side.sqlite) {
      side.raw.run("COMMIT", {});
    } else {
      side.raw.script("COMMIT");
    }
    ++version;
    return true;
  };
  // Each engine supersede is timed beside one raw one, so a change of the machine's load falls on
  // both alike; the median of each side over kRounds * kCalls pairs, so the calls that happen to
  // pay for a WAL checkpoint (on either side) do not decide the figure.
  constexpr int kCalls = 300;
  int round = 0;
  std::vector<double> engine_times, bound_times;
  for (int i = 0; i < kRounds * kCalls; ++i) {
    auto t0 = Clock::now();
    auto v = dir.supersede_family(family_of(engine_key, roster_for(tag, ++round), "majority"), std::nullopt);
    auto t1 = Clock::now();
    if (!v) {
      std::fprintf(stderr, "[%s] supersede: %s\n", side.label, v.error().display().c_str());
      return;
    }
    if (!raw_supersede()) return;
    engine_times.push_back(seconds(t0, t1));
    bound_times.push_back(seconds(t1, Clock::now()));
  }
  const double engine = median(engine_times), bound = median(bound_times);
  std::printf("[%s] cohort_supersede_group, 9 members: %.3f ms; raw BEGIN, SELECT, INSERT, UPDATE (every column "
              "the engine sets), COMMIT %.3f ms (medians of %d paired calls); time ratio %.2f (goal <= 1.30)\n",
              side.label, engine * 1000, bound * 1000, kRounds * kCalls, bound > 0 ? engine / bound : 0.0);
}

void bench_history(fed::FederationDirectory& dir, const Side& side, const std::string& tag, int versions) {
  const std::string key = tag + "-h" + std::to_string(versions);
  if (!new_family(dir, side, family_of(key, roster_for(tag, 0), "majority"))) return;
  for (int v = 1; v < versions; ++v) {
    if (auto ok = dir.supersede_family(family_of(key, roster_for(tag, v), "majority"), std::nullopt); !ok) {
      std::fprintf(stderr, "[%s] supersede: %s\n", side.label, ok.error().display().c_str());
      return;
    }
  }
  const int calls = versions >= 1000 ? 30 : 300;
  // The page as cohort_group_history answers it.
  auto page = dir.group_history_json(fed::CohortKind::Family, key);
  auto chain = dir.group_history(fed::CohortKind::Family, key);
  if (!page || !chain || chain->size() != static_cast<std::size_t>(versions) ||
      *page != fed::serialize_group_versions(*chain)) {
    std::fprintf(stderr, "[%s] history of %d versions: the page is not the chain's\n", side.label, versions);
    return;
  }
  const std::string history =
      side.sqlite ? "SELECT version, snapshot, change_authorization, superseded_at FROM federation_group_versions "
                    "WHERE cohort = ?1 AND group_key_id = ?2 ORDER BY version ASC"
                  : "SELECT version, snapshot::text, change_authorization::text, superseded_at FROM "
                    "quarnvorn.federation_group_versions WHERE cohort = $1 AND group_key_id = $2 ORDER BY version ASC";
  const std::string live =
      "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
      "dizoziz_row_hash, version FROM " + side.table("federation_families") + " WHERE family_key_id = " +
      side.param(1);
  // One untimed call of each side first. Then each engine call is timed beside one raw read, the
  // side going first alternating from pair to pair, so a change of the machine's load, and the
  // caches one side leaves warm for the other, fall on both alike; the median of each side over
  // kRounds * calls pairs. The engine's time includes dropping its page.
  const auto engine_call = [&] {
    auto text = dir.group_history_json(fed::CohortKind::Family, key);
    return text && text->size() == page->size();
  };
  const auto raw_call = [&] { return side.raw.run(history, {"family", key}) + side.raw.run(live, {key}) == versions; };
  const auto timed = [](const auto& call, double& t) {
    auto t0 = Clock::now();
    const bool ok = call();
    t = seconds(t0, Clock::now());
    return ok;
  };
  if (!engine_call() || !raw_call()) return;
  std::vector<double> engine_times, bound_times;
  for (int i = 0; i < kRounds * calls; ++i) {
    double e = 0, b = 0;
    const bool ok = i % 2 == 0 ? timed(engine_call, e) && timed(raw_call, b) : timed(raw_call, b) && timed(engine_call, e);
    if (!ok) return;
    engine_times.push_back(e);
    bound_times.push_back(b);
  }
  const double engine = median(engine_times), bound = median(bound_times);
  // The bare cost of writing the page: its bytes copied once into a buffer of their size, as the
  // entries known from an earlier read are copied into the page (the raw SELECTs write nothing).
  std::string copy;
  const double write_bytes = best_time(calls, [&] {
    copy.assign(*page);
    return copy.size() == page->size();
  });
  std::printf("[%s] cohort_group_history, %4d versions: %.1f calls/s; raw SELECTs %.1f /s; ratio %.2f (goal >= 0.80); "
              "page %zu bytes, one copy of them %.1f us (engine %.1f us, raw %.1f us per call; medians of %d "
              "engine/raw pairs, the side going first alternating, after one untimed call of each)\n",
              side.label, versions, engine > 0 ? 1 / engine : 0.0, bound > 0 ? 1 / bound : 0.0,
              engine > 0 ? bound / engine : 0.0, page->size(), write_bytes * 1e6, engine * 1e6, bound * 1e6,
              kRounds * calls);
}

// The sections a run measures: every one, or the one named on the command line ("quorum",
// "supersede", "history"), so a profile can be taken of one section alone.
std::string g_only;
bool wanted(const char* section) { return g_only.empty() || g_only == section; }

void run(fed::FederationDirectory& dir, const Side& side, std::vector<Member> members) {
  const std::string tag = "c" + quarn::bench_keys::hex_suffix().substr(0, 6);
  for (auto& m : members) {
    m.id = tag + "-" + m.signer->key_id();
    put_key_row(side, m.id, m.ed_b64, m.pq_b64, "user");
  }
  if (wanted("quorum"))
    for (int size : {3, 9, 21}) bench_quorum(dir, side, members, size, tag);
  if (wanted("supersede")) bench_supersede(dir, side, tag);
  if (wanted("history")) {
    bench_history(dir, side, tag, 10);
    bench_history(dir, side, tag, 1000);
  }
  // Leave a shared PostgreSQL database as it was: rows of earlier runs would change the planner's
  // statistics of the versions table (a few groups with a thousand versions each) and so what a
  // later run measures. The SQLite file is removed with its directory.
  if (!side.sqlite) {
    const std::string like = "'" + tag + "-%'";
    side.exec("DELETE FROM quarnvorn.federation_group_versions WHERE group_key_id LIKE " + like);
    side.exec("DELETE FROM quarnvorn.federation_family_membership_revocations WHERE family_key_id LIKE " + like);
    side.exec("DELETE FROM quarnvorn.federation_families WHERE family_key_id LIKE " + like);
    side.exec("DELETE FROM quarnvorn.federation_keys WHERE key_id LIKE " + like);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_cohorts");
  if (argc > 1) g_only = argv[1];
  const fs::path keys = fs::temp_directory_path() / ("quarn-bench-cohorts-keys-" + quarn::bench_keys::hex_suffix());
  fs::create_directories(keys);
  const std::vector<Member> members = load_members(keys, 22);
  {
    auto sqlite = bench::ScratchSqlite::open("bench_cohorts");
    if (!sqlite) return 1;
    bench::SqliteRaw raw(sqlite->handle);
    fed::SqliteFederationDirectory dir(sqlite->dispatch.sqlite);
    run(dir, Side{"sqlite", true, raw, sqlite->handle, nullptr}, members);
  }
  if (const char* dsn = std::getenv("QUARN_BENCH_PG_DSN")) {
    auto pg = bench::ScratchPg::open("bench_cohorts", dsn);
    if (pg) {
      bench::PgRaw raw(pg->conn);
      fed::PostgresFederationDirectory dir(pg->dispatch.postgres);
      run(dir, Side{"postgres", false, raw, nullptr, pg->conn}, members);
    }
  } else {
    std::printf("[postgres] skipped (set QUARN_BENCH_PG_DSN)\n");
  }
  std::error_code ec;
  fs::remove_all(keys, ec);
  return 0;
}
