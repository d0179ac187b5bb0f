// Families and moderators per backend, each beside the same statements run raw:
//   - list_families_for_member_active: the member in 50 of 10,000 families of 20 (goal >= 0.8 of
//     the raw listing plus one revocation listing per family), and its cost over 1,000 families
//     beside the larger table (SQLite scans every roster with json_each; PostgreSQL's GIN index
//     does not grow with the table). `--large` adds 100,000 families;
//   - add_family_member beside a raw read and guarded UPDATE (goal <= 1.3x the time);
//   - moderators_of over 10 roots, each the top of a depth-5 fan-out-3 grant tree, beside its
//     SELECTs replayed raw (goal >= 0.8).
// One section alone: `bench_groups listing|add|moderators`.
// SQLite in a scratch file; PostgreSQL when QUARN_BENCH_PG_DSN is set. Never asserts timings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "build_type.hpp"
#include "raw_rows.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/delegation/delegation.hpp"
#include "federation/records/family.hpp"
#include "federation/rules/duty_holders.hpp"
#include "json/writer.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/backend.hpp"

namespace {

namespace fed = quarn::federation;
namespace json = quarn::json;
namespace pg = quarn::store::pg;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Size of a seeded roster. In the families that hold the target member, it takes index kRosterSize
// / 2, so slot 10 of 0 to 19.
constexpr int kRosterSize = 20;
// Number of families seeded with the target member, whatever the table size. put_families divides
// its count by this, so a count below 50 would give a step of zero, and a multiple of 50 gives
// exactly 50 families.
constexpr int kMemberFamilies = 50;
constexpr int kRounds = 5;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The best of kRounds runs of `calls` calls, in calls per second.
double best_rate(int calls, const std::function<bool()>& call) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    // One failed call ends the whole measurement with a rate of 0, so a rate above 0 means that
    // the calls in all rounds succeeded.
    for (int i = 0; i < calls; ++i)
      if (!call()) return 0;
    // The fastest round is kept instead of the mean, because other load on the machine can only
    // slow a round down. With 20 calls in 0.5 s a round scores 40 calls per second.
    best = std::max(best, calls / seconds(t0, Clock::now()));
  }
  return best;
}

// Builds one roster as the JSON text stored in the members column. With with_member set, the
// middle entry becomes the key "<tag>-target", which the listing section then looks up.
std::string roster_json(const std::string& tag, int family, bool with_member) {
  std::vector<fed::FamilyMember> members;
  for (int m = 0; m < kRosterSize; ++m) {
    // Rosters overlap between neighbours: family 0 draws m0 to m19 and family 1 draws m7 to m26.
    // Within one roster the 20 consecutive numbers stay distinct modulo 5000, so no key appears
    // twice.
    std::string key = tag + "-m" + std::to_string((family * 7 + m) % 5000);
    if (with_member && m == kRosterSize / 2) key = tag + "-target";
    members.push_back(fed::FamilyMember{std::move(key), json::Timestamp{1767225600, 0}, std::nullopt});
  }
  return fed::members_to_json_text(members);
}

// The raw statements a backend runs for the baselines, over one connection of its own.
struct Raw {
  std::function<bool(const std::vector<std::string>& statements)> batch;  // in one transaction
  // Takes the statement in both dialects and runs the one for its backend with key as the sole
  // parameter. The result is the number of rows read, which callers compare with the count they
  // seeded.
  std::function<std::size_t(const char* sqlite, std::string_view pg, const std::string& key)> rows;
  // Replaces the roster and hash of one family only while its stored hash still equals read_hash.
  // The result is true when exactly one row changed.
  std::function<bool(const std::string& key, const std::string& members, const std::string& hash,
                     const std::string& read_hash)> guarded_update;
  // Picks table names, byte literals and the form of the member probe, so it has to match the
  // backend behind the functions above before any section runs.
  bool sqlite = true;
};

