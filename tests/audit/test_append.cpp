// The audit append on both backends where C++ sees more than Python: the bridge entry's INFO event,
// a chain whose tail holds the largest sequence number, the Merkle hook's head against the store,
// racing appends of one tenant, and how SQLite constraint failures are classed.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "audit/append.hpp"
#include "audit/chain.hpp"
#include "audit/errors.hpp"
#include "audit/reads.hpp"
#include "audit/rows.hpp"
#include "json/writer.hpp"
#include "backend_fixture.hpp"
#include "tenant_log.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/transparency.hpp"
#include "signing/local_signer.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::audit {
namespace {

using Kind = AuditError::Kind;

struct Actor {
  crypto::Bytes seed = crypto::Bytes(32, 7);
  // Derived from the same 32 bytes as seed, which are written out again here, so the two
  // initializers must change together. With a fixed seed every Actor is the same signer, and equal
  // arguments give equal entries.
  std::string id = crypto::base64_encode(*crypto::ed25519_public_from_seed(crypto::Bytes(32, 7)));
};

// Pads the number to the twelve digits of a UUID's last group: 101 ends in 000000000101. The
// number may have at most twelve digits, because the padding length is an unsigned subtraction.
std::string entry_uuid(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// The id sets the entry id, the subject and the recorded time. Two entries offered for the same
// sequence number on the same tail therefore still differ in their hashes if their ids differ.
AuditEntry signed_entry(const Actor& a, const std::string& tenant, std::int64_t seq, std::vector<std::uint8_t> prev,
                        std::uint64_t id) {
  AuditEntry e;
  e.entry_id = entry_uuid(id);
  e.sequence_number = seq;
  e.tenant_id = tenant;
  e.actor_id = a.id;
  e.action_type = "system_event";
  e.subject_kind = "trace";
  e.subject_id = "trace-" + std::to_string(id);
  e.payload = *json::parse(R"({"n":1.50})");
  e.prev_hash.bytes = std::move(prev);
  e.recorded_at = json::Timestamp{1765000000 + static_cast<std::int64_t>(id), 250000000};
  // The hash is computed once the other fields are in place, and the signature is made last.
  e.entry_hash.bytes = *compute_entry_hash(e);
  auto bytes = *audit_entry_canonical_bytes(e);
  e.signature = crypto::base64_encode(*crypto::ed25519_sign(a.seed, crypto::as_bytes(bytes)));
  return e;
}

// The prev_hash of a chain's first entry, which has nothing before it.
std::vector<std::uint8_t> zeros() { return std::vector<std::uint8_t>(32, 0); }

class AuditAppendTest : public AuditBackendTest {
 protected:
  // Without a signer the Merkle hook does not run: the entry's row is written, but no leaf and no
  // signed head. A new store is made per call, so state carries over from one append to the next
  // only through the backend.
  AuditStore store(std::shared_ptr<const signing::LocalSigner> signer = nullptr) { return {backend_, signer}; }

  // Counts in the table itself, past the audit code, so a row left behind by a failed append would
  // be seen.
  std::int64_t rows(const std::string& tenant) {
    if (sqlite()) {
      auto lease = backend_.sqlite->lock();
      return *lease->query_one(
          "SELECT COUNT(*) FROM quarnvorn_audit_log WHERE tenant_id = ?1", [](store::SqliteRow& r) { return r.i64(0); },
          tenant);
    }
    auto c = backend_.postgres->checkout_with_retry();
    auto row = (*c)->query_one("SELECT COUNT(*) AS n FROM quarnvorn.audit_log WHERE tenant_id = $1",
                               {store::pg::text(tenant)});
    return *row->i64("n");
  }

  Actor actor_;
};

TEST_P(AuditAppendTest, BridgeEntryIsLoggedOnceWithItsPrevHash) {
  log::ScopedCapture capture(log::Level::Info);
  ASSERT_TRUE(record_entry(store(), signed_entry(actor_, "plain", 1, zeros(), 1)));
  // The last byte differs from the rest so that the logged hex text shows both the order of the
  // bytes and that all 32 are there.
  std::vector<std::uint8_t> bridge(32, 0xab);
  bridge[31] = 0x01;
  ASSERT_TRUE(record_entry(store(), signed_entry(actor_, "bridged", 1, bridge, 2)));
  const std::string target = sqlite() ? "quarn_dizoziz::audit::sqlite" : "quarn_dizoziz::audit::postgres";
  std::vector<log::Event> bridges;
  for (const auto& ev : capture.events())
    if (ev.message.starts_with("audit chain bridge entry")) bridges.push_back(ev);
  // Both appended entries have sequence number 1, but the first has a zero prev_hash and must not
  // be logged as a bridge.
  ASSERT_EQ(bridges.size(), 1u);
  EXPECT_EQ(bridges[0].level, log::Level::Info);
  EXPECT_EQ(bridges[0].target, target);
  EXPECT_EQ(bridges[0].message, "audit chain bridge entry \u2014 non-zero prev_hash on sequence_number=1");
  EXPECT_EQ(*bridges[0].field("tenant_id"), "bridged");
  std::string hex;
  for (int i = 0; i < 31; ++i) hex += "ab";
  EXPECT_EQ(*bridges[0].field("prev_hash_hex"), hex + "01");
  EXPECT_EQ(rows("bridged"), 1);
}

TEST_P(AuditAppendTest, ChainAtTheLargestSequenceNumberRefusesTheNextEntry) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string cols =
      "(entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, prev_hash, "
      "entry_hash, recorded_at, signature, signing_key_id, signature_verified, dizoziz_row_hash)";
  // The tail is written with plain SQL, since no test could append its way up to this number. Its
  // entry_hash is 32 zero bytes, so the entries offered below do link to it by hash.
  exec("INSERT INTO quarnvorn_audit_log " + cols + " VALUES ('" + entry_uuid(1) + "', " + std::to_string(kMax) +
           ", 'full', 'a', 'system_event', 'k', 's', '{}', zeroblob(32), zeroblob(32), "
           "'2025-01-01T00:00:00.000000Z', 'sig', 'a', 1, 'sig')",
       "INSERT INTO quarnvorn.audit_log " + cols + " VALUES ('" + entry_uuid(1) + "', " + std::to_string(kMax) +
           ", 'full', 'a', 'system_event', 'k', 's', '{}', decode(repeat('00', 32), 'hex'), "
           "decode(repeat('00', 32), 'hex'), '2025-01-01T00:00:00Z', 'sig', 'a', TRUE, 'sig')");
  // One past the tail does not fit in a signed 64-bit integer, so the append has to notice the
  // full chain before it works out the next number. Offering the same number again or starting
  // over at 1 gets the same answer.
  for (std::int64_t seq : {kMax, std::int64_t{1}}) {
    auto r = record_entry(store(), signed_entry(actor_, "full", seq, zeros(), 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), Kind::ChainIntegrity);
    EXPECT_EQ(r.error().display(),
              "chain integrity: chain of tenant full is full: its tail holds the largest sequence_number "
              "9223372036854775807");
  }
  EXPECT_EQ(rows("full"), 1);
}

TEST_P(AuditAppendTest, HookSignsAHeadOverTheLeafItAppended) {
  auto signer = local_signer(true);
  ASSERT_TRUE(signer);
  std::vector<std::uint8_t> prev = zeros();
  for (std::int64_t seq = 1; seq <= 3; ++seq) {
    auto e = signed_entry(actor_, "t", seq, prev, static_cast<std::uint64_t>(seq));
    prev = e.entry_hash.bytes;
    auto r = record_entry(store(signer), e);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->sth);
    const auto& head = *r->sth;
    EXPECT_EQ(head.log_id, "tenant:t");
    EXPECT_EQ(head.tree_size, static_cast<std::uint64_t>(seq));
    EXPECT_TRUE(head.witness_signatures.empty());
    // Whole microseconds are the finest time a Postgres timestamptz holds. A finer timestamp would
    // come back changed, and the stored head would not equal the returned one below.
    EXPECT_EQ(head.timestamp.nanos % 1000, 0u);
    auto log = std::make_unique<merkle::TenantLog>(backend_, "t");
    // The log's root is asked for separately, so the signed root is compared with the stored
    // leaves and not just with itself.
    EXPECT_EQ(head.root_hash, *log->root_at(head.tree_size));
    auto leaf = log->get_leaf(static_cast<std::uint64_t>(seq - 1));
    // Leaf indexes start at 0 and sequence numbers at 1, so entry seq is leaf seq - 1.
    ASSERT_TRUE(leaf && *leaf);
    EXPECT_EQ((*leaf)->chain_event_id, seq);
    EXPECT_EQ((*leaf)->entry, e);
    auto stored = current_sth(backend_, "t");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, head);
  }
}

