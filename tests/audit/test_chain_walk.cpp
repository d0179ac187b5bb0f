// The walk of one tenant's chain, the run over every tenant, the listing and the background
// self-check, on both backends, over rows written with the append's INSERT and damaged with SQL.
#include <cctype>
#include <chrono>
#include <thread>

#include "audit/chain.hpp"
#include "backend_fixture.hpp"
#include "chain_support.hpp"
#include "engine/engine.hpp"
#include "engine/tasks.hpp"
#include "util/log.hpp"

namespace quarn::audit {
namespace {

using testing::ChainWriter;
using testing::insert_entries;

// Fixture for tests that run once per backend. A test inserts chains built by writer_, damages
// rows through sql() if it needs to, and reads the result back with walk() or with the audit
// functions directly. sql() goes around the audit code, so nothing recomputes hashes or signatures
// after a change.
class ChainWalkTest : public AuditBackendTest {
 protected:
  std::string table() const { return sqlite() ? "quarnvorn_audit_log" : "quarnvorn.audit_log"; }

  // Runs the same statement on either backend; {} is the table's name.
  void sql(const std::string& statement) {
    // The table name is passed twice because some statements hold a second {} in a subselect,
    // while others use just one.
    const std::string s = fmt::fill(statement, table(), table());
    exec(s, s);
  }

  // Use this for walks that are expected to complete. A broken chain is still a successful result,
  // with `broken` set; an error from verify_chain is recorded as a test failure and a default
  // result is returned, so the caller's checks still run. Tests that expect an error call
  // verify_chain themselves.
  ChainVerification walk(const std::string& tenant, std::int64_t from, std::optional<std::int64_t> to,
                         const WalkOptions& options = {}) {
    auto v = verify_chain(backend_, tenant, from, to, options);
    EXPECT_TRUE(v) << (v ? "" : v.error().display());
    return v ? *v : ChainVerification{};
  }