// Wraps the text in quotes without doubling quotes inside it, so it takes only text free of single
// quotes, such as the generated keys and the JSON built from them here.
std::string sql_literal(const std::string& s) { return "'" + s + "'"; }

// Returns an INSERT for a minimal key row, without a trailing semicolon because the batch
// functions add one. The key also serves as its own scrub_key_id, so the row refers to no other
// key. The one-byte hash is written as X'00' for SQLite and as '\x00' for PostgreSQL.
std::string key_row(bool sqlite, const std::string& key, const char* identity_type) {
  const std::string table = sqlite ? "federation_keys" : "quarnvorn.federation_keys";
  return "INSERT INTO " + table +
         " (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
         "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES (" +
         sql_literal(key) + ", 'ed', 'hybrid', '" + identity_type + "', 'ref', '2026-01-01T00:00:00Z', '{}', " +
         (sqlite ? "X'00'" : "'\\x00'") + ", 'sig', " + sql_literal(key) + ", '2026-01-01T00:00:00Z', 'h')";
}

// Seeds `count` families, each as a key row followed by the family row that names it. Larger sets
// are split over several transactions, so a failure part way leaves the earlier batches in the
// table.
bool put_families(Raw& raw, const std::string& tag, int count) {
  std::vector<std::string> batch;
  const std::string table = raw.sqlite ? "federation_families" : "quarnvorn.federation_families";
  for (int f = 0; f < count; ++f) {
    const std::string key = tag + "-f" + std::to_string(f);
    batch.push_back(key_row(raw.sqlite, key, "family"));
    // Spreads the target evenly over the table: for 10,000 families the step is 200, giving
    // families 0, 200, up to 9800. The raw listing in bench_active_listing walks the same step, so
    // the two have to change together.
    const bool member = f % (count / kMemberFamilies) == 0;
    // The row hash 'h' stored here is the value that bench_add_member expects for its first
    // guarded update.
    batch.push_back("INSERT INTO " + table +
                    " (family_key_id, family_name, members, founded_at, consensus_protocol, dizoziz_row_hash) VALUES (" +
                    sql_literal(key) + ", 'f', " + sql_literal(roster_json(tag, f, member)) +
                    ", '2026-01-01T00:00:00+00:00', 'majority', 'h')");
    // Two statements per family make this a flush every 1,000 families, which bounds the length of
    // one script.
    if (batch.size() >= 2000) {
      if (!raw.batch(batch)) return false;
      batch.clear();
    }
  }
  // Sends what is left over. When count is a multiple of 1,000 the list is empty and the script is
  // just BEGIN and COMMIT.
  return raw.batch(batch);
}