TEST_P(AuditAppendTest, AFailingHookStepWritesNeitherRowNorLeafNorHead) {
  // Each case makes one step of the hook fail after the entry's row has been written in the chain
  // transaction: the append answers that step's error and leaves nothing behind, so the same entry
  // is accepted again once the fault is gone.
  struct Case {
    std::string name;
    bool with_pqc;
    std::string sqlite_fault, pg_fault, sqlite_cure, pg_cure;
    // The prefix names the hook step that failed, and the inner text is the cause, which must
    // survive the wrapping.
    std::string prefix, inner;
  } cases[] = {
      {"no post-quantum key", false, "", "", "", "", "merkle: sign_hybrid: ",
       "PQC local not configured (set pqc_key_id + pqc_key_path)"},
      {"head refused", true,
       "CREATE TRIGGER refuse BEFORE INSERT ON merkle_sth_log BEGIN SELECT RAISE(ABORT, 'head refused'); END;",
       "CREATE FUNCTION quarnvorn.refuse() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN RAISE EXCEPTION 'head refused'; END$$; "
       "CREATE TRIGGER refuse BEFORE INSERT ON quarnvorn.merkle_sth_log FOR EACH ROW "
       "EXECUTE FUNCTION quarnvorn.refuse();",
       "DROP TRIGGER refuse;", "DROP TRIGGER refuse ON quarnvorn.merkle_sth_log; DROP FUNCTION quarnvorn.refuse();",
       "merkle: store_sth: ", "head refused"},
      {"leaf refused", true,
       "CREATE TRIGGER refuse BEFORE INSERT ON merkle_leaves BEGIN SELECT RAISE(ABORT, 'leaf refused'); END;",
       "CREATE FUNCTION quarnvorn.refuse() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN RAISE EXCEPTION 'leaf refused'; END$$; "
       "CREATE TRIGGER refuse BEFORE INSERT ON quarnvorn.merkle_leaves FOR EACH ROW "
       "EXECUTE FUNCTION quarnvorn.refuse();",
       "DROP TRIGGER refuse;", "DROP TRIGGER refuse ON quarnvorn.merkle_leaves; DROP FUNCTION quarnvorn.refuse();",
       "merkle: append: ", "leaf refused"},
  };
  auto full = local_signer(true);
  ASSERT_TRUE(full);
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own tenant and entry id, so the rows that an earlier case's successful
    // retry leaves behind do not enter its counts.
    const std::string tenant = "t-" + std::to_string(++id);
    auto signer = c.with_pqc ? full : local_signer(false);
    ASSERT_TRUE(signer);
    // On SQLite, RAISE(ABORT) undoes only the failing INSERT and keeps the transaction open, so
    // the entry's row goes away only if the append rolls back. On Postgres the exception spoils
    // the whole transaction.
    if (!c.sqlite_fault.empty()) exec(c.sqlite_fault, c.pg_fault);
    const auto first = signed_entry(actor_, tenant, 1, zeros(), id * 10);
    auto r = record_entry(store(signer), first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), Kind::Merkle);
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
    EXPECT_NE(r.error().display().find(c.inner), std::string::npos) << r.error().display();
    EXPECT_EQ(rows(tenant), 0);
    EXPECT_EQ(*merkle::TenantLog(backend_, tenant).tree_size(), 0u);
    auto none = current_sth(backend_, tenant);
    // Having no head is a normal answer, an empty optional inside a successful result, and not an
    // error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    if (!c.sqlite_cure.empty()) exec(c.sqlite_cure, c.pg_cure);
    // The very same entry is offered again, with the full signer. A row left from the first try
    // would hold its entry id and sequence number and get in its way. For the first case the full
    // signer is itself the cure.
    auto again = record_entry(store(full), first);
    ASSERT_TRUE(again) << again.error().display();
    ASSERT_TRUE(again->sth);
    EXPECT_EQ(again->sth->tree_size, 1u);
    EXPECT_EQ(rows(tenant), 1);
    auto stored = current_sth(backend_, tenant);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *again->sth);
  }
}