  ChainWriter writer_;
};

// The parameter doubles as the suffix of the test's name, so a new backend value may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ChainWalkTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// An open end resolves to the tenant's last sequence number, and to 0 for a tenant with no rows. A
// given end is echoed even when it lies past the chain: 2 to 100 over five entries reports 100 and
// walks 2, 3, 4 and 5, which makes four. A start beyond the head walks nothing and is not a break.
TEST_P(ChainWalkTest, IntactChainsAndTheirRanges) {
  insert_entries(backend_, writer_.chain("t", 5));
  struct Case {
    std::string tenant;
    std::int64_t from;
    std::optional<std::int64_t> to;
    std::int64_t want_to;
    std::uint64_t want_walked;
  } cases[] = {
      {"t", 1, std::nullopt, 5, 5}, {"t", 10, std::nullopt, 5, 0}, {"t", 2, 100, 100, 4}, {"t", 3, 3, 3, 1},
      {"t", 2, 4, 4, 3},           {"none", 1, std::nullopt, 0, 0}, {"none", 1, 5, 5, 0},
  };
  for (const Case& c : cases) {
    auto v = walk(c.tenant, c.from, c.to);
    EXPECT_EQ(v.tenant_id, c.tenant);
    EXPECT_EQ(v.from_sequence, c.from);
    EXPECT_EQ(v.to_sequence, c.want_to) << c.tenant << " " << c.from;
    EXPECT_EQ(v.entries_walked, c.want_walked) << c.tenant << " " << c.from;
    EXPECT_FALSE(v.broken);
  }
  // With the end left open, the rendered to_sequence is the resolved 5, and an unbroken walk
  // carries an outcome object with no position or reason.
  EXPECT_EQ(chain_verification_to_json(walk("t", 1, std::nullopt)),
            R"({"tenant_id":"t","from_sequence":1,"to_sequence":5,"entries_walked":5,"outcome":{"outcome":"ok"}})");
}

// The first case is wrong twice, with an empty tenant and a start of 0, and must report the
// tenant. The NUL case gives its length explicitly, since a string built from the bare literal
// would end at the NUL and become plain "t".
TEST_P(ChainWalkTest, ArgumentsAreRefusedInOrder) {
  struct Case {
    std::string tenant;
    std::int64_t from;
    std::optional<std::int64_t> to;
    std::string display;
  } cases[] = {
      {"", 0, std::nullopt, "invalid argument: tenant_id must be non-empty"},
      {"t", 0, std::nullopt, "invalid argument: from_sequence must be >= 1"},
      {"t", -3, 1, "invalid argument: from_sequence must be >= 1"},
      {"t", 5, 4, "invalid argument: to_sequence (4) < from_sequence (5)"},
      {std::string("t\0u", 3), 1, std::nullopt, "invalid argument: tenant_id must not contain U+0000"},
  };
  for (const Case& c : cases) {
    // Called directly because walk() would count the expected error as a test failure.
    auto v = verify_chain(backend_, c.tenant, c.from, c.to);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().token(), "audit_invalid_argument");
    EXPECT_EQ(v.error().display(), c.display);
  }
}

// Each case damages its own tenant's chain of five entries; the walk from 1 reports the first break.
TEST_P(ChainWalkTest, EveryKindOfDamageIsReportedAtItsEntry) {
  // The link is checked before the entry's own hash: "link" and "genesis" change prev_hash, which
  // is also part of the hashed bytes, yet must be reported as link faults. The signature is not
  // hashed, so the two signature cases get past the hash check and fail at the signature.
  struct Case {
    std::string tenant;
    std::string damage;  // {} is the table; the tenant is substituted for TENANT
    ChainBreakReason reason;
    std::int64_t at;
    // Counts the rows read up to and including the one that breaks. For "gap" these are 1, 2 and
    // 4, so 3; for "lost-head" row 3 is the first one read, so 1.
    std::uint64_t walked;
    std::string detail;  // prefix
  } cases[] = {
      {"subject", "UPDATE {} SET subject_id = 'tampered' WHERE tenant_id = 'TENANT' AND sequence_number = 3",
       ChainBreakReason::EntryHashMismatch, 3, 3, "entry_hash at seq 3 does not match canonical-bytes derivation"},
      {"short-hash",
       "UPDATE {} SET entry_hash = (SELECT substr(entry_hash, 1, 31) FROM {} WHERE tenant_id = 'TENANT' AND "
       "sequence_number = 2) WHERE tenant_id = 'TENANT' AND sequence_number = 2",
       ChainBreakReason::EntryHashMismatch, 2, 2, "entry_hash at seq 2 does not match canonical-bytes derivation"},
      {"link",
       "UPDATE {} SET prev_hash = (SELECT entry_hash FROM {} WHERE tenant_id = 'TENANT' AND sequence_number = 1) "
       "WHERE tenant_id = 'TENANT' AND sequence_number = 3",
       ChainBreakReason::PrevHashMismatch, 3, 3, "prev_hash at seq 3 did not match prior entry's entry_hash"},
      {"genesis",
       "UPDATE {} SET prev_hash = (SELECT entry_hash FROM {} WHERE tenant_id = 'TENANT' AND sequence_number = 5) "
       "WHERE tenant_id = 'TENANT' AND sequence_number = 1",
       ChainBreakReason::GenesisPrevHashNotZero, 1, 1, "genesis entry must have prev_hash = all zeros"},
      {"gap", "DELETE FROM {} WHERE tenant_id = 'TENANT' AND sequence_number = 3", ChainBreakReason::SequenceGap, 4,
       3, "expected 3 got 4"},
      {"lost-head", "DELETE FROM {} WHERE tenant_id = 'TENANT' AND sequence_number <= 2",
       ChainBreakReason::SequenceGap, 3, 1, "expected 1 got 3"},
      {"swapped-signature",
       "UPDATE {} SET signature = (SELECT signature FROM {} WHERE tenant_id = 'TENANT' AND sequence_number = 1) "
       "WHERE tenant_id = 'TENANT' AND sequence_number = 2",
       ChainBreakReason::SignatureFailure, 2, 2, "signature failed at seq 2: signature: "},
      {"no-signature", "UPDATE {} SET signature = '' WHERE tenant_id = 'TENANT' AND sequence_number = 4",
       ChainBreakReason::SignatureFailure, 4, 4, "signature failed at seq 4: signature: signature missing"},
  };
  // All chains are in place before the first damage, so each walk also has to keep to its own
  // tenant among the others' rows, damaged or not.
  for (const Case& c : cases) insert_entries(backend_, writer_.chain(c.tenant, 5));
  for (const Case& c : cases) {
    std::string damage = c.damage;
    // Each search starts again from the front, so the loop ends only because no tenant name
    // contains the placeholder itself.
    for (auto pos = damage.find("TENANT"); pos != std::string::npos; pos = damage.find("TENANT"))
      damage.replace(pos, 6, c.tenant);
    sql(damage);
    auto v = walk(c.tenant, 1, std::nullopt);
    // Must be an ASSERT, because the checks after it dereference `broken`.
    ASSERT_TRUE(v.broken) << c.tenant;
    EXPECT_EQ(v.broken->reason, c.reason) << c.tenant;
    EXPECT_EQ(v.broken->at_sequence, c.at) << c.tenant;
    EXPECT_EQ(v.entries_walked, c.walked) << c.tenant;
    EXPECT_TRUE(v.broken->detail.starts_with(c.detail)) << c.tenant << ": " << v.broken->detail;
  }
  // A walk that starts past the damage sees an intact range; one whose first row is missing does not.
  EXPECT_FALSE(walk("link", 4, std::nullopt).broken);
  // Row 4 is the first one this walk reads, so it counts one entry where the walk from 1 counts
  // three.
  auto from_gap = walk("gap", 3, std::nullopt);
  ASSERT_TRUE(from_gap.broken);
  EXPECT_EQ(from_gap.broken->detail, "expected 3 got 4");
  EXPECT_EQ(from_gap.entries_walked, 1u);

  // to_sequence stays at 5, the end of the requested range, although the walk ended at entry 4.
  const std::string json = chain_verification_to_json(walk("gap", 1, std::nullopt));
  EXPECT_EQ(json, R"({"tenant_id":"gap","from_sequence":1,"to_sequence":5,"entries_walked":3,)"
                  R"("outcome":{"outcome":"break","at_sequence":4,"reason":"sequence_gap","detail":"expected 3 got 4"}})");
}

TEST_P(ChainWalkTest, WalksInBatchesAndStopsWhenAsked) {
  insert_entries(backend_, writer_.chain("long", 25));
  // The sizes cover the batch edges for 25 rows: single rows, a size that leaves a remainder (4),
  // one that divides evenly (5), one that leaves a single last row (24), the exact length, and one
  // far above it. The previous hash and expected number must carry over from batch to batch, or
  // intact chains would show breaks here.
  for (std::int64_t rows : {1, 4, 5, 24, 25, 1000}) {
    auto v = walk("long", 1, std::nullopt, WalkOptions{rows, {}});
    EXPECT_EQ(v.entries_walked, 25u) << rows;
    EXPECT_FALSE(v.broken) << rows;
  }
  // In batches of four, entry 13 comes right after the full batches 1-4, 5-8 and 9-12, so the
  // break falls on the first row of a batch and the count must still include the earlier ones.
  sql("UPDATE {} SET subject_id = 'x' WHERE tenant_id = 'long' AND sequence_number = 13");
  auto broken = walk("long", 1, std::nullopt, WalkOptions{4, {}});
  ASSERT_TRUE(broken.broken);
  EXPECT_EQ(broken.broken->at_sequence, 13);
  EXPECT_EQ(broken.entries_walked, 13u);

  int asked = 0;
  // The callback answers false, false, then true on its third call (3 > 2). The final count of 3
  // shows that it is not asked again after that. A stopped walk of one chain is an error and gives
  // no partial result.
  auto stopped = verify_chain(backend_, "long", 1, std::nullopt, WalkOptions{4, [&] { return ++asked > 2; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "internal: chain walk stopped");
  EXPECT_EQ(asked, 3);
}

TEST_P(ChainWalkTest, AllChainsInBytewiseTenantOrder) {
  // A log without rows is a success with zero counts, not an error.
  auto empty = verify_all_chains(backend_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(all_chains_summary_to_json(*empty),
            R"({"all_ok":true,"breaks":[],"tenants_checked":0,"total_entries_walked":0})");

  // "b" goes in before "a", so that the order of insertion differs from the order of the tenants.
  insert_entries(backend_, writer_.chain("b", 3));
  insert_entries(backend_, writer_.chain("a", 5));
  auto intact = verify_all_chains(backend_);
  ASSERT_TRUE(intact) << intact.error();
  EXPECT_EQ(all_chains_summary_to_json(*intact),
            R"({"all_ok":true,"breaks":[],"tenants_checked":2,"total_entries_walked":8})");

  // "a-" and "B" are names on which a language-aware collation may disagree with byte order: "B"
  // is 0x42 and sorts before "a", 0x61, while "a-" follows "a" because it is longer.
  insert_entries(backend_, writer_.chain("a-", 6));
  insert_entries(backend_, writer_.chain("B", 4));
  sql("UPDATE {} SET prev_hash = (SELECT entry_hash FROM {} WHERE tenant_id = 'a-' AND sequence_number = 1) "
      "WHERE tenant_id = 'a-' AND sequence_number = 4");
  sql("DELETE FROM {} WHERE tenant_id = 'B' AND sequence_number = 1");
  auto broken = verify_all_chains(backend_);
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_FALSE(broken->all_ok);
  EXPECT_EQ(broken->tenants_checked, 4u);
  // The terms follow the tenant order: "B" stops at its first row, "a" is whole, "a-" stops at its
  // fourth, and "b" is whole, 13 in all. A break ends the walk of its own tenant, and the run goes
  // on to the next.
  EXPECT_EQ(broken->total_entries_walked, 1u + 5u + 4u + 3u);
  ASSERT_EQ(broken->breaks.size(), 2u);
  // "B" < "a" < "a-" < "b" bytewise.
  EXPECT_EQ(broken->breaks[0].tenant_id, "B");
  EXPECT_EQ(broken->breaks[0].at_sequence, 2);
  // The summary puts the reason's name in front of the detail, in a different spelling from the
  // single walk's JSON, which writes sequence_gap.
  EXPECT_EQ(broken->breaks[0].reason, "SequenceGap: expected 1 got 2");
  EXPECT_EQ(broken->breaks[1].tenant_id, "a-");
  EXPECT_EQ(broken->breaks[1].at_sequence, 4);
  EXPECT_EQ(broken->breaks[1].reason, "PrevHashMismatch: prev_hash at seq 4 did not match prior entry's entry_hash");
  EXPECT_EQ(all_chains_summary_to_json(*broken),
            R"({"all_ok":false,"breaks":[{"at_sequence":2,"reason":"SequenceGap: expected 1 got 2","tenant_id":"B"},)"
            R"({"at_sequence":4,"reason":"PrevHashMismatch: prev_hash at seq 4 did not match prior entry's )"
            R"(entry_hash","tenant_id":"a-"}],"tenants_checked":4,"total_entries_walked":13})");

  int asked = 0;
  // Unlike verify_chain, the run over every tenant returns a value when it is stopped, with its
  // `stopped` flag set, so callers must look at the flag and not just at success.
  auto stopped = verify_all_chains(backend_, WalkOptions{kChainWalkBatch, [&] { return ++asked > 3; }});
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
}

// A row that cannot be decoded is an error for a single walk, but here it becomes a break of that
// tenant and the run continues. On PostgreSQL the NOT NULL constraint has to be dropped first, or
// the NULL could not be stored.
TEST_P(ChainWalkTest, AnUndecodableRowBreaksOnlyItsTenant) {
  insert_entries(backend_, writer_.chain("bad", 2));
  insert_entries(backend_, writer_.chain("good", 2));
  // SQLite: a time that does not read; PostgreSQL: a NULL where the entry needs a text.
  exec("UPDATE quarnvorn_audit_log SET recorded_at = 'yesterday' WHERE tenant_id = 'bad' AND sequence_number = 2",
       "ALTER TABLE quarnvorn.audit_log ALTER COLUMN signature DROP NOT NULL; UPDATE quarnvorn.audit_log SET "
       "signature = NULL WHERE tenant_id = 'bad' AND sequence_number = 2");
  auto s = verify_all_chains(backend_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tenants_checked, 2u);
  // Only the two entries of "good" count. The failed walk of "bad" adds nothing, although its
  // first row is still readable.
  EXPECT_EQ(s->total_entries_walked, 2u);
  ASSERT_EQ(s->breaks.size(), 1u);
  // Zero marks a break with no known entry, as sequence numbers start at 1.
  EXPECT_EQ(s->breaks[0].at_sequence, 0);
  EXPECT_EQ(s->breaks[0].tenant_id, "bad");
  const std::string want = sqlite() ? "verify_chain error: backend: datetime parse: "
                                    : "verify_chain error: backend: decode signature: ";
  EXPECT_TRUE(s->breaks[0].reason.starts_with(want)) << s->breaks[0].reason;
}

// ---- listing --------------------------------------------------------------------------------------

TEST_P(ChainWalkTest, ListsNewestFirstAndPagesEveryEntryOnce) {
  auto entries = writer_.chain("t", 6);
  // Entries 5 and 6 share a recorded_at: the tie goes to the greater entry id.
  entries[5] = writer_.make("t", 6, entries[4].entry_hash.bytes, 5);
  insert_entries(backend_, entries);
  // Rows of a second tenant, which must not turn up on the pages of "t".
  insert_entries(backend_, writer_.chain("other", 3));
  AuditFilter f;
  f.tenant_id = "t";
  std::vector<std::string> seen;
  std::optional<AuditCursor> cursor;
  // Six entries at four a page take two rounds, the second ending the loop for lack of a cursor.
  // The bound of ten keeps a cursor that never runs out from hanging the test.
  for (int page = 0; page < 10; ++page) {
    auto text = list_entries(backend_, f, cursor, 4);
    ASSERT_TRUE(text) << text.error().display();
    auto value = json::parse(*text);
    ASSERT_TRUE(value);
    for (const auto& item : *value->get("items")->if_array()) seen.emplace_back(*item.get("entry_id")->as_string());
    if (!value->get("next_cursor")) break;
    // The cursor makes the round trip through its JSON text, so the writing and reading of cursors
    // are tested along with the paging.
    auto c = audit_cursor_from_json(json::to_text(*value->get("next_cursor")));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->version, "v1");
    cursor = *c;
  }
  const std::string& id5 = entries[4].entry_id;
  const std::string& id6 = entries[5].entry_id;
  // The test does not fix which of the two ids is greater, so max and min work out the tie in
  // descending order.
  std::vector<std::string> want = {std::max(id5, id6), std::min(id5, id6), entries[3].entry_id, entries[2].entry_id,
                                   entries[1].entry_id, entries[0].entry_id};
  EXPECT_EQ(seen, want);

