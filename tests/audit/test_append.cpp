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
#include "audit/append_bodies.hpp"
#include "audit/errors.hpp"
#include "audit/reads.hpp"
#include "audit/rows.hpp"
#include "json/writer.hpp"
#include "backend_fixture.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/canonical.hpp"
#include "signing/local_signer.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::audit {
namespace {

using Kind = AuditError::Kind;

struct Actor {
  crypto::Bytes seed = crypto::Bytes(32, 7);
  std::string id = crypto::base64_encode(*crypto::ed25519_public_from_seed(crypto::Bytes(32, 7)));
};

std::string entry_uuid(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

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
  e.entry_hash.bytes = *compute_entry_hash(e);
  auto bytes = *audit_entry_canonical_bytes(e);
  e.signature = crypto::base64_encode(*crypto::ed25519_sign(a.seed, crypto::as_bytes(bytes)));
  return e;
}

std::vector<std::uint8_t> zeros() { return std::vector<std::uint8_t>(32, 0); }

class AuditAppendTest : public AuditBackendTest {
 protected:
  AuditStore store(std::shared_ptr<const signing::LocalSigner> signer = nullptr) { return {backend_, signer}; }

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
  std::vector<std::uint8_t> bridge(32, 0xab);
  bridge[31] = 0x01;
  ASSERT_TRUE(record_entry(store(), signed_entry(actor_, "bridged", 1, bridge, 2)));
  const std::string target = sqlite() ? "quarn_dizoziz::audit::sqlite" : "quarn_dizoziz::audit::postgres";
  std::vector<log::Event> bridges;
  for (const auto& ev : capture.events())
    if (ev.message.starts_with("audit chain bridge entry")) bridges.push_back(ev);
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
  exec("INSERT INTO quarnvorn_audit_log " + cols + " VALUES ('" + entry_uuid(1) + "', " + std::to_string(kMax) +
           ", 'full', 'a', 'system_event', 'k', 's', '{}', zeroblob(32), zeroblob(32), "
           "'2025-01-01T00:00:00.000000Z', 'sig', 'a', 1, 'sig')",
       "INSERT INTO quarnvorn.audit_log " + cols + " VALUES ('" + entry_uuid(1) + "', " + std::to_string(kMax) +
           ", 'full', 'a', 'system_event', 'k', 's', '{}', decode(repeat('00', 32), 'hex'), "
           "decode(repeat('00', 32), 'hex'), '2025-01-01T00:00:00Z', 'sig', 'a', TRUE, 'sig')");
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
    EXPECT_EQ(head.timestamp.nanos % 1000, 0u);
    auto log = merkle_store_for(backend_, "t");
    EXPECT_EQ(head.root_hash, *log->root_at(head.tree_size));
    auto leaf = log->get_leaf(static_cast<std::uint64_t>(seq - 1));
    ASSERT_TRUE(leaf && *leaf);
    EXPECT_EQ((*leaf)->chain_event_id, seq);
    EXPECT_EQ((*leaf)->entry, e);
    auto stored = current_sth(backend_, "t");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, head);
  }
}

TEST_P(AuditAppendTest, HookWithoutPostQuantumKeyKeepsRowAndLeafButNoHead) {
  auto signer = local_signer(false);
  ASSERT_TRUE(signer);
  auto r = record_entry(store(signer), signed_entry(actor_, "t", 1, zeros(), 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), Kind::Merkle);
  EXPECT_EQ(r.error().display(), "merkle: sign_hybrid: PQC local not configured (set pqc_key_id + pqc_key_path)");
  EXPECT_EQ(rows("t"), 1);
  EXPECT_EQ(*merkle_store_for(backend_, "t")->tree_size(), 1u);
  auto head = current_sth(backend_, "t");
  ASSERT_TRUE(head);
  EXPECT_FALSE(*head);
}

TEST_P(AuditAppendTest, HookWhoseHeadIsRefusedKeepsRowAndLeafButNoHead) {
  // The head insert fails while the leaf's writes succeed: the leaf stays, as the entry's row does.
  exec("CREATE TRIGGER refuse_head BEFORE INSERT ON merkle_sth_log BEGIN SELECT RAISE(ABORT, 'head refused'); END;",
       "CREATE FUNCTION quarnvorn.refuse_head() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN RAISE EXCEPTION 'head refused'; END$$; "
       "CREATE TRIGGER refuse_head BEFORE INSERT ON quarnvorn.merkle_sth_log FOR EACH ROW "
       "EXECUTE FUNCTION quarnvorn.refuse_head();");
  auto signer = local_signer(true);
  ASSERT_TRUE(signer);
  const auto first = signed_entry(actor_, "t", 1, zeros(), 1);
  auto r = record_entry(store(signer), first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), Kind::Merkle);
  EXPECT_TRUE(r.error().display().starts_with("merkle: store_sth: ")) << r.error().display();
  EXPECT_NE(r.error().display().find("head refused"), std::string::npos) << r.error().display();
  EXPECT_EQ(rows("t"), 1);
  EXPECT_EQ(*merkle_store_for(backend_, "t")->tree_size(), 1u);
  auto none = current_sth(backend_, "t");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Heads accepted again: the next append builds on the kept leaf.
  exec("DROP TRIGGER refuse_head;", "DROP TRIGGER refuse_head ON quarnvorn.merkle_sth_log;");
  auto next = record_entry(store(signer), signed_entry(actor_, "t", 2, first.entry_hash.bytes, 2));
  ASSERT_TRUE(next) << next.error().display();
  ASSERT_TRUE(next->sth);
  EXPECT_EQ(next->sth->tree_size, 2u);
  EXPECT_EQ(next->sth->root_hash, *merkle_store_for(backend_, "t")->root_at(2));
  auto stored = current_sth(backend_, "t");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *next->sth);
}