TEST_P(AuditAppendTest, EntriesLeftWithoutLeavesAreReportedThenGivenTheirLeavesFirst) {
  // An entry appended without the hook is what a crash between the chain's commit and the log's
  // left behind in older versions: a committed row with no leaf. Each pattern is a chain, one
  // letter per entry ('h' appended with the hook, '-' without), to which one more entry is then
  // appended with the hook.
  struct Case {
    std::string pattern;
    std::int64_t first_gap;  // the walk's break before that last append; 0: none
  } cases[] = {
      {"hh-", 3},
      {"-", 0},  // no log yet when the first entry lost its leaf: nothing to compare it with
      {"h--", 2},
      {"hh-h-", 5},  // the fourth append gave the third entry its leaf
  };
  auto signer = local_signer(true);
  ASSERT_TRUE(signer);
  // Runs on across the cases, so entry ids stay different between the tenants of one database.
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string tenant = "gap-" + c.pattern;
    std::vector<AuditEntry> chain;
    std::vector<std::uint8_t> prev = zeros();
    // Extends the chain by one entry on the last accepted hash. A failed ASSERT leaves only this
    // lambda, before prev and chain are touched, so both describe accepted entries only.
    const auto append = [&](bool hook) {
      auto e = signed_entry(actor_, tenant, static_cast<std::int64_t>(chain.size()) + 1, prev, ++id);
      auto r = record_entry(store(hook ? signer : nullptr), e);
      ASSERT_TRUE(r) << r.error().display();
      prev = e.entry_hash.bytes;
      chain.push_back(e);
    };
    for (char letter : c.pattern) append(letter == 'h');

    // Before the last append: the walk finds the entry without a leaf once the tenant has a log.
    auto before = verify_chain(backend_, tenant, 1, std::nullopt);
    ASSERT_TRUE(before) << before.error().display();
    // In the case "-" the tenant has no log, and the walk passes although the entry has no leaf.
    if (c.first_gap == 0) {
      EXPECT_FALSE(before->broken);
    } else {
      ASSERT_TRUE(before->broken);
      EXPECT_EQ(before->broken->at_sequence, c.first_gap);
      EXPECT_EQ(before->broken->reason, ChainBreakReason::MerkleLeafMissing);
      EXPECT_EQ(before->broken->detail, fmt::fill("no merkle leaf for seq {}", c.first_gap));
    }

    // This one append must first add the leaves that are still owed and then its own. For "h--"
    // the tree goes from 1 leaf to 4: entries 2 and 3 are caught up, then entry 4 is added.
    append(true);
    const std::uint64_t n = chain.size();
    auto head = current_sth(backend_, tenant);
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->tree_size, n);
    // Every entry has its leaf, in chain order, and each leaf's inclusion proof reaches the head.
    auto log = std::make_unique<merkle::TenantLog>(backend_, tenant);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto leaf = log->get_leaf(i);
      ASSERT_TRUE(leaf && *leaf) << i;
      EXPECT_EQ((*leaf)->chain_event_id, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ((*leaf)->entry, chain[i]);
      auto proof = log->inclusion_proof_at(i, n);
      ASSERT_TRUE(proof) << proof.error().display();
      // The expected leaf hash is worked out here from the entry's preimage bytes, without the
      // store. The leaf covers those bytes, not the stored entry_hash.
      EXPECT_EQ(proof->leaf_hash, verify::merkle_leaf_hash(crypto::as_bytes(*audit_entry_hash_preimage(chain[i]))));
      // Proofs are asked for at size n, the size the head signs, so each must end at the head's
      // root, including those of the leaves added late.
      EXPECT_EQ(proof->root, (*head)->root_hash);
    }
    auto after = verify_chain(backend_, tenant, 1, std::nullopt);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_FALSE(after->broken) << after->broken->detail;
    EXPECT_EQ(after->entries_walked, n);
  }
}

