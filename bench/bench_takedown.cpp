// Takedown admission and the filtered key-grant page, per backend, each beside its raw bound.
//
// Admission: 100 holders, each with 50 holds-bytes attestations (one of them for the noticed
// content, every blob stored here), under an immediate basis: per holder a listing, a withdraws of
// its hold of the content and its eviction (50 withdraws, 50 deletions). The bound is the same
// work without the engine: the 5100 hybrid (Ed25519 + ML-DSA-65) signatures of the withdraws, plus
// the statements (per holder two listings of its attestations, 51 attestation INSERTs and 50 blob
// DELETEs) through raw prepared statements of the SQLite C API and libpq, on a second seeded set.
//
// Key-grant page: a filtered page (limit 100, one publisher of ten) of one recipient's grants over
// 10^4 and 10^5 grants, beside a raw SELECT of those rows; the page reads every grant of the
// recipient, so its cost grows with them.
//
//   bench_takedown    PostgreSQL too when QUARN_BENCH_PG_DSN (or QUARN_TEST_PG_DSN) is set
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "bench_identity.hpp"
#include "build_type.hpp"
#include "federation/directory/directory.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/fedcode.hpp"
#include "quarnnode/media/listings.hpp"
#include "quarnnode/media/takedown.hpp"
#include "raw_statements.hpp"
#include "scratch_backends.hpp"
#include "signing/local_signer.hpp"

using namespace quarn;
using Clock = std::chrono::steady_clock;

