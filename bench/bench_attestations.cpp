// Attestation throughput per backend, each figure beside a raw baseline measured in the same run
// (goal: at least 0.8 of the baseline):
//  * put_attestation/s through every gate, against RFC 8785 + SHA-256 + the Ed25519 and ML-DSA-65
//    verification + one prepared insert of the same row;
//  * attestation_insert_local_many rows/s, against raw one-row transactions of the same inserts
//    (these two figures alternate with their raw runs in blocks, so both see the same load);
//  * list_attestations rows/s over 100,000 rows (pages of 1,000, page JSON included, as the method
//    writes it), against the same statement run raw (every column fetched as stored text, nothing
//    decoded); beside it the rows decoded into records without page JSON.
// SQLite runs on a file in a fresh temporary directory; PostgreSQL on QUARN_TEST_PG_DSN when set
// (it writes rows under a fresh key of its own). The raw listing copies every column of every row
// into memory, as any client of the statement would. Never asserts timings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "federation/directory/attestations/pages/pages.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/jcs.hpp"
#include "store/postgres/types.hpp"
#include "build_type.hpp"

namespace {

namespace fed = quarn::federation;
namespace crypto = quarn::crypto;
namespace pg = quarn::store::pg;
using quarn::engine::BackendDispatch;
using quarn::engine::BackendKind;
using quarn::json::Timestamp;

// Each side writes this many federation rows, so 600 of the listed rows come from the put
// measurement and the rest from fill. At 25 a block this gives 12 turns for each side.
constexpr int kPuts = 300;
constexpr int kLocals = 2000;
// The raw runs and the engine alternate in blocks of these many rows.
constexpr int kPutBlock = 25;
constexpr int kLocalBlock = 250;
// The total the listing should reach, not the number fill copies: run subtracts the 2 * kPuts rows
// already stored and asks for 99,400 copies.
constexpr int kListRows = 100000;
// The total is a multiple of this size, so the raw listing reads 100 full pages and then runs one
// more query that returns no row, which is how it learns that it is done.
constexpr std::int64_t kPage = 1000;

using Clock = std::chrono::steady_clock;

crypto::ByteView view(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Converts the duration to fractional seconds before dividing, so a span under a second does not
// round to zero: 300 rows in 150 ms give 2000.
double per_second(long n, Clock::duration d) { return static_cast<double>(n) / std::chrono::duration<double>(d).count(); }

// Failures end the whole process here with status 1, so a broken step cannot print a figure. Being
// noreturn, it lets callers dereference the checked result on the next line without another
// branch.
[[noreturn]] void die(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::exit(1);
}

// Builds a random version 4 UUID as lowercase text. Besides row ids, its first 8 digits serve as
// the suffix of the key id and of the scratch directory.
std::string uuid4() {
  auto b = crypto::random_bytes(16);
  if (!b) die("random", "no bytes");
  std::uint8_t* p = b->data();
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xab
  // becomes 0x4b.
  p[6] = static_cast<std::uint8_t>((p[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the UUID variant, so the digit there is 8, 9, a or b:
  // 0xff becomes 0xbf.
  p[8] = static_cast<std::uint8_t>((p[8] & 0x3f) | 0x80);
  std::string hex = crypto::hex_encode(crypto::ByteView(p, 16));
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12, which start at digits 0, 8, 12, 16
  // and 20.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The record carries the public halves and is what gets registered; the generated keys beside it
// are kept for signing. They are optional because make_signer creates the struct first and moves
// the keys in last.
struct Signer {
  fed::KeyRecord record;
  std::optional<crypto::Ed25519KeyPair> ed;
  std::optional<crypto::MlDsa65GeneratedKey> pq;
};

// Builds a self-signed key record: scrub_key_id names the key itself, and both signatures are made
// with the keys whose public halves the record holds. The generation and signing results are
// dereferenced unchecked, so the function presumes they succeed.
Signer make_signer(const std::string& key_id) {
  Signer s;
  auto ed = crypto::ed25519_generate();
  auto pq = crypto::mldsa65_generate();
  fed::KeyRecord& r = s.record;
  r.key_id = key_id;
  r.pubkey_ed25519_base64 = crypto::base64_encode(ed->public_key);
  r.pubkey_ml_dsa_65_base64 = crypto::base64_encode(pq->key_pair.public_key);
  r.algorithm = "hybrid";
  r.identity_type = "agent";
  r.identity_ref = "bench";
  r.valid_from = *quarn::json::parse_rfc3339("2026-01-01T00:00:00Z");
  // The id is pasted into the JSON text without escaping, so it must hold no quote, backslash or
  // control character. run passes "bench-att-" and hex digits, which need none.
  r.registration_envelope = *quarn::json::parse(R"({"purpose":"federation","key_id":")" + key_id + R"("})");
  // The hash and the signatures cover the canonical bytes, not the text as written above.
  // Canonical form sorts the members, so key_id comes before purpose here.
  std::string bytes = *quarn::verify::jcs_canonicalize(r.registration_envelope);
  r.original_content_hash = crypto::sha256_hex(view(bytes));
  auto sig = crypto::ed25519_sign(ed->seed, view(bytes));
  crypto::Bytes classical(sig->begin(), sig->end());
  crypto::Bytes message(bytes.begin(), bytes.end());
  // The ML-DSA message is the canonical bytes followed by the raw Ed25519 signature, so the second
  // signature also covers the first. The Ed25519 signature must therefore be made first, and
  // appended as bytes, not as base64.
  message.insert(message.end(), classical.begin(), classical.end());
  r.scrub_signature_classical = crypto::base64_encode(classical);
  r.scrub_signature_pqc = crypto::base64_encode(*crypto::mldsa65_sign(pq->key_pair.secret_key, message));
  r.scrub_key_id = key_id;
  r.scrub_timestamp = r.valid_from;
  // The key pairs are moved only now, because the seed, the secret key and the public keys were
  // still read from these locals above.
  s.ed = std::move(*ed);
  s.pq = std::move(*pq);
  return s;
}

// Makes a signed attestation of a key about itself: attester, subject and signer are all the same
// id. The counter i goes into the envelope, so rows of one series differ in hash and signatures,
// and the given time serves as both asserted_at and scrub_timestamp.
fed::Attestation make_attestation(const Signer& s, int i, Timestamp at) {
  fed::Attestation a;
  a.attestation_id = uuid4();
  a.attesting_key_id = s.record.key_id;
  a.attested_key_id = s.record.key_id;
  a.attestation_type = "vouches_for";
  a.weight = 0.75;
  a.asserted_at = at;
  a.attestation_envelope = *quarn::json::parse(R"({"claim":"bench","n":)" + std::to_string(i) + "}");
  std::string bytes = *quarn::verify::jcs_canonicalize(a.attestation_envelope);
  a.original_content_hash = crypto::sha256_hex(view(bytes));
  auto sig = crypto::ed25519_sign(s.ed->seed, view(bytes));
  crypto::Bytes classical(sig->begin(), sig->end());
  crypto::Bytes message(bytes.begin(), bytes.end());
  // The same layout as in make_signer: canonical bytes, then the raw classical signature. raw_put
  // verifies these two signatures again, so a change here shows up there as a failed verification.
  message.insert(message.end(), classical.begin(), classical.end());
  a.scrub_signature_classical = crypto::base64_encode(classical);
  a.scrub_signature_pqc = crypto::base64_encode(*crypto::mldsa65_sign(s.pq->key_pair.secret_key, message));
  a.scrub_key_id = s.record.key_id;
  a.scrub_timestamp = at;
  return a;
}

// PostgreSQL keeps timestamps to the microsecond, and pg_time passes on microseconds only. Cutting
// the finer digits here keeps the value in memory equal to what that column can hold.
Timestamp now_micros() {
  return Timestamp::from_sys(std::chrono::system_clock::now()).truncated_to_micros();
}

// ---- raw statements -------------------------------------------------------------------------------

constexpr const char* kSqliteInsert =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, ?9, ?10, ?11, ?12, "
    "NULL, ?13, '[]', NULL, ?14, ?15)";

// Takes the same 15 parameters in the same order as the SQLite text; the other four of the 19
// columns are constants. The id and the weight are sent as text and cast by the server, so their
// parameters must be bound as text.
constexpr const char* kPgInsert =
    "INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier) VALUES ($1::text::uuid, $2, $3, $4, "
    "$5::text::numeric, $6, NULL, $7, $8, $9, $10, $11, $12, NULL, $13, '[]'::jsonb, NULL, $14, $15)";

// The listing's statement for {"attesting_key_id": k}, an unauthenticated caller and a cursor.
constexpr const char* kSqliteList =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at FROM federation_attestations WHERE attesting_key_id = ?1 AND (cohort_scope IN "
    "('affiliations','species','biosphere','federation')) AND (asserted_at, attestation_id) < (?2, ?3) "
    "ORDER BY asserted_at DESC, attestation_id DESC LIMIT ?4";

// list_raw reads these columns by position, so their order must stay in step with the index lists
// there. The row comparison is strict: a page starts just after the last row seen, and rows with
// equal asserted_at are told apart by id.
constexpr const char* kPgList =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at "
    "FROM quarnvorn.federation_attestations WHERE attesting_key_id = $1 AND (cohort_scope IN "
    "('affiliations','species','biosphere','federation')) AND (asserted_at, attestation_id::text COLLATE \"C\") < "
    "($2, $3) ORDER BY asserted_at DESC, attestation_id DESC LIMIT $4";

// Goes through whole microseconds since the epoch; list_raw turns a fetched time back the same
// way, so a cursor time survives the round trip unchanged.
pg::Timestamp pg_time(Timestamp t) { return pg::Timestamp(std::chrono::microseconds(t.micros())); }

// The gate's own work without the gate: canonical bytes, hash, both signatures, one insert.
void raw_put(const BackendDispatch& b, const fed::KeyRecord& key, const fed::Attestation& a, const char* tier) {
  auto bytes = quarn::verify::jcs_canonicalize(a.attestation_envelope);
  // Recomputes the hash and compares it as hex text with the one stored in the row, as part of the
  // work the baseline must pay for.
  if (crypto::sha256_hex(view(*bytes)) != a.original_content_hash) die("raw", "hash");
  auto v = quarn::verify::verify_hybrid(view(*bytes), a.scrub_signature_classical, *a.scrub_signature_pqc,
                                        key.pubkey_ed25519_base64, *key.pubkey_ml_dsa_65_base64,
                                        quarn::verify::PolicyStrict{}, std::nullopt);
  if (!v) die("raw", "verify");
  // The column holds the 32 raw digest bytes, while the record holds 64 hex digits, so the digest
  // is needed in this form too.
  auto digest = crypto::sha256(view(*bytes));
  std::string envelope = quarn::json::to_text(a.attestation_envelope);
  if (b.kind == BackendKind::Sqlite) {
    // The lease is declared before the statement, so the statement is destroyed first, while the
    // connection is still held. No transaction is opened, so SQLite commits the insert by itself.
    auto lease = b.sqlite->lock();
    auto stmt = lease->prepare(kSqliteInsert);
    if (!stmt) die("raw prepare", stmt.error().message);
    // The order must match ?1 to ?15. The weight and the ML-DSA signature are dereferenced, so the
    // row must have both. The first letter of the tier picks the cohort scope: "local" gives
    // "self", "federation" gives "federation". The row hash column receives the fixed text "raw";
    // none is computed.
    std::vector<quarn::store::SqlValue> values{
        a.attestation_id, a.attesting_key_id, a.attested_key_id, a.attestation_type, *a.weight,
        fed::sqlite_text::sqlite_time(a.asserted_at), envelope,
        std::vector<std::uint8_t>(digest.begin(), digest.end()), a.scrub_signature_classical,
        *a.scrub_signature_pqc, a.scrub_key_id, fed::sqlite_text::sqlite_time(a.scrub_timestamp),
        std::string("raw"), std::string(tier[0] == 'l' ? "self" : "federation"), std::string(tier)};
    if (auto ok = stmt->bind_values(values); !ok) die("raw bind", ok.error().message);
    if (auto ok = stmt->run(); !ok) die("raw insert", ok.error().message);
    return;
  }
  auto client = b.postgres->checkout();
  if (!client) die("raw pool", client.error().display);
  // Same order as the SQLite values. The weight travels as its decimal text because the statement
  // casts $5 from text to numeric.
  std::vector<pg::PgParam> params{pg::text(a.attestation_id), pg::text(a.attesting_key_id),
                                  pg::text(a.attested_key_id), pg::text(a.attestation_type),
                                  pg::text(fed::shortest_double_text(*a.weight)), pg::timestamptz(pg_time(a.asserted_at)),
                                  pg::jsonb(envelope), pg::bytea(std::span<const std::uint8_t>(digest)),
                                  pg::text(a.scrub_signature_classical), pg::text(*a.scrub_signature_pqc),
                                  pg::text(a.scrub_key_id), pg::timestamptz(pg_time(a.scrub_timestamp)),
                                  pg::text("raw"), pg::text(tier[0] == 'l' ? "self" : "federation"), pg::text(tier)};
  // Sent without BEGIN, so the server commits this single insert on its own, as in the SQLite
  // branch.
  if (auto ok = (*client)->query(kPgInsert, params); !ok) die("raw insert", ok.error().display);
}

// One local row per transaction, as the local write does (without its checks and hash).
void raw_local(const BackendDispatch& b, const fed::Attestation& a) {
  if (b.kind == BackendKind::Sqlite) {
    auto lease = b.sqlite->lock();
    // IMMEDIATE takes SQLite's write lock at the start of the transaction instead of at the first
    // write.
    if (auto ok = lease->execute_batch("BEGIN IMMEDIATE"); !ok) die("raw begin", ok.error().message);
    {
      // The inner block ends the statement's life before COMMIT runs on the same connection.
      auto stmt = lease->prepare(kSqliteInsert);
      std::string envelope = quarn::json::to_text(a.attestation_envelope);
      // A local row here is unsigned: no weight, an empty hash, an empty classical signature and
      // no ML-DSA signature. Scope and tier are fixed to "self" and "local", so the listing
      // statements, which do not accept "self", pass over these rows.
      std::vector<quarn::store::SqlValue> values{
          a.attestation_id, a.attesting_key_id, a.attested_key_id, a.attestation_type, std::monostate{},
          fed::sqlite_text::sqlite_time(a.asserted_at), envelope, std::vector<std::uint8_t>{}, std::string(),
          std::monostate{}, a.scrub_key_id, fed::sqlite_text::sqlite_time(a.scrub_timestamp), std::string("raw"),
          std::string("self"), std::string("local")};
      if (auto ok = stmt->bind_values(values); !ok) die("raw bind", ok.error().message);
      if (auto ok = stmt->run(); !ok) die("raw insert", ok.error().message);
    }
    if (auto ok = lease->execute_batch("COMMIT"); !ok) die("raw commit", ok.error().message);
    return;
  }
  auto client = b.postgres->checkout();
  if (!client) die("raw pool", client.error().display);
  std::string envelope = quarn::json::to_text(a.attestation_envelope);
  std::vector<pg::PgParam> params{pg::text(a.attestation_id), pg::text(a.attesting_key_id),
                                  pg::text(a.attested_key_id), pg::text(a.attestation_type), pg::null(),
                                  pg::timestamptz(pg_time(a.asserted_at)), pg::jsonb(envelope),
                                  pg::bytea(std::string_view()), pg::text(""), pg::null(), pg::text(a.scrub_key_id),
                                  pg::timestamptz(pg_time(a.scrub_timestamp)), pg::text("raw"), pg::text("self"),
                                  pg::text("local")};
  // A transaction belongs to one server session, so all three calls must go through the same
  // checked-out client. Each row thus costs three round trips, which is the cost the batch method
  // is compared with.
  if (auto ok = (*client)->execute("BEGIN"); !ok) die("raw begin", ok.error().display);
  if (auto ok = (*client)->query(kPgInsert, params); !ok) die("raw insert", ok.error().display);
  if (auto ok = (*client)->execute("COMMIT"); !ok) die("raw commit", ok.error().display);
}

// Copies one stored row of the key until it has `rows` federation-tier rows, each a millisecond
// older than the last, with fresh ids.
void fill(const BackendDispatch& b, const std::string& key_id, const std::string& source_id, int rows) {
  if (b.kind == BackendKind::Sqlite) {
    auto lease = b.sqlite->lock();
    // g counts from 1 to the row count and r gives each number a random id. The id text replaces
    // digits 13 and 17 with 4 and a, which makes it a version 4 UUID. Copy 1500 gets the modifier
    // "-1.500 seconds"; strftime writes UTC without an offset, so "+00:00" is appended. Since g
    // yields 1 before its limit is tested, the row count must be at least 1.
    auto n = lease->execute(
        "WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < ?2), "
        "r(i, h) AS (SELECT i, lower(hex(randomblob(16))) FROM g) "
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
        "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, "
        "withdraws_admission_rule, cohort_scope, tier) "
        "SELECT substr(h, 1, 8) || '-' || substr(h, 9, 4) || '-4' || substr(h, 14, 3) || '-a' || substr(h, 18, 3) || "
        "'-' || substr(h, 21, 12), attesting_key_id, attested_key_id, attestation_type, weight, "
        "strftime('%Y-%m-%dT%H:%M:%f', asserted_at, printf('-%d.%03d seconds', r.i / 1000, r.i % 1000)) || '+00:00', "
        "expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
        "scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, "
        "withdraws_admission_rule, cohort_scope, tier FROM federation_attestations, r WHERE attestation_id = ?1",
        source_id, static_cast<std::int64_t>(rows));
    if (!n) die("fill", n.error().message);
    return;
  }
  auto client = b.postgres->checkout();
  // generate_series supplies one g for each copy, joined to the single source row, and g
  // milliseconds are taken off its time. Only the id and asserted_at change; envelope, hash,
  // signatures and row hash are carried over from the source.
  auto n = (*client)->execute(
      "INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier) "
      "SELECT gen_random_uuid(), attesting_key_id, attested_key_id, attestation_type, weight, "
      "asserted_at - g * interval '1 millisecond', expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier "
      "FROM quarnvorn.federation_attestations, generate_series(1, $2::text::int) g WHERE attestation_id = $1::text::uuid",
      {pg::text(source_id), pg::text(std::to_string(rows))});
  if (!n) die("fill", n.error().display);
  (void)key_id;
}

// Every page of the key's rows as the listing writes them (page JSON written from the statement);
// answers the rows seen. Each next cursor is read back from its page's text, as a caller does.
long list_all(const BackendDispatch& b, const std::string& key_id) {
  fed::AttestationFilter filter;
  filter.attesting_key_id = key_id;
  std::optional<fed::AttestationCursor> cursor;
  long rows = 0;
  constexpr std::string_view kNext = ",\"next_cursor\":";
  for (;;) {
    // The first call passes an empty cursor, and each later one the cursor read from the page
    // before. The last argument is the caller: none, so the listing is an unauthenticated one, as
    // in the raw statements.
    auto page = fed::list_attestation_page_json(b, "list_attestations", filter, cursor, kPage, std::nullopt);
    if (!page) die("list", page.error().display());
    // Rows are counted by their row hash member, which every row carries once.
    for (std::size_t at = page->find("\"dizoziz_row_hash\":"); at != std::string::npos;
         at = page->find("\"dizoziz_row_hash\":", at + 1)) {
      ++rows;
    }
    // Searches from the end because the page's own next_cursor is taken to be its last member; a
    // match inside a row's envelope would come earlier.
    const std::size_t next = page->rfind(kNext);
    if (next == std::string::npos) die("list", "no next_cursor");
    const std::string_view tail = std::string_view(*page).substr(next + kNext.size());
    if (tail == "null}") break;
    // The tail still includes the brace that closes the page object, so its last character is
    // dropped before the cursor is parsed. On the last page the tail is exactly "null}" and the
    // loop has already ended.
    auto c = fed::attestation_cursor_from_json(tail.substr(0, tail.size() - 1));
    if (!c) die("list cursor", c.error().message());
    cursor = std::move(*c);
  }
  return rows;
}

// Every page of the key's rows decoded into records, no page JSON; answers the rows seen.
long decode_all(const BackendDispatch& b, const std::string& key_id) {
  // Uses the same filter, page size and caller as list_all, so both must count the same rows; run
  // stops if they do not.
  fed::AttestationFilter filter;
  filter.attesting_key_id = key_id;
  std::optional<fed::AttestationCursor> cursor;
  long rows = 0;
  for (;;) {
    auto page = fed::list_attestation_page(b, "list_attestations", filter, cursor, kPage, std::nullopt);
    if (!page) die("list", page.error().display());
    rows += static_cast<long>(page->items.size());
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }
  return rows;
}

// The same statement, every column read as stored.
long list_raw(const BackendDispatch& b, const std::string& key_id) {
  // Start values above every real row, so the first page needs no statement of its own. SQLite
  // compares these times as text, which follows time order because the stored form is fixed in
  // width and starts with the year. The id may be empty, as it matters only when times are equal.
  std::string last_at = "9999-12-31T23:59:59+00:00";
  std::string last_id;
  long rows = 0;
  // Sums sizes taken from what was read, which gives the fetching a visible result; a total of
  // zero at the end stops the run.
  std::size_t touched = 0;
  if (b.kind == BackendKind::Sqlite) {
    for (;;) {
      // The connection is leased and the statement prepared anew for each page, so the baseline
      // pays for both on every page.
      auto lease = b.sqlite->lock();
      auto stmt = lease->prepare(kSqliteList);
      std::vector<quarn::store::SqlValue> values{key_id, last_at, last_id, kPage};
      if (auto ok = stmt->bind_values(values); !ok) die("raw list bind", ok.error().message);
      long n = 0;
      // Keeps the copied rows until the page is complete, so the time includes memory for a whole
      // page and not just one reused row.
      std::vector<std::vector<std::string>> fetched;
      for (;;) {
        auto more = stmt->step();
        if (!more) die("raw list", more.error().message);
        if (!*more) break;
        std::vector<std::string> row;
        row.reserve(20);
        for (int c = 0; c < 20; ++c) {
          // sqlite3_column_text must come before sqlite3_column_bytes, since the call may convert
          // the value and the length must be that of the text. A NULL column gives a null pointer,
          // stored here as an empty string.
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), c));
          row.emplace_back(t ? t : "", t ? static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), c)) : 0);
        }
        // Column 9 is the classical signature; its size is taken before the row is moved away on
        // the next line.
        touched += row[9].size();
        fetched.push_back(std::move(row));
        // The cursor values are copied into strings because the next step invalidates the
        // statement's column memory. After the last row they hold the position where the next page
        // begins.
        last_at = std::string(*stmt->text_view(5));
        last_id = std::string(*stmt->text_view(0));
        ++n;
      }
      rows += n;
      // A page shorter than the limit is the last one; this also covers a key without rows, where
      // the first page is empty.
      if (n < kPage) break;
    }
  } else {
    // The same instant as the SQLite start text, 9999-12-31T23:59:59 UTC, as seconds since the
    // epoch.
    Timestamp at{253402300799, 0};
    for (;;) {
      auto client = b.postgres->checkout();
      std::vector<pg::PgParam> params{pg::text(key_id), pg::timestamptz(pg_time(at)), pg::text(last_id),
                                      pg::int8(kPage)};
      auto result = (*client)->query(kPgList, params);
      if (!result) die("raw list", result.error().display);
      long n = 0;
      std::vector<std::vector<std::string>> fetched;
      for (const auto& row : *result) {
        // Each column by its own type's getter, texts copied.
        std::vector<std::string> copy;
        copy.reserve(20);
        for (int c : {0, 1, 2, 3, 9, 10, 11, 14, 17, 18}) copy.push_back(row.is_null(c) ? std::string() : *row.text(c));
        // Adds one for each value that decodes and nothing for NULL, so every timestamp listed
        // here is really converted and not just fetched.
        for (int c : {5, 6, 12, 13, 19}) touched += row.is_null(c) ? 0 : row.timestamp(c).has_value();
        for (int c : {7, 15}) touched += row.json(c).has_value();
        touched += row.bytes(8)->size() + (row.is_null(4) ? 0 : row.f64(4).has_value());
        // Index 4 counts within the copied columns 0, 1, 2, 3, 9, so this is again the classical
        // signature, as in the SQLite branch. It must be read before copy is moved.
        touched += copy[4].size();
        fetched.push_back(std::move(copy));
        // The cursor takes the stored time at full microsecond precision; a coarser value could
        // skip or repeat rows that fall between two pages.
        auto t = row.timestamp(5);
        at = Timestamp::from_micros(t->time_since_epoch().count());
        last_id = *row.text(0);
        ++n;
      }
      rows += n;
      if (n < kPage) break;
    }
  }
  if (touched == 0) die("raw list", "nothing read");
  return rows;
}

// Runs the whole sequence on one backend, and the order matters: the key is registered before rows
// name it, the puts come before fill, which copies one of them, and the listing is last. The key
// id is fresh on each run, so in a lasting database the listing does not count rows of earlier
// runs.
void run(const char* name, const BackendDispatch& b) {
  auto dir = fed::directory_for(b);
  const std::string key_id = "bench-att-" + uuid4().substr(0, 8);
  Signer signer = make_signer(key_id);
  if (auto ok = fed::register_federation_key(*dir, signer.record, now_micros()); !ok) {
    die("register", ok.error().display());
  }
  // Rows for the gate and for the raw run, signed beforehand.
  const Timestamp base = now_micros();
  std::vector<fed::Attestation> gate_rows, raw_rows;
  // All signing happens here, before any clock starts. The two series interleave half a
  // millisecond apart: for i = 2 the gate row lies 2000 µs before base and the raw row 2500 µs.
  for (int i = 0; i < kPuts; ++i) {
    gate_rows.push_back(make_attestation(signer, i, Timestamp::from_micros(base.micros() - 1000 * i)));
    raw_rows.push_back(make_attestation(signer, i, Timestamp::from_micros(base.micros() - 1000 * i - 500)));
  }

  // The raw run and the engine take turns in blocks, so that both see the same moments of a busy
  // machine.
  Clock::duration raw_put_time{}, put_time{};
  // Each turn adds its span to that side's total, so the rates cover all rows and not one block.
  // The min keeps the last block in range if the count stops being a multiple of the block size.
  for (int from = 0; from < kPuts; from += kPutBlock) {
    const int to = std::min(kPuts, from + kPutBlock);
    auto t0 = Clock::now();
    // Written as "federation" rows so that they also appear in the listing; fill's row count
    // relies on that.
    for (int i = from; i < to; ++i) raw_put(b, signer.record, raw_rows[i], "federation");
    raw_put_time += Clock::now() - t0;
    t0 = Clock::now();
    for (int i = from; i < to; ++i) {
      if (auto ok = dir->put_attestation(gate_rows[i]); !ok) die("put_attestation", ok.error().display());
    }
    put_time += Clock::now() - t0;
  }
  const double raw_put_rate = per_second(kPuts, raw_put_time);
  const double put_rate = per_second(kPuts, put_time);

  // Local rows: the batch method against raw one-row transactions.
  std::vector<fed::LocalAttestationInput> inputs;
  std::vector<fed::Attestation> raw_locals;
  for (int i = 0; i < kLocals; ++i) {
    fed::LocalAttestationInput in;
    in.attesting_key_id = key_id;
    in.attestation_type = "scores";
    in.attestation_envelope = *quarn::json::parse(R"({"dimension":"bench:v1","n":)" + std::to_string(i) + "}");
    // The raw row needs its id and times made in advance, here outside the timed part. The method
    // gets only key, type and envelope.
    fed::Attestation a;
    a.attestation_id = uuid4();
    a.attesting_key_id = a.attested_key_id = a.scrub_key_id = key_id;
    a.attestation_type = "scores";
    a.asserted_at = a.scrub_timestamp = now_micros();
    // Copied before in is moved into the list below, so both sides store the same envelope.
    a.attestation_envelope = in.attestation_envelope;
    inputs.push_back(std::move(in));
    raw_locals.push_back(std::move(a));
  }
  // In turns again: each block of raw rows, then the method over the next block of inputs.
  Clock::duration raw_local_time{}, local_time{};
  for (int from = 0; from < kLocals; from += kLocalBlock) {
    const int to = std::min(kLocals, from + kLocalBlock);
    auto t0 = Clock::now();
    for (int i = from; i < to; ++i) raw_local(b, raw_locals[i]);
    raw_local_time += Clock::now() - t0;
    // Moves the next inputs into their own vector before the clock restarts, so building the batch
    // is not timed. Every input is used once; its slot in inputs is left moved-from.
    std::vector<fed::LocalAttestationInput> block(std::make_move_iterator(inputs.begin() + from),
                                                  std::make_move_iterator(inputs.begin() + to));
    t0 = Clock::now();
    auto ids = dir->attestation_insert_local_many(std::move(block));
    local_time += Clock::now() - t0;
    if (!ids) die("attestation_insert_local_many", ids.error().display());
  }
  const double raw_local_rate = per_second(kLocals, raw_local_time);
  const double local_rate = per_second(kLocals, local_time);

  // The listing: federation-scope rows of the key up to 100,000 (local rows are "self" scoped
  // and stay out of an unauthenticated listing).
  fill(b, key_id, gate_rows.front().attestation_id, kListRows - 2 * kPuts);
  // The listing figures are the best of three rounds, unlike the write figures, which are totals
  // over all blocks: reading can be repeated on the same rows.
  double best_list = 0, best_raw_list = 0, best_decode = 0;
  long listed = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    long raw_n = list_raw(b, key_id);
    best_raw_list = std::max(best_raw_list, per_second(raw_n, Clock::now() - t0));
    t0 = Clock::now();
    listed = list_all(b, key_id);
    best_list = std::max(best_list, per_second(listed, Clock::now() - t0));
    t0 = Clock::now();
    long decoded = decode_all(b, key_id);
    best_decode = std::max(best_decode, per_second(decoded, Clock::now() - t0));
    // The ratios mean something only if all three ways read the same rows, so a differing count
    // ends the run before any figure is printed.
    if (raw_n != listed || decoded != listed) die("list", "raw and listing disagree");
  }