TEST_P(AuditAppendTest, AWalkComparesEachLeafWithItsEntry) {
  auto signer = local_signer(true);
  ASSERT_TRUE(signer);
  std::vector<std::uint8_t> prev = zeros();
  for (std::int64_t seq = 1; seq <= 3; ++seq) {
    auto e = signed_entry(actor_, "t", seq, prev, static_cast<std::uint64_t>(seq));
    ASSERT_TRUE(record_entry(store(signer), e));
    prev = e.entry_hash.bytes;
  }
  // Leaf 1 (entry 2) made to hold the hash of another entry's bytes.
  exec("UPDATE merkle_leaves SET leaf_hash = (SELECT leaf_hash FROM merkle_leaves WHERE leaf_index = 0) "
       "WHERE leaf_index = 1;",
       "UPDATE quarnvorn.merkle_leaves SET leaf_hash = (SELECT leaf_hash FROM quarnvorn.merkle_leaves "
       "WHERE leaf_index = 0) WHERE leaf_index = 1;");
  // With no upper end given the walk is meant to reach the tail, which is why the JSON below has
  // to_sequence 3.
  auto v = verify_chain(backend_, "t", 1, std::nullopt);
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_TRUE(v->broken);
  EXPECT_EQ(v->broken->at_sequence, 2);
  EXPECT_EQ(v->broken->reason, ChainBreakReason::MerkleLeafMismatch);
  // The walk stops at the first break and counts the entry it broke on: entries_walked is 2,
  // although the range goes to 3.
  EXPECT_EQ(chain_verification_to_json(*v),
            R"({"tenant_id":"t","from_sequence":1,"to_sequence":3,"entries_walked":2,"outcome":{"outcome":"break",)"
            R"("at_sequence":2,"reason":"merkle_leaf_mismatch",)"
            R"("detail":"merkle leaf of seq 2 does not match the entry's canonical bytes"}})");
  auto all = verify_all_chains(backend_);
  // A broken chain is a finding and not a failure of the call: the result is good, and the break
  // is told through all_ok and the list.
  ASSERT_TRUE(all) << all.error();
  EXPECT_FALSE(all->all_ok);
  ASSERT_EQ(all->breaks.size(), 1u);
  EXPECT_EQ(all->breaks[0].reason,
            "MerkleLeafMismatch: merkle leaf of seq 2 does not match the entry's canonical bytes");
}

TEST_P(AuditAppendTest, RacingAppendsLetExactlyOneWinPerSequence) {
  // Each round every thread offers its own entry for the same sequence number on the same tail.
  constexpr int kThreads = 4;
  // Rounds are numbered from 1 like the sequence numbers, so the arrays below have one more slot
  // and leave slot 0 unused.
  constexpr int kRounds = 8;
  std::vector<std::uint8_t> tail = zeros();
  std::vector<AuditEntry> candidates(kThreads);
  std::vector<std::atomic<int>> wins(kRounds + 1);
  std::vector<int> winner(kRounds + 1, -1);
  // Unexpected errors are counted in the threads and checked after the join.
  std::atomic<int> bad_losses{0};
  int round = 1;
  // Gives each thread an entry of its own on the current tail. The ids are round * 100 + t, so
  // thread 3 offers 203 in round 2, and no two candidates share an id as long as there are fewer
  // than 100 threads.
  auto prepare = [&] {
    for (int t = 0; t < kThreads; ++t)
      candidates[t] = signed_entry(actor_, "race", round, tail, static_cast<std::uint64_t>(round * 100 + t));
  };
  prepare();
  // Runs once per round after every thread has tried: the winner's hash becomes the next tail.
  std::barrier round_end(kThreads, [&]() noexcept {
    // All threads wait at the barrier while this runs, so it can change tail, round and candidates
    // without a lock. If nobody won, the tail stays as it is.
    if (winner[round] >= 0) tail = candidates[winner[round]].entry_hash.bytes;
    // After the last round the counter moves to 9 and no new candidates are made.
    if (++round <= kRounds) prepare();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 1; r <= kRounds; ++r) {
        auto done = record_entry(store(), candidates[t]);
        // There are two proper ways to lose. A ChainIntegrity error means the offered entry did
        // not fit the chain, a Conflict that a unique key was already taken; any other kind is
        // counted as a fault.
        if (done) {
          wins[r]++;
          winner[r] = t;
        } else if (done.error().variant() != Kind::ChainIntegrity && done.error().variant() != Kind::Conflict) {
          ++bad_losses;
        }
        // Losers must arrive too: a thread that skipped the barrier would leave the others waiting
        // for ever.
        round_end.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad_losses.load(), 0);
  for (int r = 1; r <= kRounds; ++r) EXPECT_EQ(wins[r].load(), 1) << "round " << r;
  EXPECT_EQ(rows("race"), kRounds);
  // No gap and no fork: the next entry on the last winner's hash continues the chain.
  auto next = record_entry(store(), signed_entry(actor_, "race", kRounds + 1, tail, 9999));
  EXPECT_TRUE(next) << next.error().display();
}

TEST_P(AuditAppendTest, StoredRowReadsBackAsTheEntryThatWasHashed) {
  // jsonb would rewrite 1e5 as 100000 and 1.50 keeps its digits only as text.
  AuditEntry e = signed_entry(actor_, "t", 1, zeros(), 1);
  // Replacing the payload makes the hash and signature from signed_entry stale, so both are made
  // again, the hash first.
  e.payload = *json::parse(R"({"big":1e5,"n":1.50,"s":"\u00e9"})");
  e.entry_hash.bytes = *compute_entry_hash(e);
  e.signature = crypto::base64_encode(
      *crypto::ed25519_sign(actor_.seed, crypto::as_bytes(*audit_entry_canonical_bytes(e))));
  ASSERT_TRUE(record_entry(store(), e));
  // Reads the row through the same column lists and row converters that the audit code provides,
  // without a chain walk in between.
  const auto read_back = [&]() -> AuditEntry {
    if (sqlite()) {
      auto lease = backend_.sqlite->lock();
      auto row = lease->query_one(std::string("SELECT ") + kAuditEntryColumns + " FROM quarnvorn_audit_log",
                                  [](store::SqliteRow& r) -> Result<AuditEntry, store::SqliteError> {
                                    auto entry = sqlite_row_to_audit_entry(r);
                                    // The row callback can only fail with a SqliteError, so a
                                    // conversion error is wrapped in one to carry its text out.
                                    if (!entry) return fail(store::SqliteError::make(1, entry.error().display()));
                                    return std::move(*entry);
                                  });
      EXPECT_TRUE(row) << row.error().message;
      return row ? *row : AuditEntry{};
    }
    auto c = backend_.postgres->checkout_with_retry();
    auto row = (*c)->query_one(std::string("SELECT ") + kPgAuditEntryColumns + " FROM quarnvorn.audit_log");
    EXPECT_TRUE(row);
    auto entry = pg_row_to_audit_entry(*row);
    EXPECT_TRUE(entry) << entry.error().display();
    return entry ? *entry : AuditEntry{};
  };
  const AuditEntry stored = read_back();
  EXPECT_EQ(stored, e);
  // Hashing what was read back is the real test: the stored payload must still give the bytes that
  // were hashed before the insert.
  EXPECT_EQ(*compute_entry_hash(stored), e.entry_hash.bytes);
  if (!sqlite()) {
    // A row from before the text column reads its payload from the jsonb.
    exec("", "UPDATE quarnvorn.audit_log SET payload_text = NULL");
    const AuditEntry old = read_back();
    EXPECT_EQ(json::to_text(old.payload), "{\"big\":100000,\"n\":1.50,\"s\":\"\u00e9\"}");
    // With 1e5 turned into 100000 the preimage is different, so the recorded hash can be
    // reproduced only from the text column.
    EXPECT_NE(*compute_entry_hash(old), e.entry_hash.bytes);
  }
}

// Runs every TEST_P above once per backend.
INSTANTIATE_TEST_SUITE_P(Backends, AuditAppendTest, ::testing::Values("sqlite", "postgres"));

TEST(AuditAppendBytes, OnePassFormsEqualTheCanonicalWriterOverTheEntryValue) {
  Actor a;
  std::vector<AuditEntry> entries;
  entries.push_back(signed_entry(a, "t", 1, zeros(), 1));
  // Picks text that a JSON writer must treat with care: a two-byte letter, a character outside the
  // 16-bit range, a tab, a quote and a backslash.
  AuditEntry odd = signed_entry(a, "t\u00e9\U0001F600\t\"\\", 42, std::vector<std::uint8_t>(32, 0xff), 2);
  // Keys out of order at two levels, a number with an exponent, a negative zero, a trailing zero
  // and control characters: places where two writers could easily disagree.
  odd.payload = *json::parse(R"({"z":[1e5,-0,"\u0001\u007f\u00e9"],"a":{"y":null,"x":true},"m":12.50})");
  odd.subject_kind = "k\x7f";
  // The first second of the year 1, with 123 microseconds, so the year needs leading zeros and the
  // seconds count is negative.
  odd.recorded_at = json::Timestamp{-62135596800, 123000};
  entries.push_back(odd);
  // The other extreme: fields left at their defaults, and a payload that is an array instead of an
  // object.
  AuditEntry empty;
  empty.payload = json::Value(json::Array{});
  entries.push_back(empty);
  // The one-pass writer against the generic canonical writer over the entry's JSON value.
  for (const auto& e : entries) {
    const auto forms = entry_byte_forms(e);
    EXPECT_EQ(forms.signing, verify::canonicalize_envelope_for_signing(audit_entry_to_value(e)));
    // An entry's hash cannot cover itself, so the preimage is the entry with its hash and
    // signature emptied.
    AuditEntry cleared = e;
    cleared.entry_hash.bytes.clear();
    cleared.signature.clear();
    EXPECT_EQ(forms.preimage, verify::canonicalize_envelope_for_signing(audit_entry_to_value(cleared)));
    EXPECT_EQ(forms.preimage, *audit_entry_hash_preimage(e));
    EXPECT_EQ(forms.signing, *audit_entry_canonical_bytes(e));
  }
}

TEST(AuditSqliteErrors, ConstraintFailuresAreClassedAsOnPostgres) {
  auto b = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(b);
  auto lease = (*b)->lock();
  ASSERT_TRUE(lease->execute_batch("CREATE TABLE c (id TEXT PRIMARY KEY, n INTEGER CHECK (n >= 1))"));
  ASSERT_TRUE(lease->execute("INSERT INTO c VALUES ('a', 1)"));
  // The id is new, so this row breaks the CHECK and nothing else.
  auto check = lease->execute("INSERT INTO c VALUES ('b', 0)");
  ASSERT_FALSE(check);
  auto mapped = map_sqlite_audit_error(check.error(), "ctx");
  EXPECT_EQ(mapped.variant(), Kind::InvalidArgument);
  EXPECT_EQ(mapped.display(), "invalid argument: ctx CHECK: " + check.error().display());
  // Here n is valid and the id is taken, so only the primary key is broken. A duplicate is classed
  // as a Conflict, while a value out of range is an invalid argument.
  auto unique = lease->execute("INSERT INTO c VALUES ('a', 2)");
  ASSERT_FALSE(unique);
  mapped = map_sqlite_audit_error(unique.error(), "ctx");
  EXPECT_EQ(mapped.variant(), Kind::Conflict);
  EXPECT_EQ(mapped.display(), "conflict: ctx: " + unique.error().display());
  // A missing table is no constraint failure, so it falls through to the general Backend kind.
  auto other = lease->execute("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_EQ(map_sqlite_audit_error(other.error(), "ctx").variant(), Kind::Backend);
}

}  // namespace
}  // namespace quarn::audit