// The parameter is the bare member key. json_each unpacks the roster of every row to compare it,
// so the cost grows with the table.
constexpr const char* kSqliteFamilies =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM federation_families WHERE EXISTS (SELECT 1 FROM json_each(federation_families.members) "
    "WHERE json_extract(value, '$.key_id') = ?1) ORDER BY family_key_id ASC";
// The parameter is a JSON array holding one object with the key_id. Containment matches a roster
// with an element that includes that pair, whatever its other fields. The "C" collation sorts by
// bytes, like SQLite's default text order, so both backends list in the same order.
constexpr std::string_view kPgFamilies =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM quarnvorn.federation_families WHERE members @> $1 ORDER BY family_key_id COLLATE \"C\" ASC";
constexpr const char* kSqliteRemovals =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, dizoziz_row_hash "
    "FROM federation_family_membership_revocations WHERE family_key_id = ?1 ORDER BY removed_identity_key_id ASC";
constexpr std::string_view kPgRemovals =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, dizoziz_row_hash "
    "FROM quarnvorn.federation_family_membership_revocations WHERE family_key_id = $1 "
    "ORDER BY removed_identity_key_id COLLATE \"C\" ASC";
constexpr const char* kSqliteFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM federation_families WHERE family_key_id = ?1";
constexpr std::string_view kPgFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM quarnvorn.federation_families WHERE family_key_id = $1";
constexpr const char* kSqliteCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, dizoziz_row_hash "
    "FROM federation_communities WHERE community_key_id = ?1";
constexpr std::string_view kPgCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, dizoziz_row_hash "
    "FROM quarnvorn.federation_communities WHERE community_key_id = $1";
constexpr const char* kSqliteCommunityRemovals =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM federation_community_membership_revocations WHERE community_key_id = ?1 "
    "ORDER BY removed_identity_key_id ASC";
constexpr std::string_view kPgCommunityRemovals =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM quarnvorn.federation_community_membership_revocations WHERE community_key_id = $1 "
    "ORDER BY removed_identity_key_id COLLATE \"C\" ASC";
constexpr const char* kSqliteKeyRevocations =
    "SELECT revocation_id, effective_at FROM federation_revocations WHERE revoked_key_id = ?1";
constexpr std::string_view kPgKeyRevocations =
    "SELECT revocation_id::text, effective_at FROM quarnvorn.federation_revocations WHERE revoked_key_id = $1";
constexpr const char* kSqliteKey = "SELECT key_id, identity_type FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view kPgKey = "SELECT key_id, identity_type FROM quarnvorn.federation_keys WHERE key_id = $1";
// Reads the grants, withdrawals and recantations issued by one key, newest first with ties broken
// by id. The two subqueries gather the revocation times of the receiving and the issuing key,
// joined by control character 31, and give NULL where there is no revocation.
constexpr const char* kSqliteGrants =
    "SELECT a.attestation_id, a.attested_key_id, a.attestation_type, a.asserted_at, a.expires_at, "
    "a.attestation_envelope, (SELECT group_concat(r.effective_at, char(31)) FROM federation_revocations r "
    "WHERE r.revoked_key_id = a.attested_key_id), (SELECT group_concat(r.effective_at, char(31)) FROM "
    "federation_revocations r WHERE r.revoked_key_id = a.attesting_key_id) FROM federation_attestations a WHERE "
    "a.attesting_key_id = ?1 AND a.tier = 'federation' AND a.attestation_type IN ('delegates_to', 'withdraws', "
    "'recants') ORDER BY a.asserted_at DESC, a.attestation_id DESC";
// Same selection and order as the SQLite form, but revocation comes back as two booleans from
// EXISTS instead of joined times, and asserted_at is used for sorting without being returned.
constexpr std::string_view kPgGrants =
    "SELECT a.attestation_id::text, a.attested_key_id, a.attestation_type, a.expires_at, a.attestation_envelope, "
    "EXISTS (SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = a.attested_key_id), "
    "EXISTS (SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = a.attesting_key_id) "
    "FROM quarnvorn.federation_attestations a WHERE a.attesting_key_id = $1 AND a.tier = 'federation' "
    "AND a.attestation_type IN ('delegates_to', 'withdraws', 'recants') ORDER BY a.asserted_at DESC, "
    "a.attestation_id DESC";

// Seeds a fresh set of families, confirms the answer once outside the timing, then measures the
// directory call against its statements run raw. `compare` adds the raw rate and the ratio to the
// printed line.
void bench_active_listing(const char* label, fed::FederationDirectory& dir, Raw& raw, int families, bool compare) {
  // The tag holds the table size and a random number, so the target key belongs to this set alone
  // and rows from other sets do not change the expected 50.
  const std::string tag = "g" + std::to_string(families) + "-" + std::to_string(std::rand() % 100000);
  if (!put_families(raw, tag, families)) {
    std::fprintf(stderr, "[%s] family rows failed\n", label);
    return;
  }
  const std::string target = tag + "-target";
  auto check = dir.list_families_for_member_active(target);
  if (!check || check->size() != static_cast<std::size_t>(kMemberFamilies)) {
    std::fprintf(stderr, "[%s] unexpected answer (%s)\n", label, check ? "size" : check.error().display().c_str());
    return;
  }
  // Calls per round, which best_rate repeats kRounds times: 15 calls in total for the largest
  // table and 100 for the others.
  const int calls = families >= 100000 ? 3 : 20;
  const double engine = best_rate(calls, [&] {
    auto r = dir.list_families_for_member_active(target);
    return r && r->size() == static_cast<std::size_t>(kMemberFamilies);
  });
  // SQLite compares a bare key, while PostgreSQL needs a document such as
  // [{"key_id":"g10000-123-target"}]. The leading bracket is also what tells the PostgreSQL rows
  // function to bind it as jsonb.
  const std::string probe = raw.sqlite ? target : R"([{"key_id":")" + target + R"("}])";
  const double bound = best_rate(calls, [&] {
    const std::size_t n = raw.rows(kSqliteFamilies, kPgFamilies, probe);
    // One removal lookup per matching family, using the step that put_families seeded with. For
    // 10,000 families that is f0, f200 up to f9800, so a raw call runs 51 statements. No removals
    // are seeded, so the row counts are ignored.
    for (int f = 0; f < families; f += families / kMemberFamilies)
      raw.rows(kSqliteRemovals, kPgRemovals, tag + "-f" + std::to_string(f));
    return n == static_cast<std::size_t>(kMemberFamilies);
  });
  std::printf("[%s] list_families_for_member_active, member in %d of %d families of %d: %.1f calls/s (%.2f ms)",
              label, kMemberFamilies, families, kRosterSize, engine, 1000.0 / engine);
  if (compare) std::printf("; raw statements %.1f /s; ratio %.2f (goal >= 0.80)", bound, engine / bound);
  std::printf("\n");
}

// Adds members one by one to family f0 through the directory and to f1 through raw statements.
// Both rosters begin at 20 entries and grow by one per round, so the two sides handle rosters of
// like size throughout.
void bench_add_member(const char* label, fed::FederationDirectory& dir, Raw& raw) {
  const std::string tag = "add-" + std::to_string(std::rand() % 100000);
  // With a count of 50 the step in put_families is 1, so every family here holds the target. That
  // has no effect on the adds, which use other keys.
  if (!put_families(raw, tag, kMemberFamilies)) return;
  const std::string family = tag + "-f0";
  constexpr int kAdds = 200;
  // The raw twin: read the row, append to the roster text, write it back guarded on the hash. Each
  // engine add is timed beside one raw add, so a change of the machine's load falls on both alike.
  const std::string raw_family = tag + "-f1";
  // The raw side keeps its roster in memory instead of parsing the row it reads. The first update
  // therefore replaces the seeded f1 roster with this one plus the first new member.
  std::vector<fed::FamilyMember> roster;
  for (int m = 0; m < kRosterSize; ++m)
    roster.push_back(fed::FamilyMember{tag + "-m" + std::to_string(m), json::Timestamp{1767225600, 0}, std::nullopt});
  // Matches the hash that put_families stored. From here each update writes a new value that the
  // next one must present: "h", then "h0", "h1" and so on.
  std::string hash = "h";
  double engine = 0, bound = 0;
  for (int i = 0; i < kAdds; ++i) {
    auto t0 = Clock::now();
    auto added = dir.add_family_member(
        family, fed::FamilyMember{tag + "-new" + std::to_string(i), json::Timestamp{1767225600, 0}, std::nullopt});
    // One reading of the clock ends the engine's interval and starts the raw one, so the raw time
    // covers the read, the JSON text and the update.
    auto t1 = Clock::now();
    // The outer test catches an error and the inner one a result of false. Either ends the section
    // without a printed figure, since a skipped add would make the mean too low.
    if (!added || !*added) {
      std::fprintf(stderr, "[%s] add failed\n", label);
      return;
    }
    if (raw.rows(kSqliteFamily, kPgFamily, raw_family) != 1) return;
    roster.push_back(fed::FamilyMember{tag + "-raw" + std::to_string(i), json::Timestamp{1767225600, 0}, std::nullopt});
    const std::string new_hash = "h" + std::to_string(i);
    if (!raw.guarded_update(raw_family, fed::members_to_json_text(roster), new_hash, hash)) {
      std::fprintf(stderr, "[%s] raw update failed\n", label);
      return;
    }
    // Moves on only after the update succeeded, so the guard of the next round names the hash now
    // in the row.
    hash = new_hash;
    // Summing one two-hundredth of each interval leaves the mean time of an add in seconds.
    engine += seconds(t0, t1) / kAdds;
    bound += seconds(t1, Clock::now()) / kAdds;
  }
  // This ratio divides times, so lower is better, unlike the other sections, which divide rates
  // and want a high ratio.
  std::printf("[%s] add_family_member: %.3f ms; raw read + guarded UPDATE %.3f ms; time ratio %.2f (goal <= 1.30)\n",
              label, engine * 1000, bound * 1000, engine / bound);
}

// Seeds a community of 10 root members, each the top of a tree of grants, and times moderators_of
// against the same reads done raw. Each tree has 1 + 3 + 9 + 27 + 81 + 243 = 364 keys, joined by
// 363 grants.
void bench_moderators(const char* label, fed::FederationDirectory& dir, Raw& raw) {
  const int run = std::rand() % 100000;
  const std::string tag = "mod-" + std::to_string(run);
  const bool s = raw.sqlite;
  std::vector<std::string> batch;
  std::vector<std::string> roots;
  std::vector<std::string> expanded;  // the keys the walk lists: depth 0 to 4 of every tree
  std::string roster = "[";
  int grant = 0;
  for (int r = 0; r < 10; ++r) {
    roots.push_back(tag + "-r" + std::to_string(r));
    batch.push_back(key_row(s, roots.back(), "user"));
    roster += std::string(r ? "," : "") + R"({"key_id":")" + roots.back() + R"(","joined_at":"2026-01-01T00:00:00Z"})";
    std::vector<std::string> level{roots.back()};
    // Five passes turn each level into the next. Every key in `level` goes into `expanded` and
    // grants to three children, whose names extend the parent's, such as r0.2.1. The 243 keys of
    // the last level are never expanded, so `expanded` gets 121 keys per tree.
    for (int depth = 0; depth < 5; ++depth) {
      std::vector<std::string> next;
      for (const auto& from : level) {
        expanded.push_back(from);
        for (int k = 0; k < 3; ++k) {
          const std::string to = from + "." + std::to_string(k);
          next.push_back(to);
          // The child's key row goes into the batch before the grant that names it, and the
          // parent's row is already there from the level before.
          batch.push_back(key_row(s, to, "user"));
          char id[40];
          // Builds a UUID-shaped id of 36 characters, which fits the buffer with its terminator.
          // The run number fills the first group and the counter the last, so run 255 starts at
          // 000000ff-0000-4000-8000-000000000001 and no id repeats within a run.
          std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(run), ++grant);
          // The scope lists the same word, "moderate", that is passed to moderators_of below.
          const std::string envelope = R"({"delegate_key_id":")" + to +
                                       R"(","kind":"delegates_to","scope":["moderate"],"sub_delegation":true})";
          batch.push_back(std::string("INSERT INTO ") + (s ? "" : "quarnvorn.") +
                          "federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                          "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                          "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash, tier) VALUES ('" +
                          id + "', " + sql_literal(from) + ", " + sql_literal(to) + ", 'delegates_to', '2026-03-01T00:00:00Z', " +
                          sql_literal(envelope) + ", " + (s ? "X'00'" : "'\\x00'") + ", 's', " + sql_literal(from) +
                          ", '2026-03-01T00:00:00Z', 'h', 'federation')");
        }
      }
      level = std::move(next);
    }
  }
  roster += "]";
  const std::string community = tag + "-c";
  batch.push_back(key_row(s, community, "community"));
  batch.push_back(std::string("INSERT INTO ") + (s ? "" : "quarnvorn.") +
                  "federation_communities (community_key_id, community_name, members, founded_at, "
                  "consensus_protocol, dizoziz_row_hash) VALUES (" + sql_literal(community) + ", 'c', " + sql_literal(roster) +
                  ", '2026-01-01T00:00:00+00:00', 'majority', 'h')");
  // All 7,272 rows go in as one transaction: 3,641 keys, 3,630 grants and the community.
  if (!raw.batch(batch)) {
    std::fprintf(stderr, "[%s] moderator rows failed\n", label);
    return;
  }
  // Roots count as moderators as well as everyone below them, which makes 3,640. Changing the
  // depth, the fan-out or the number of roots above means changing this sum too.
  const std::size_t expected = 10 * (1 + 3 + 9 + 27 + 81 + 243);
  auto check = fed::rules::moderators_of(dir, community, "moderate");
  if (!check || check->size() != expected) {
    std::fprintf(stderr, "[%s] unexpected moderators (%s)\n", label,
                 check ? std::to_string(check->size()).c_str() : check.error().display().c_str());
    return;
  }
  const int calls = 5;
  const double engine = best_rate(calls, [&] {
    auto r = fed::rules::moderators_of(dir, community, "moderate");
    if (!r) return false;
    // Turning the result into JSON text is part of the timed work, and an empty text counts as a
    // failed call.
    const std::string text = fed::key_id_array_json(*r);
    return !text.empty();
  });
  const double bound = best_rate(calls, [&] {
    raw.rows(kSqliteCommunity, kPgCommunity, community);
    raw.rows(kSqliteCommunityRemovals, kPgCommunityRemovals, community);
    // Two lookups per root. With the two community reads before them and the 1,210 grant reads
    // after, one raw call runs 1,232 statements.
    for (const auto& root : roots) {
      raw.rows(kSqliteKeyRevocations, kPgKeyRevocations, root);
      raw.rows(kSqliteKey, kPgKey, root);
    }
    std::size_t rows = 0;
    for (const auto& key : expanded) rows += raw.rows(kSqliteGrants, kPgGrants, key);
    // Each key except the 10 roots was reached by exactly one grant, so the grant reads must
    // return 3,640 - 10 = 3,630 rows.
    return rows == expected - roots.size();
  });
  std::printf("[%s] moderators_of, 10 roots each over a depth-5 fan-out-3 tree (%zu moderators): %.1f calls/s; "
              "its SELECTs raw %.1f /s; ratio %.2f (goal >= 0.80)\n",
              label, expected, engine, bound, engine / bound);
}