  std::printf("[%s]\n", name);
  std::printf("  put_attestation              %10.0f /s   raw %10.0f /s   ratio %5.2f  (goal >= 0.80)\n", put_rate,
              raw_put_rate, put_rate / raw_put_rate);
  std::printf("  attestation_insert_local_many %9.0f rows/s raw %9.0f rows/s ratio %5.2f  (goal >= 0.80)\n",
              local_rate, raw_local_rate, local_rate / raw_local_rate);
  std::printf("  list_attestations (%ld rows) %9.0f rows/s raw %9.0f rows/s ratio %5.2f  (goal >= 0.80)\n", listed,
              best_list, best_raw_list, best_list / best_raw_list);
  // Compares decoding with the same raw listing, so the gap between this ratio and the one above
  // shows what writing the page JSON changes.
  std::printf("    records decoded only         %9.0f rows/s (no page JSON)      ratio %5.2f\n", best_decode,
              best_decode / best_raw_list);
}

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_attestations");
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("bench-attestations-" + uuid4().substr(0, 8));
  fs::create_directories(dir);
  {
    // The backend and its dispatch live in this inner block, so they are gone before the directory
    // holding the database file is removed.
    auto sqlite = quarn::store::SqliteBackend::open("sqlite://" + (dir / "bench.db").string());
    if (!sqlite) die("sqlite open", sqlite.error().message);
    BackendDispatch b;
    b.kind = BackendKind::Sqlite;
    b.sqlite = *sqlite;
    run("sqlite (file)", b);
  }
  fs::remove_all(dir);
  // Without the variable this part is skipped and the program still returns 0. With it, the rows
  // stay in that database afterwards, as nothing here deletes them.
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN")) {
    auto postgres = pg::PostgresBackend::connect(dsn);
    if (!postgres) die("postgres connect", postgres.error());
    BackendDispatch b;
    b.kind = BackendKind::Postgres;
    b.postgres = *postgres;
    run("postgres", b);
  } else {
    std::printf("[postgres] skipped (set QUARN_TEST_PG_DSN)\n");
  }
  return 0;
}
