// Chained, signed audit entries for the chain tests, written straight into the audit log of either
// backend with the append's own INSERT, and raw SQL to damage them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "audit/entry.hpp"
#include "audit/rows.hpp"
#include "engine/backend.hpp"
#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::testing {

// A fresh lower-case UUID per call: a random prefix for the process, then a counter.
inline std::string entry_uuid() {
  // Four bytes of a fresh public key give the eight hex digits of the UUID's first group. The
  // static is set once, so ids made by one process share the prefix.
  static const std::string prefix = [] {
    auto r = crypto::ed25519_generate();
    return crypto::hex_encode(crypto::ByteView(r->public_key.data(), 4));
  }();
  static std::atomic<std::uint64_t> counter{0};
  // Counting starts at 100000000000 so that the last group has its twelve digits from the first
  // call on, without padding. The atomic add gives callers on several threads different numbers.
  return fmt::fill("{}-0000-4000-8000-{}", prefix, 100000000000 + counter.fetch_add(1));
}

// Builds the entries of one tenant's chain, hashed and signed like a recording caller does.
class ChainWriter {
 public:
  // Each writer has a key pair of its own. The actor id is the public key in base64, so an entry
  // names the key that its signature is checked with.
  ChainWriter() {
    auto kp = crypto::ed25519_generate();
    seed_ = kp->seed;
    actor_ = crypto::base64_encode(kp->public_key);
  }

  const std::string& actor() const { return actor_; }

  // Entry `seq` of `tenant`, linked to `prev` (32 zero bytes for the first), recorded
  // `second` seconds into 2026.
  AuditEntry make(const std::string& tenant, std::int64_t seq, const std::vector<std::uint8_t>& prev,
                  std::int64_t second, const std::string& payload = R"({"n":1})") {
    AuditEntry e;
    e.entry_id = entry_uuid();
    e.sequence_number = seq;
    e.tenant_id = tenant;
    e.actor_id = actor_;
    e.action_type = "system_event";
    e.subject_kind = "test";
    e.subject_id = fmt::fill("subject-{}", seq);
    e.payload = *json::parse(payload);
    e.prev_hash.bytes = prev;
    e.recorded_at = json::Timestamp{1767225600 + second, 250000000};
    // The hash comes after the fields above are set, and the signature after the hash. A test that
    // changes a field later has to compute the hash again and then call sign, unless the mismatch
    // is what it wants.
    e.entry_hash.bytes = *compute_entry_hash(e);
    sign(e);
    return e;
  }

  // Replaces the signature and leaves entry_hash as it is.
  void sign(AuditEntry& e) const {
    auto bytes = audit_entry_canonical_bytes(e);
    auto sig = crypto::ed25519_sign(seed_, crypto::as_bytes(*bytes));
    e.signature = crypto::base64_encode(*sig);
  }

  // n chained entries of `tenant`, one second apart from `first_second`.
  std::vector<AuditEntry> chain(const std::string& tenant, int n, std::int64_t first_second = 0) {
    std::vector<AuditEntry> out;
    std::vector<std::uint8_t> prev(32, 0);
    for (int i = 1; i <= n; ++i) {
      // Sequence numbers begin at 1, and the same i is added to the time: chain("t", 2, 10) gives
      // entries 1 and 2 at seconds 11 and 12.
      out.push_back(make(tenant, i, prev, first_second + i));
      prev = out.back().entry_hash.bytes;
    }
    return out;
  }

 private:
  crypto::SecretBytes seed_;
  std::string actor_;
};

// Fourteen parameters for fifteen columns: signature_verified is a literal. The column order must
// stay in step with the arguments in insert_entries, and with the Postgres statement below.
inline constexpr const char* kSqliteInsert =
    "INSERT INTO quarnvorn_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
    "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
    "dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, ?14)";
inline constexpr const char* kPgInsert =
    "INSERT INTO quarnvorn.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
    "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, signature_verified, "
    "dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, TRUE, $14)";

// Writes six fraction digits even when they are zeros, so that stored times of equal length sort
// as text in time order. Adding 1000000 and cutting the first digit keeps leading zeros: 5000 ns
// is 5 µs, 1000005, and so "000005".
inline std::string sqlite_time(const json::Timestamp& t) {
  std::string s = json::format_rfc3339(json::Timestamp{t.seconds, 0});
  s.pop_back();  // Z
  return s + fmt::fill(".{}Z", std::to_string(1000000 + t.nanos / 1000).substr(1));
}

// Writes the entries in one transaction.
inline void insert_entries(const engine::BackendDispatch& b, const std::vector<AuditEntry>& entries) {
  // Entries are stored as given, with no look at their links or numbers, so a test can also write
  // a broken chain. A failed ASSERT returns from this function only, and the calling test goes on.
  if (b.kind == engine::BackendKind::Sqlite) {
    auto lease = b.sqlite->lock();
    ASSERT_TRUE(lease);
    auto tx = lease->begin();
    ASSERT_TRUE(tx);
    for (const AuditEntry& e : entries) {
      std::string payload = json::to_text(e.payload);
      // The actor id is bound twice, the second time as signing_key_id, and the signature also
      // fills dizoziz_row_hash.
      auto r = lease->execute(kSqliteInsert, e.entry_id, e.sequence_number, e.tenant_id, e.actor_id, e.action_type,
                              e.subject_kind, e.subject_id, payload, e.prev_hash.bytes, e.entry_hash.bytes,
                              sqlite_time(e.recorded_at), e.signature, e.actor_id, e.signature);
      ASSERT_TRUE(r) << r.error().display();
    }
    ASSERT_TRUE(tx->commit());
    return;
  }
  auto c = b.postgres->checkout_with_retry();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->batch_execute("BEGIN"));
  for (const AuditEntry& e : entries) {
    namespace pg = store::pg;
    std::string payload = json::to_text(e.payload);
    // This statement fills the jsonb column and not payload_text. Since jsonb rewrites some
    // numbers, 1e5 to 100000 for one, a payload holding such a number would no longer match its
    // hash when read back; the default {"n":1} does.
    auto r = (*c)->execute(kPgInsert, {pg::uuid(*pg::Uuid::parse(e.entry_id)), pg::int8(e.sequence_number),
                                       pg::text(e.tenant_id), pg::text(e.actor_id), pg::text(e.action_type),
                                       pg::text(e.subject_kind), pg::text(e.subject_id), pg::jsonb(payload),
                                       pg::bytea(e.prev_hash.bytes), pg::bytea(e.entry_hash.bytes),
                                       pg::timestamptz(e.recorded_at.to_sys_micros()), pg::text(e.signature),
                                       pg::text(e.actor_id), pg::text(e.signature)});
    ASSERT_TRUE(r) << r.error().display;
  }
  ASSERT_TRUE((*c)->batch_execute("COMMIT"));
}

}  // namespace quarn::audit::testing