// The sections a run measures: every one, or the one named on the command line ("listing", "add",
// "moderators"), so a profile can be taken of one section alone.
std::string g_only;
// Compares the whole name, so an argument that matches no section measures nothing.
bool wanted(const char* section) { return g_only.empty() || g_only == section; }

void run(const char* label, fed::FederationDirectory& dir, Raw& raw, bool large) {
  if (wanted("listing")) {
    bench_active_listing(label, dir, raw, 10000, true);
    bench_active_listing(label, dir, raw, 1000, false);
    if (large) bench_active_listing(label, dir, raw, 100000, false);
  }
  if (wanted("add")) bench_add_member(label, dir, raw);
  if (wanted("moderators")) bench_moderators(label, dir, raw);
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_groups");
  // The scratch names differ from run to run: a PostgreSQL database keeps the rows of earlier runs.
  std::srand(static_cast<unsigned>(::getpid()));
  // Only the first argument is looked at: it is either --large, which leaves all sections on, or a
  // section name.
  const bool large = argc > 1 && std::strcmp(argv[1], "--large") == 0;
  if (argc > 1 && !large) g_only = argv[1];
  const fs::path scratch = fs::temp_directory_path() / ("quarn-bench-groups-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  {
    // The inner block ends the life of the backend, the directory and the functions that refer to
    // them before the scratch folder is removed at the end.
    auto sqlite = quarn::store::SqliteBackend::open("sqlite://" + (scratch / "bench.db").string());
    if (!sqlite) {
      std::fprintf(stderr, "sqlite open: %s\n", sqlite.error().message.c_str());
      return 1;
    }
    fed::SqliteFederationDirectory d(*sqlite);
    // The functions below capture this handle by reference, so it has to live as long as `raw` is
    // in use.
    auto backend = *sqlite;
    Raw raw;
    raw.batch = [&](const std::vector<std::string>& statements) {
      auto lease = backend->lock();
      if (!lease) return false;
      // Joining the statements into one script makes a single call and a single transaction of
      // them, so the seeding does not commit row by row.
      std::string script = "BEGIN;";
      for (const auto& s : statements) script += s + ";";
      script += "COMMIT;";
      auto r = lease->execute_batch(script);
      if (!r) std::fprintf(stderr, "sqlite batch: %s\n", r.error().message.c_str());
      return r.has_value();
    };
    raw.rows = [&](const char* sql, std::string_view, const std::string& key) -> std::size_t {
      return quarn::bench::sqlite_text_rows(*backend, sql, key);
    };
    raw.guarded_update = [&](const std::string& key, const std::string& members, const std::string& hash,
                             const std::string& read_hash) {
      auto lease = backend->lock();
      if (!lease) return false;
      auto n = lease->execute(
          "UPDATE federation_families SET members = ?2, dizoziz_row_hash = ?3 WHERE family_key_id = ?1 AND "
          "dizoziz_row_hash = ?4",
          key, members, hash, read_hash);
      // A count of 0 means that the guard did not match the stored hash, which the caller reports
      // as a failed update.
      return n && *n == 1;
    };
    run("sqlite", d, raw, large);
  }
  if (const char* dsn = std::getenv("QUARN_BENCH_PG_DSN")) {
    auto postgres = pg::PostgresBackend::connect(dsn);
    if (!postgres) {
      std::fprintf(stderr, "postgres connect: %s\n", postgres.error().c_str());
    } else {
      fed::PostgresFederationDirectory d(*postgres);
      auto backend = *postgres;
      Raw raw;
      // Has to be set before run(), because the seeding and the member probe choose their SQL
      // dialect by it.
      raw.sqlite = false;
      raw.batch = [&](const std::vector<std::string>& statements) {
        auto client = backend->checkout_with_retry();
        if (!client) return false;
        std::string script = "BEGIN;";
        for (const auto& s : statements) script += s + ";";
        script += "COMMIT;";
        auto r = (*client)->batch_execute(script);
        if (!r) std::fprintf(stderr, "postgres batch: %s\n", r.error().display.c_str());
        return r.has_value();
      };
      raw.rows = [&](const char*, std::string_view sql, const std::string& key) -> std::size_t {
        auto client = backend->checkout_with_retry();
        if (!client) return 0;
        // Tells the containment probe from a plain key by its first character. The generated keys
        // start with a letter, so only the JSON array is bound as jsonb and all else as text.
        const bool json_probe = !key.empty() && key.front() == '[';
        auto rows = (*client)->query(sql, {json_probe ? pg::jsonb(key) : pg::text(key)});
        // A failed query counts as 0 rows, which the callers that compare the count treat as a
        // failed call.
        return rows ? rows->size() : 0;
      };
      raw.guarded_update = [&](const std::string& key, const std::string& members, const std::string& hash,
                               const std::string& read_hash) {
        auto client = backend->checkout_with_retry();
        if (!client) return false;
        auto n = (*client)->execute(
            "UPDATE quarnvorn.federation_families SET members = $2, dizoziz_row_hash = $3 WHERE family_key_id = $1 "
            "AND dizoziz_row_hash = $4",
            {pg::text(key), pg::jsonb(members), pg::text(hash), pg::text(read_hash)});
        return n && *n == 1;
      };
      run("postgres", d, raw, large);
    }
  } else {
    std::printf("[postgres] skipped (set QUARN_BENCH_PG_DSN)\n");
  }
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing, so leftover scratch files do not
  // change the exit status.
  fs::remove_all(scratch, ec);
  return 0;
}