  // A page that is exactly full carries a cursor; the next one is empty and has none.
  auto full = list_entries(backend_, f, std::nullopt, 6);
  ASSERT_TRUE(full);
  auto fv = json::parse(*full);
  ASSERT_TRUE(fv->get("next_cursor"));
  auto next = audit_cursor_from_json(json::to_text(*fv->get("next_cursor")));
  auto last = list_entries(backend_, f, *next, 6);
  ASSERT_TRUE(last);
  // At the end of the list the next_cursor key is left out altogether, not written as null.
  EXPECT_EQ(*last, R"({"items":[]})");
  // An upper-case cursor id names the same position.
  AuditCursor upper = *next;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits and hyphens pass through unchanged.
  for (char& ch : upper.last_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto again = list_entries(backend_, f, upper, 6);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, R"({"items":[]})");
}

TEST_P(ChainWalkTest, ListFiltersAndTimeWindow) {
  auto entries = writer_.chain("t", 4);
  insert_entries(backend_, entries);
  // Returns the sequence numbers in listed order, on one page, as the limit of 100 exceeds the
  // four rows. On an error it returns an empty list, which would match some of the expectations
  // below; the EXPECT_TRUE is what makes the test fail then.
  auto ids = [&](const AuditFilter& f) {
    std::vector<std::int64_t> seqs;
    auto text = list_entries(backend_, f, std::nullopt, 100);
    EXPECT_TRUE(text) << (text ? "" : text.error().display());
    if (!text) return seqs;
    auto value = json::parse(*text);
    for (const auto& item : *value->get("items")->if_array()) seqs.push_back(*item.get("sequence_number")->as_i64());
    return seqs;
  };
  AuditFilter f;
  f.tenant_id = "t";
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{4, 3, 2, 1}));
  f.subject_id = "subject-2";
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{2}));
  // An empty subject is still a filter and matches no row. Only an unset field lifts the
  // condition.
  f.subject_id = "";
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{}));
  f.subject_id.reset();
  // Both bounds are inclusive: entries[1] and entries[2] are sequence numbers 2 and 3, and both
  // are listed.
  f.recorded_after = entries[1].recorded_at;
  f.recorded_before = entries[2].recorded_at;
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{3, 2}));
  // The window now starts at entry 4's time and still ends at entry 3's. Such a reversed window
  // gives an empty list, not an error.
  f.recorded_after = entries[3].recorded_at;
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{}));
  f = AuditFilter{};
  // Tenant names are matched with their case, so "T" does not find the rows of "t".
  f.tenant_id = "T";
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{}));
  EXPECT_EQ(*list_entries(backend_, f, std::nullopt, 1), R"({"items":[]})");
}