namespace {

// Each seeded set therefore holds 100 x 50 = 5000 attestations. The ids made in seed_holders and
// the signature count in bench_admission are computed from these two constants.
constexpr int kHolders = 100;
constexpr int kHoldsPerHolder = 50;
// page_costs divides its total time by this count, so a page figure is a mean over five reads, not
// a median.
constexpr int kPageReps = 5;

using bench_keys::hex_suffix;
using bench_keys::secs;

// Blob names come from this hash of a readable label, so raw_admission_statements can rebuild the
// names seed_holders stored from holder and index alone.
std::string hash_hex(const std::string& text) {
  return crypto::sha256_hex(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

using Identity = bench_keys::HybridIdentity;

// One backend's raw side: plain statements for seeding, prepared ones for the bounds.
struct Side {
  // One of sq and pg is set and the other stays null. Whether sq is null picks the SQL dialect in
  // every helper below, so a Side with both or neither set would not work.
  const char* name;
  // admit passes the address of this member to the engine, so the Side must outlive the admission.
  engine::BackendDispatch dispatch;
  sqlite3* sq = nullptr;
  PGconn* pg = nullptr;

  void exec(const std::string& sql) const { bench::exec_raw(sq, pg, sql); }
  // SQLite uses the bare table name where PostgreSQL puts it in a schema: "federation_blobs"
  // becomes "quarnvorn.federation_blobs".
  std::string fed(const char* table) const { return sq ? table : std::string("quarnvorn.") + table; }
  // Here SQLite carries a prefix in place of the schema: "contributions" becomes
  // "quarnnode_contributions" or "quarnnode.contributions".
  std::string node(const char* table) const {
    return sq ? std::string("quarnnode_") + table : std::string("quarnnode.") + table;
  }
  // One runner per connection: its prepared statements are named per connection.
  bench::Raw& raw() const {
    // Built on first use and then kept, so the admission bound and both page measurements share
    // one runner.
    if (!raw_runner) {
      if (sq) {
        raw_runner = std::make_shared<bench::SqliteRaw>(sq);
      } else {
        raw_runner = std::make_shared<bench::PgRaw>(pg);
      }
    }
    return *raw_runner;
  }
  // Mutable because the helpers take the Side by const reference. In main the Side is a temporary,
  // so the runner is released before the scratch connection it points to.
  mutable std::shared_ptr<bench::Raw> raw_runner;
};

// Every key id gets the same public keys, since one identity stands behind all holders. The values
// are spliced into the SQL as they are, so a key id must not contain a single quote.
std::string key_row(const Side& s, const std::string& key_id, const Identity& id) {
  return "INSERT INTO " + s.fed("federation_keys") +
         " (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
         "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, dizoziz_row_hash) VALUES ('" + key_id + "', '" + id.ed_b64 + "', '" + id.pq_b64 +
         "', 'hybrid', 'agent', 'bench', '2026-01-01T00:00:00+00:00', '{}', " + (s.sq ? "X'00'" : "'\\x00'::bytea") +
         ", 'sig', '" + key_id + "', '2026-01-01T00:00:00+00:00', 'h') ON CONFLICT DO NOTHING";
}

// Holders "<salt>-h<i>", each holding the noticed content and 49 blobs of its own, every blob stored.
void seed_holders(const Side& s, const Identity& id, const std::string& salt, const std::string& content) {
  // One transaction for the whole set, so thousands of single-row INSERTs do not each pay for a
  // commit.
  s.exec("BEGIN");
  // The signer's own key row is offered once per set; after the first set the conflict clause
  // skips it.
  s.exec(key_row(s, id.key_id, id));
  // The prefix and suffix wrap hex digits into a binary literal: X'ab' on SQLite, '\xab'::bytea on
  // PostgreSQL.
  const std::string bytes = s.sq ? "X'" : "'\\x";
  const std::string bytes_end = s.sq ? "'" : "'::bytea";
  // PostgreSQL's NOW() is the start of the transaction, so all attestations of a set share one
  // asserted_at there, and a listing ordered by it falls back to attestation_id.
  const std::string now = s.sq ? "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')" : "NOW()";
  s.exec("INSERT INTO " + s.fed("federation_blobs") +
         " (sha256, storage_kind, external_ref, size_bytes, access_count, last_accessed_at) VALUES (" + bytes +
         content + bytes_end + ", 'external_url', 'https://b/x', 1024, 0, " + now + ") ON CONFLICT DO NOTHING");
  for (int h = 0; h < kHolders; ++h) {
    const std::string holder = salt + "-h" + std::to_string(h);
    s.exec(key_row(s, holder, id));
    for (int j = 0; j < kHoldsPerHolder; ++j) {
      // Index 0 is the content all holders share. The others hash a label such as "adm-h7:3",
      // which differs for every holder and index.
      const std::string hex = j == 0 ? content : hash_hex(holder + ":" + std::to_string(j));
      // The shared content was stored before the loop; a second plain INSERT of it would conflict.
      if (j > 0) {
        s.exec("INSERT INTO " + s.fed("federation_blobs") +
               " (sha256, storage_kind, external_ref, size_bytes, access_count, last_accessed_at) VALUES (" + bytes +
               hex + bytes_end + ", 'external_url', 'https://b/x', 1024, 0, " + now + ")");
      }
      char uuid[40];
      // The first group comes from the salt's hash, which separates the seeded sets, and the last
      // numbers the hold within its set: holder 2, index 3 gives 2 * 50 + 3 = 103, written
      // 000000000067.
      std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(std::hash<std::string>{}(salt)),
                    static_cast<unsigned>(h * kHoldsPerHolder + j));
      // The attestation type carries just the first 8 hex digits of the hash; the full hash is in
      // the envelope's evidence_refs. The tier column is left to its default, and the raw listing
      // filters on it.
      s.exec("INSERT INTO " + s.fed("federation_attestations") +
             " (attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, attestation_envelope, "
             "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) "
             "VALUES ('" + std::string(uuid) + "', '" + holder + "', '" + holder + "', 'holds_bytes:sha256:" +
             hex.substr(0, 8) + "', " + now + ", '{\"evidence_refs\":[\"" + hex + "\"],\"kind\":\"holds_bytes\"}', " +
             bytes + "00" + bytes_end + ", 'sig', '" + holder + "', " + now + ", 'h')");
    }
  }
  s.exec("COMMIT");
}

// The bound's statements for one seeded set: per holder two listings, 51 INSERTs, 50 DELETEs.
double raw_admission_statements(const Side& s, const std::string& salt) {
  bench::Raw* raw = &s.raw();
  // Both dialects number their placeholders, so one value can fill several columns: in the INSERT,
  // four arguments cover all eleven, with number 2 as both key ids and the scrub key.
  const std::string p = s.sq ? "?" : "$";
  const std::string list = "SELECT attestation_id, attestation_type, attestation_envelope FROM " +
                           s.fed("federation_attestations") + " WHERE attesting_key_id = " + p +
                           "1 AND tier = 'federation' ORDER BY asserted_at DESC, attestation_id DESC";
  const std::string insert =
      "INSERT INTO " + s.fed("federation_attestations") +
      " (attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, attestation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES (" +
      p + "1, " + p + "2, " + p + "2, 'withdraws', " + p + "3, " + p + "4, " + (s.sq ? "X'00'" : "'\\x00'::bytea") +
      ", 'sig', " + p + "2, " + p + "3, 'h')";
  // The hash is bound as hex text and turned into bytes by the database, so the same argument list
  // serves both backends.
  const std::string del = "DELETE FROM " + s.fed("federation_blobs") + " WHERE sha256 = " +
                          (s.sq ? "unhex(?1)" : "decode($1, 'hex')");
  const auto start = Clock::now();
  // All statements share one transaction, so the bound contains a single commit.
  raw->script("BEGIN");
  int n = 0;
  for (int h = 0; h < kHolders; ++h) {
    const std::string holder = salt + "-h" + std::to_string(h);
    // Both listings run before this holder's withdraws are inserted, so neither reads them back.
    for (int pass = 0; pass < 2; ++pass) raw->run(list, {holder});
    // The inclusive end gives 51 turns for 50 holds.
    for (int j = 0; j <= kHoldsPerHolder; ++j) {
      char uuid[40];
      // The counter runs on across holders, from 1 to 5100, so ids do not repeat within a call. A
      // second call on the same database would produce the same ids again.
      std::snprintf(uuid, sizeof uuid, "ffffffff-0000-4000-8000-%012x", static_cast<unsigned>(++n));
      raw->run(insert, {uuid, holder, "2026-03-01T10:00:00+00:00",
                        "{\"kind\":\"withdraws\",\"references_attestation_id\":\"x\"}"});
    }
    // Starts at 1 because index 0 is the shared content, whose hash does not follow this formula.
    // The hashing is inside the timed span.
    for (int j = 1; j < kHoldsPerHolder; ++j) raw->run(del, {hash_hex(holder + ":" + std::to_string(j))});
  }
  raw->script("COMMIT");
  return secs(start);
}

// One admission of `content` under `basis`; its seconds, or a negative number after a failure.
double admit(const Side& s, const Identity& id, const std::string& content, quarnnode::LegalBasis basis,
             quarnnode::TakedownReport& report) {
  auto directory = federation::directory_for(s.dispatch);
  quarnnode::TakedownNoticePayload notice;
  notice.content_sha256 = content;
  notice.legal_basis = basis;
  // The admission holds plain pointers to the dispatch, directory, signer and notice, so all four
  // must stay alive until the call returns.
  quarnnode::TakedownAdmission in;
  in.backend = &s.dispatch;
  in.directory = directory.get();
  in.local = id.signer.get();
  in.notice = &notice;
  // A fixed instant, so the admission is given the same time on every run. The result is
  // dereferenced unchecked because the literal is well formed.
  in.now = *json::parse_rfc3339("2026-03-01T10:00:00Z");
  // The clock starts after the directory and notice are built, so only the admission itself is
  // measured.
  const auto start = Clock::now();
  auto r = quarnnode::process_takedown_admission(in);
  const double took = secs(start);
  if (!r) {
    std::printf("  admission failed: %s\n", r.error().display().c_str());
    // A duration from a steady clock cannot be negative, so callers test for less than zero. The
    // report keeps its earlier contents in this case.
    return -1;
  }
  report = *r;
  return took;
}

void bench_admission(const Side& s, const Identity& id) {
  // Without eviction first (withdraws only), on a set of its own.
  const std::string withdrawn = hash_hex("withdrawn content");
  // Each measurement gets holders under its own salt, because an admission changes the set it
  // works on and a second one would not start from the same state.
  seed_holders(s, id, "wdr", withdrawn);
  quarnnode::TakedownReport report;
  const double withdraw_s = admit(s, id, withdrawn, quarnnode::LegalBasis::Dmca512, report);
  if (withdraw_s < 0) return;
  std::printf("  admission, %d holders (counter-notice basis, withdraws only): %.3f s  [withdraws %llu]\n", kHolders,
              withdraw_s, static_cast<unsigned long long>(report.withdraws_emitted));
  const std::string content = hash_hex("noticed content");
  seed_holders(s, id, "adm", content);
  // The same report object is overwritten as a whole, so the first run's counts, already printed,
  // do not mix with these.
  const double admission_s = admit(s, id, content, quarnnode::LegalBasis::CourtOrder, report);
  if (admission_s < 0) return;
  const auto* r = &report;

  // The bound: the signatures, then the statements on a second seeded set.
  const int signatures = kHolders * (kHoldsPerHolder + 1);
  auto start = Clock::now();
  for (int i = 0; i < signatures; ++i) {
    // The index makes each message different, so no two signatures cover the same bytes.
    const std::string evidence = "{\"kind\":\"withdraws\",\"references_attestation_id\":\"" + std::to_string(i) + "\"}";
    (void)id.signer->sign_hybrid(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(evidence.data()), evidence.size()));
  }
  const double sign_s = secs(start);
  // Seeding falls between the two timers and counts in neither part of the bound.
  seed_holders(s, id, "raw", hash_hex("raw content"));
  const double sql_s = raw_admission_statements(s, "raw");
  const double bound = sign_s + sql_s;
  std::printf("  admission, %d holders x %d holds (immediate): %.3f s  [seen %llu, withdraws %llu, evicted %llu]\n",
              kHolders, kHoldsPerHolder, admission_s, static_cast<unsigned long long>(r->holders_seen),
              static_cast<unsigned long long>(r->withdraws_emitted),
              static_cast<unsigned long long>(r->holders_evicted));
  // The printed factor is the bound divided by the admission: a bound of 2.0 s and an admission of
  // 2.5 s print 0.80x, and a slower engine gives a smaller number.
  std::printf("    bound: %.3f s (%d hybrid signatures %.3f s + raw statements %.3f s) -> %.2fx the bound\n", bound,
              signatures, sign_s, sql_s, bound / admission_s);
}

// `count` key grants to recipient "r" from ten publishers, ids from `first`.
void seed_grants(const Side& s, long first, long count) {
  const std::string sha = hash_hex("granted content");
  // SQLite is filled row by row through one prepared statement, PostgreSQL by a single INSERT ...
  // SELECT further down. Both must produce the same ids, authors and times for a given index.
  if (s.sq) {
    s.exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s.sq,
                       "INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, "
                       "subject_kind, author_id, payload, submitted_at, signature, signing_key_id, "
                       "signature_verified, dizoziz_row_hash, media_content_sha256, key_grant_recipient_key_id) "
                       "VALUES (?1, 'proposal', 'media', 'en', 'key_grant', ?2, ?3, ?4, 'sig', ?2, 1, 'sig', ?5, 'r')",
                       -1, &st, nullptr);
    for (long i = first; i < first + count; ++i) {
      char id[40], at[40];
      // The index in hex, padded to 12 digits, as lpad(to_hex(g), 12, '0') does on PostgreSQL: 255
      // ends in 0000000000ff.
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012lx", i);
      // Turns the index into seconds after the start of 2026: 99999 gives 2026-01-02T03:46:39. For
      // the indices used here this is the same instant PostgreSQL computes by adding g seconds.
      std::snprintf(at, sizeof at, "2026-%02ld-%02ldT%02ld:%02ld:%02ld.000000Z", 1 + (i / 2592000) % 12,
                    1 + (i / 86400) % 28, (i / 3600) % 24, (i / 60) % 60, i % 60);
      // Ten authors in rotation, so the "pub-3" that page_costs filters on owns 1000 of the first
      // 10^4 grants and 10^4 of 10^5.
      const std::string author = "pub-" + std::to_string(i % 10);
      const std::string payload =
          "{\"content_sha256\":\"" + sha + "\",\"key_validity_window\":{\"not_after\":\"2027-01-01T00:00:00Z\","
          "\"not_before\":\"2026-01-01T00:00:00Z\"},\"recipient_key_id\":\"r\",\"rizuror_version\":1,"
          "\"scope\":\"single_content\",\"scope_id\":\"s\",\"wrap_algorithm\":\"hpke_rfc9180_base_x25519_aes_gcm\","
          "\"wrapped_dek_base64\":\"AAAA\"}";
      // SQLITE_TRANSIENT makes SQLite copy the text. These strings die at the end of each turn
      // while the bindings survive the reset.
      sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, author.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, payload.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, at, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, sha.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A statement that has been stepped refuses new bindings until it is reset.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    s.exec("COMMIT");
    return;
  }
  // This is an SQL expression, not finished JSON; the INSERT evaluates it twice, as jsonb for
  // payload and as text for payload_text.
  const std::string payload =
      "json_build_object('content_sha256', '" + sha + "', 'key_validity_window', json_build_object('not_after', "
      "'2027-01-01T00:00:00Z', 'not_before', '2026-01-01T00:00:00Z'), 'recipient_key_id', 'r', 'rizuror_version', 1, "
      "'scope', 'single_content', 'scope_id', 's', 'wrap_algorithm', 'hpke_rfc9180_base_x25519_aes_gcm', "
      "'wrapped_dek_base64', 'AAAA')";
  // generate_series includes both ends, hence the minus one: first 10000 and count 90000 cover
  // 10000 to 99999.
  s.exec("INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
         "author_id, payload, payload_text, submitted_at, signature, signing_key_id, signature_verified, "
         "dizoziz_row_hash, media_content_sha256, key_grant_recipient_key_id) SELECT ('00000000-0000-4000-8000-' || "
         "lpad(to_hex(g), 12, '0'))::uuid, 'proposal', 'media', 'en', 'key_grant', 'pub-' || (g % 10), " + payload +
         "::jsonb, " + payload + "::text, TIMESTAMPTZ '2026-01-01T00:00:00Z' + g * interval '1 second', 'sig', "
         "'pub-' || (g % 10), TRUE, 'sig', '" + sha + "', 'r' FROM generate_series(" + std::to_string(first) + ", " +
         std::to_string(first + count - 1) + ") g");
  // Refreshes the planner's statistics after the bulk load, so the queries that follow are not
  // planned from figures for a much smaller table.
  s.exec("ANALYZE quarnnode.contributions");
}

// Seconds per filtered page and per raw read of the same rows.
std::pair<double, double> page_costs(const Side& s) {
  quarnnode::KeyGrantFilter filter;
  filter.publisher_key_id = "pub-3";
  std::size_t items = 0;
  auto start = Clock::now();
  for (int i = 0; i < kPageReps; ++i) {
    // No cursor is passed, so each repetition reads the first page again.
    auto page = quarnnode::list_key_grants_for_filtered(s.dispatch, "r", filter, std::nullopt, 100);
    if (!page) {
      std::printf("  page failed: %s\n", page.error().display().c_str());
      // Zeros mark a failed measurement; bench_backend checks the small run's page time before
      // dividing by it.
      return {0, 0};
    }
    items = page->items.size();
  }
  const double page_s = secs(start) / kPageReps;
  bench::Raw* raw = &s.raw();
  // Has neither the publisher filter nor a limit: it fetches all grants of the recipient, which is
  // what the filtered page has to go through to find its rows.
  const std::string sql =
      std::string("SELECT ") + (s.sq ? "contribution_id" : "contribution_id::text") +
      ", contribution_type, domain, language, subject_kind, author_id, " + (s.sq ? "payload" : "payload_text") +
      ", witness_set, submitted_at, signature FROM " + s.node("contributions") +
      " WHERE subject_kind = 'key_grant' AND key_grant_recipient_key_id = " + (s.sq ? "?1" : "$1") +
      " ORDER BY submitted_at DESC, contribution_id DESC";
  long rows = 0;
  start = Clock::now();
  // Assigned, not added up, so rows is the count of one read.
  for (int i = 0; i < kPageReps; ++i) rows = raw->run(sql, {"r"});
  const double raw_s = secs(start) / kPageReps;
  // The factor is raw time over page time: 20 ms raw against a 25 ms page prints 0.80x.
  std::printf("    page of %zu (publisher filter, limit 100): %.2f ms; raw SELECT of the %ld rows: %.2f ms (%.2fx)\n",
              items, page_s * 1e3, rows, raw_s * 1e3, raw_s / page_s);
  return {page_s, raw_s};
}

void bench_backend(const Side& s, const Identity& id) {
  std::printf("%s\n", s.name);
  bench_admission(s, id);
  std::printf("  key-grant page over 10^4 grants:\n");
  seed_grants(s, 0, 10000);
  const auto small = page_costs(s);
  std::printf("  key-grant page over 10^5 grants:\n");
  // Adds to the first batch, continuing its indices so the ids do not collide; the second
  // measurement then sees 100000 grants in total.
  seed_grants(s, 10000, 90000);
  const auto large = page_costs(s);
  // A zero page time means the first measurement failed, and there is no base to divide by.
  if (small.first > 0) {
    // The grants grow tenfold, so a factor near 10 means cost in proportion to them.
    std::printf("  growth 10^4 -> 10^5 grants: page %.1fx, raw SELECT %.1fx\n", large.first / small.first,
                large.second / small.second);
  }
}

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_takedown");
  const auto dir = std::filesystem::temp_directory_path() / ("bench_takedown_" + hex_suffix());
  std::filesystem::create_directories(dir);
  const auto loaded = quarn::bench_keys::load_hybrid_identity(dir);
  if (!loaded) return 1;
  // Refers into loaded, which has to stay in scope for both backends.
  const Identity& id = *loaded;

  {
    // The inner scope closes the SQLite scratch database before the PostgreSQL part begins.
    auto s = bench::ScratchSqlite::open("bench_takedown");
    if (!s) return 1;
    bench_backend(Side{"sqlite (file, WAL)", s->dispatch, s->handle, nullptr}, id);
  }

  bench::with_scratch_pg_database("qdz_bench_takedown_", [&](const std::string& dsn) {
    if (auto p = bench::ScratchPg::open("bench_takedown", dsn.c_str())) {
      // The null sq is what switches every helper to the PostgreSQL dialect.
      bench_backend(Side{"postgres", p->dispatch, nullptr, p->conn}, id);
    }
  });
  // With an error code, a failed removal does not throw, and the benchmark still exits with 0.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