TEST_P(AuditAppendTest, RacingAppendsLetExactlyOneWinPerSequence) {
  // Each round every thread offers its own entry for the same sequence number on the same tail.
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::vector<std::uint8_t> tail = zeros();
  std::vector<AuditEntry> candidates(kThreads);
  std::vector<std::atomic<int>> wins(kRounds + 1);
  std::vector<int> winner(kRounds + 1, -1);
  std::atomic<int> bad_losses{0};
  int round = 1;
  auto prepare = [&] {
    for (int t = 0; t < kThreads; ++t)
      candidates[t] = signed_entry(actor_, "race", round, tail, static_cast<std::uint64_t>(round * 100 + t));
  };
  prepare();
  // Runs once per round after every thread has tried: the winner's hash becomes the next tail.
  std::barrier round_end(kThreads, [&]() noexcept {
    if (winner[round] >= 0) tail = candidates[winner[round]].entry_hash.bytes;
    if (++round <= kRounds) prepare();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 1; r <= kRounds; ++r) {
        auto done = record_entry(store(), candidates[t]);
        if (done) {
          wins[r]++;
          winner[r] = t;
        } else if (done.error().variant() != Kind::ChainIntegrity && done.error().variant() != Kind::Conflict) {
          ++bad_losses;
        }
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
  e.payload = *json::parse(R"({"big":1e5,"n":1.50,"s":"\u00e9"})");
  e.entry_hash.bytes = *compute_entry_hash(e);
  e.signature = crypto::base64_encode(
      *crypto::ed25519_sign(actor_.seed, crypto::as_bytes(*audit_entry_canonical_bytes(e))));
  ASSERT_TRUE(record_entry(store(), e));
  const auto read_back = [&]() -> AuditEntry {
    if (sqlite()) {
      auto lease = backend_.sqlite->lock();
      auto row = lease->query_one(std::string("SELECT ") + kAuditEntryColumns + " FROM quarnvorn_audit_log",
                                  [](store::SqliteRow& r) -> Result<AuditEntry, store::SqliteError> {
                                    auto entry = sqlite_row_to_audit_entry(r);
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
  EXPECT_EQ(*compute_entry_hash(stored), e.entry_hash.bytes);
  if (!sqlite()) {
    // A row from before the text column reads its payload from the jsonb.
    exec("", "UPDATE quarnvorn.audit_log SET payload_text = NULL");
    const AuditEntry old = read_back();
    EXPECT_EQ(json::to_text(old.payload), "{\"big\":100000,\"n\":1.50,\"s\":\"\u00e9\"}");
    EXPECT_NE(*compute_entry_hash(old), e.entry_hash.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AuditAppendTest, ::testing::Values("sqlite", "postgres"));

TEST(AuditAppendBytes, OnePassFormsEqualTheCanonicalWriterOverTheEntryValue) {
  Actor a;
  std::vector<AuditEntry> entries;
  entries.push_back(signed_entry(a, "t", 1, zeros(), 1));
  AuditEntry odd = signed_entry(a, "t\u00e9\U0001F600\t\"\\", 42, std::vector<std::uint8_t>(32, 0xff), 2);
  odd.payload = *json::parse(R"({"z":[1e5,-0,"\u0001\u007f\u00e9"],"a":{"y":null,"x":true},"m":12.50})");
  odd.subject_kind = "k\x7f";
  odd.recorded_at = json::Timestamp{-62135596800, 123000};
  entries.push_back(odd);
  AuditEntry empty;
  empty.payload = json::Value(json::Array{});
  entries.push_back(empty);
  // The one-pass writer against the generic canonical writer over the entry's JSON value.
  for (const auto& e : entries) {
    const auto forms = entry_byte_forms(e);
    EXPECT_EQ(forms.signing, verify::canonicalize_envelope_for_signing(audit_entry_to_value(e)));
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
  auto check = lease->execute("INSERT INTO c VALUES ('b', 0)");
  ASSERT_FALSE(check);
  auto mapped = map_sqlite_audit_error(check.error(), "ctx");
  EXPECT_EQ(mapped.variant(), Kind::InvalidArgument);
  EXPECT_EQ(mapped.display(), "invalid argument: ctx CHECK: " + check.error().display());
  auto unique = lease->execute("INSERT INTO c VALUES ('a', 2)");
  ASSERT_FALSE(unique);
  mapped = map_sqlite_audit_error(unique.error(), "ctx");
  EXPECT_EQ(mapped.variant(), Kind::Conflict);
  EXPECT_EQ(mapped.display(), "conflict: ctx: " + unique.error().display());
  auto other = lease->execute("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_EQ(map_sqlite_audit_error(other.error(), "ctx").variant(), Kind::Backend);
}

}  // namespace
}  // namespace quarn::audit