TEST_P(ChainWalkTest, ListRefusesBadArgumentsBeforeReading) {
  AuditFilter f;
  f.tenant_id = "t";
  AuditFilter empty;
  AuditFilter nul;
  // The explicit length of 2 keeps the NUL in the string; the bare literal would end before it.
  nul.tenant_id = std::string("t\0", 2);
  AuditFilter nul_actor = f;
  nul_actor.actor_id = std::string("a\0", 2);
  // The version is compared exactly, so a capital V is refused. The id "x" is no valid UUID
  // either, but the version is what gets reported.
  AuditCursor v2{"V1", {}, "x"};
  AuditCursor not_uuid{"v1", {}, "not-a-uuid"};
  // The first case lacks a tenant and also has a limit of 0, and the tenant must win. The length
  // in the last message is that of "not-a-uuid", ten characters.
  struct Case {
    const AuditFilter* filter;
    std::optional<AuditCursor> cursor;
    std::int64_t limit;
    std::string display;
  } cases[] = {
      {&empty, std::nullopt, 0, "invalid argument: tenant_id is required (AV-51 \xE2\x80\x94 no cross-tenant reads)"},
      {&f, std::nullopt, 0, "invalid argument: limit must be in [1, 10000], got 0"},
      {&f, std::nullopt, -1, "invalid argument: limit must be in [1, 10000], got -1"},
      {&f, std::nullopt, 10001, "invalid argument: limit must be in [1, 10000], got 10001"},
      {&nul, std::nullopt, 1, "invalid argument: tenant_id must not contain U+0000"},
      {&nul_actor, std::nullopt, 1, "invalid argument: actor_id must not contain U+0000"},
      {&f, v2, 1, "invalid argument: AuditCursor version V1 unsupported (expected v1)"},
      {&f, not_uuid, 1, "invalid argument: entry_id parse: invalid length: found 10"},
  };
  for (const Case& c : cases) {
    auto r = list_entries(backend_, *c.filter, c.cursor, c.limit);
    ASSERT_FALSE(r) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // The upper limit itself is allowed, and 10001 above is the first value refused.
  EXPECT_TRUE(list_entries(backend_, f, std::nullopt, 10000));
  // A cursor with an empty last_id is accepted, although parse_uuid refuses an empty text.
  EXPECT_TRUE(list_entries(backend_, f, AuditCursor{"v1", {}, ""}, 1));
}

// ---- the background self-check --------------------------------------------------------------------

class BootSelfCheckTest : public ChainWalkTest {
 protected:
  // Builds an engine over the fixture's backend with a task runner of its own, so the check reads
  // the rows the test has written. Each call gives separate shared state, which lets one test run
  // the check twice.
  engine::Engine make_engine() {
    auto shared = std::make_shared<engine::EngineShared>();
    shared->backend = backend_;
    shared->runtime = std::make_shared<engine::TaskRunner>();
    return engine::Engine(shared, 0, "k");
  }

  // The self-check's events on the binding's target, once `count` of them arrived (or after a
  // bound generous enough for a loaded machine).
  static std::vector<log::Event> await_events(log::ScopedCapture& capture, std::size_t count) {
    std::vector<log::Event> mine;
    // 24000 rounds of 5 ms give up after about two minutes. The events found so far are then
    // returned, and the caller's check of the size fails.
    for (int i = 0; i < 24000; ++i) {
      // Each round filters the whole capture again, so without the clear the earlier events would
      // be counted twice.
      mine.clear();
      for (auto& e : capture.events())
        if (e.target == log::kBinding && e.message.starts_with("quarn-persist:")) mine.push_back(e);
      if (mine.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return mine;
  }
};

// A derived fixture needs its own instantiation. The tests registered for ChainWalkTest are not
// repeated under this one.
INSTANTIATE_TEST_SUITE_P(Backends, BootSelfCheckTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(BootSelfCheckTest, LogsAPassOrEachBreak) {
  insert_entries(backend_, writer_.chain("a", 3));
  insert_entries(backend_, writer_.chain("b", 2));
  {
    // The capture has to exist before the check starts, or events logged early by the background
    // task would be missed.
    log::ScopedCapture capture;
    auto e = make_engine();
    ASSERT_TRUE(start_boot_audit_self_check(e));
    auto events = await_events(capture, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].message, "quarn-persist: boot audit self-check passed");
    EXPECT_EQ(*events[0].field("tenants"), "2");
    EXPECT_EQ(*events[0].field("entries_walked"), "5");
    // Drops the engine's reference to the task runner while the capture is still in scope.
    e.shared()->runtime.reset();
  }
  sql("DELETE FROM {} WHERE tenant_id = 'b' AND sequence_number = 1");
  {
    log::ScopedCapture capture;
    auto e = make_engine();
    ASSERT_TRUE(start_boot_audit_self_check(e));
    // A run with breaks logs a summary first and then one event for each break, so a single
    // damaged tenant gives two.
    auto events = await_events(capture, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "quarn-persist: boot audit self-check found chain breaks");
    EXPECT_EQ(*events[0].field("breaks"), "1");
    EXPECT_EQ(events[1].message, "quarn-persist: audit chain break");
    EXPECT_EQ(*events[1].field("tenant_id"), "b");
    EXPECT_EQ(*events[1].field("at_sequence"), "2");
    EXPECT_EQ(*events[1].field("reason"), "SequenceGap: expected 1 got 2");
    e.shared()->runtime.reset();
  }
}

TEST_P(BootSelfCheckTest, AClosedEngineStopsTheCheckWithoutAnOutcome) {
  insert_entries(backend_, writer_.chain("a", 3));
  log::ScopedCapture capture;
  auto e = make_engine();
  // Closing before the start leaves no race between the check and the close. The start still
  // reports success, and the running check finds out by itself that it has to stop.
  e.mark_closed();
  ASSERT_TRUE(start_boot_audit_self_check(e));
  bool stopped = false;
  for (int i = 0; i < 24000 && !stopped; ++i) {
    for (auto& ev : capture.events()) stopped = stopped || ev.message.find("self-check stopped") != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(stopped);
  // The chain is intact, so a check that ran on to its end would have logged a pass.
  for (auto& ev : capture.events()) EXPECT_EQ(ev.message.find("self-check passed"), std::string::npos);
}

}  // namespace
}  // namespace quarn::audit
