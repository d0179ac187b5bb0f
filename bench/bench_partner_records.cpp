// Partner records and membership pages per backend.
//
// put_partner_record (five founders, threshold 3) at licence histories of 1 and 1000 rows, beside
// the same run's bound: JCS of the envelope, three Ed25519 and three ML-DSA-65 verifications, and
// the raw history SELECT and INSERT (goal: at most 1.3x the bound's time). Then a 1000-row page of
// list_org_memberships_since over tables of 10^3 and 10^5 rows, as records and as the JSON text the
// method answers, beside its raw SELECT (goal >= 0.8x the raw rate). The three page forms take turns
// in blocks and each page is timed alone: the figures are medians of 100 pages per side (means
// beside them), steadier on a busy machine than one mean of 20 pages in a row. Both raw pages copy
// every value of every row out of the statement (as any client of it would), as the call must read
// them all to return them. SQLite in a file; PostgreSQL when QUARN_TEST_PG_DSN is set. Never asserts timings.
//
// On SQLite the commit that takes the write-ahead log past its checkpoint size pays the checkpoint
// and its fsyncs (tens of ms, a large share of 60 admissions), whichever side it falls to, and the
// log starts out holding the migrations' pages. Both timed loops therefore start from a checkpointed
// log (untimed); each writes the same rows, too few to reach the next checkpoint.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "federation/directory/backends.hpp"
#include "federation/directory/organizations/organizations.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/jcs.hpp"
#include "build_type.hpp"
#include "scratch_backends.hpp"

namespace {

namespace fed = quarn::federation;
namespace crypto = quarn::crypto;
namespace json = quarn::json;
using Clock = std::chrono::steady_clock;

constexpr int kAdmissions = 60;
constexpr int kPage = 1000;
// Pages are timed one by one in kPageBlocks rounds of kPagesPerBlock pages per side.
constexpr int kPageBlocks = 25;
constexpr int kPagesPerBlock = 4;

crypto::ByteView view(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

struct Founder {
  std::string id;
  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair pq;
};

std::vector<Founder> make_founders() {
  std::vector<Founder> out;
  for (int i = 0; i < 5; ++i) {
    auto ed = crypto::ed25519_generate();
    auto pq = crypto::mldsa65_generate();
    out.push_back(Founder{"f" + std::to_string(i), std::move(*ed), std::move(pq->key_pair)});
  }
  return out;
}

std::vector<fed::ThresholdMember> roster_of(const std::vector<Founder>& founders) {
  std::vector<fed::ThresholdMember> out;
  for (const auto& f : founders)
    out.push_back({f.id, crypto::base64_encode(f.ed.public_key), crypto::base64_encode(f.pq.public_key),
                   quarn::verify::ThresholdRole::Founder});
  return out;
}

fed::SignedPartnerRecord record(const std::vector<Founder>& founders, const std::string& license, std::uint64_t rev,
                                std::int64_t at) {
  fed::PartnerRecord r;
  r.attestation_id = license + "-" + std::to_string(rev);
  r.license_id = license;
  r.partner_id = "p";
  r.org_id = "o";
  r.license_type = "standard";
  r.max_autonomy_tier = "A2";
  r.status = "active";
  r.revision = rev;
  r.issued_at = json::Timestamp{at, 0};
  r.expires_at = json::Timestamp{at + 86400 * 365, 0};
  r.asserted_at = json::Timestamp{at, 0};
  r.signed_envelope = *json::parse(R"({"capabilities_granted":["a","b","c"],"license_id":")" + license +
                                   R"(","revision":)" + std::to_string(rev) + "}");
  fed::SignedPartnerRecord s{std::move(r), {}, 3};
  const std::string bytes = *quarn::verify::jcs_canonicalize(s.partner_record.signed_envelope);
  for (int i = 0; i < 3; ++i) {
    const auto& f = founders[static_cast<std::size_t>(i)];
    auto ed = crypto::ed25519_sign(f.ed.seed, view(bytes));
    crypto::Bytes classical(ed->begin(), ed->end());
    crypto::Bytes m(bytes.begin(), bytes.end());
    m.insert(m.end(), classical.begin(), classical.end());
    auto pq = crypto::mldsa65_sign(f.pq.secret_key, m);
    s.steward_signatures.push_back({f.id, crypto::base64_encode(classical), crypto::base64_encode(*pq)});
  }
  return s;
}

// The bound of one admission: the verifications and the two raw statements.
double bound_seconds(const std::vector<Founder>& founders, const std::vector<fed::SignedPartnerRecord>& records,
                     const std::function<void(const fed::SignedPartnerRecord&)>& raw_select_insert) {
  const auto start = Clock::now();
  for (const auto& s : records) {
    const std::string bytes = *quarn::verify::jcs_canonicalize(s.partner_record.signed_envelope);
    for (std::size_t i = 0; i < 3; ++i) {
      auto sig = crypto::base64_decode(s.steward_signatures[i].ed25519_signature_base64);
      (void)crypto::verify_ed25519(founders[i].ed.public_key, view(bytes), *sig);
      auto pq = crypto::base64_decode(*s.steward_signatures[i].mldsa65_signature_base64);
      crypto::Bytes m(bytes.begin(), bytes.end());
      m.insert(m.end(), sig->begin(), sig->end());
      (void)crypto::verify_ml_dsa_65(founders[i].pq.public_key, m, *pq);
    }
    raw_select_insert(s);
  }
  return seconds(Clock::now() - start);
}

struct Raw {
  std::function<void(const fed::SignedPartnerRecord&)> select_insert;
  std::function<void()> settle;  // untimed, before each timed loop: a WAL checkpoint on SQLite
  std::function<void(int rows)> fill_memberships;  // synthetic rows, one second apart
  std::function<int(const std::string& since)> page_select;
};

void run(const char* label, fed::FederationDirectory& dir, const Raw& raw) {
  const auto founders = make_founders();
  const auto roster = roster_of(founders);
  std::printf("[%s]\n", label);
  // QUARN_BENCH_PAGES_ONLY=1 leaves the admissions out, to profile the pages alone.
  const char* pages_only = std::getenv("QUARN_BENCH_PAGES_ONLY");
  const bool admissions = pages_only == nullptr || std::atoi(pages_only) == 0;
  for (int history : {1, 1000}) {
    if (!admissions) break;
    const std::string license = std::string(label) + "-L" + std::to_string(history);
    std::int64_t at = 1767225600;
    for (int i = 0; i < history; ++i)
      (void)dir.put_partner_record(record(founders, license, static_cast<std::uint64_t>(i), at), roster);
    std::vector<fed::SignedPartnerRecord> mine, bound_rows;
    for (int i = 0; i < kAdmissions; ++i) {
      mine.push_back(record(founders, license, static_cast<std::uint64_t>(history + i), at));
      // The bound reads the same licence's history and inserts beside it under other ids.
      auto row = record(founders, license, static_cast<std::uint64_t>(history + kAdmissions + i), at);
      row.partner_record.attestation_id += "-raw";
      bound_rows.push_back(std::move(row));
    }
    if (raw.settle) raw.settle();
    const auto start = Clock::now();
    for (auto& s : mine)
      if (auto r = dir.put_partner_record(s, roster); !r) std::fprintf(stderr, "admit: %s\n", r.error().display().c_str());
    const double engine = seconds(Clock::now() - start);
    if (raw.settle) raw.settle();
    const double bound = bound_seconds(founders, bound_rows, raw.select_insert);
    std::printf("  put_partner_record, history %4d: %8.3f ms  bound %8.3f ms  ratio %5.2f (goal <= 1.30)\n",
                history, engine * 1000 / kAdmissions, bound * 1000 / kAdmissions, engine / bound);
  }
  int filled = 0;
  for (int rows : {1000, 100000}) {
    raw.fill_memberships(rows - filled);
    filled = rows;
    const std::string since_text = "2026-01-01T00:00:00Z";
    auto since = fed::organizations::parse_since(since_text);
    // The raw page, the method's JSON page and the page as records take turns in blocks, so that
    // all three see the same moments of a busy machine; each page is timed alone and the figures
    // are the medians (and means) of kPageBlocks x kPagesPerBlock pages per side.
    std::vector<double> engine_times, raw_times, json_times;
    std::size_t got = 0, text_bytes = 0;
    int raw_rows = 0;
    (void)raw.page_select(since_text);  // warm: statements prepared, pages cached, on both sides
    (void)dir.list_org_memberships_since(*since, kPage);
    (void)dir.list_org_memberships_since_json(*since, kPage);
    for (int block = 0; block < kPageBlocks; ++block) {
      for (int i = 0; i < kPagesPerBlock; ++i) {
        const auto start = Clock::now();
        raw_rows = raw.page_select(since_text);
        raw_times.push_back(seconds(Clock::now() - start));
      }
      for (int i = 0; i < kPagesPerBlock; ++i) {
        // The method's answer: the page written as JSON while its rows are read.
        const auto start = Clock::now();
        text_bytes = dir.list_org_memberships_since_json(*since, kPage)->size();
        json_times.push_back(seconds(Clock::now() - start));
      }
      for (int i = 0; i < kPagesPerBlock; ++i) {
        const auto start = Clock::now();
        got = dir.list_org_memberships_since(*since, kPage)->size();
        engine_times.push_back(seconds(Clock::now() - start));
      }
    }
    const double bound = median(raw_times), engine = median(engine_times), as_json = median(json_times);
    std::printf("  list_org_memberships_since page of %zu over %6d rows (medians of %d pages, in turns): "
                "raw (%d rows) %8.3f ms; as records %8.3f ms  rate ratio %5.2f; as the method's JSON (%zu bytes) "
                "%8.3f ms  rate ratio %5.2f (goal >= 0.80); ratios of means %5.2f / %5.2f\n",
                got, rows, kPageBlocks * kPagesPerBlock, raw_rows, bound * 1000, engine * 1000, bound / engine,
                text_bytes, as_json * 1000, bound / as_json, mean(raw_times) / mean(engine_times),
                mean(raw_times) / mean(json_times));
  }
}

// Where the raw PostgreSQL page leaves the number of bytes it copied, so that the copies stay.
volatile std::size_t copied_bytes = 0;

constexpr const char* kSqliteFill =
    "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
    "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, dizoziz_row_hash) "
    "SELECT printf('m%08d', i), 'u' || i, 'o', 'viewer', 'active', "
    "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i, 'unixepoch'), 'k', '{\"n\":1}', 'sig', 'h' FROM n";

constexpr const char* kPgFill =
    "INSERT INTO quarnvorn.federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, dizoziz_row_hash) "
    "SELECT 'm' || lpad(i::text, 8, '0'), 'u' || i, 'o', 'viewer', 'active', to_timestamp(1767225600 + i), 'k', "
    "'{\"n\":1}'::json, 'sig', 'h' FROM generate_series($1::bigint, $2::bigint - 1) AS i";

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_partner_records");
  if (auto s = quarn::bench::ScratchSqlite::open("bench_partner_records")) {
    fed::SqliteFederationDirectory dir(s->dispatch.sqlite);
    auto backend = s->dispatch.sqlite;
    int next = 0;
    Raw raw;
    raw.select_insert = [backend](const fed::SignedPartnerRecord& s) {
      const auto& r = s.partner_record;
      auto lease = backend->lock();
      auto stmt = lease->prepare("SELECT revision FROM federation_partner_records WHERE license_id = ?1");
      (void)stmt->bind_all(r.license_id);
      for (auto more = stmt->step(); more && *more; more = stmt->step()) (void)stmt->i64(0);
      using fed::sqlite_text::sqlite_time;
      (void)lease->execute(
          "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
          "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, "
          "issued_at, expires_at, asserted_at, signed_envelope, withdrawn_at, dizoziz_row_hash, steward_signatures, "
          "threshold) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)",
          r.attestation_id, r.license_id, r.partner_id, r.org_id, r.license_type, r.max_autonomy_tier,
          std::int64_t{1}, std::int64_t{5}, std::int64_t{24}, r.status, static_cast<std::int64_t>(r.revision),
          sqlite_time(r.issued_at), sqlite_time(r.expires_at), sqlite_time(r.asserted_at),
          json::to_text(r.signed_envelope), std::optional<std::string>{}, std::string(64, '0'),
          json::encode(s.steward_signatures), std::int64_t{3});
    };
    raw.settle = [backend] {
      auto lease = backend->lock();
      (void)lease->execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
    };
    raw.fill_memberships = [backend, &next](int rows) {
      auto lease = backend->lock();
      (void)lease->execute(kSqliteFill, std::int64_t{next}, std::int64_t{next + rows});
      next += rows;
    };
    raw.page_select = [backend](const std::string& since) {
      auto lease = backend->lock();
      auto stmt = lease->prepare(
          "SELECT * FROM federation_org_memberships WHERE asserted_at > ?1 ORDER BY asserted_at, attestation_id "
          "LIMIT 1000");
      // Bound without a copy: the text must outlive the steps.
      const std::string bound = since.substr(0, 19) + "+00:00";
      (void)stmt->bind_all(bound);
      int n = 0;
      for (auto more = stmt->step(); more && *more; more = stmt->step()) {
        for (int c = 0; c < 13; ++c) (void)stmt->opt_text(c);
        ++n;
      }
      return n;
    };
    run("sqlite", dir, raw);
  }
  const char* dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (!dsn) {
    std::printf("[postgres] skipped (set QUARN_TEST_PG_DSN)\n");
    return 0;
  }
  if (auto s = quarn::bench::ScratchPg::open("bench_partner_records", dsn)) {
    s->exec("DELETE FROM quarnvorn.federation_org_memberships WHERE org_id = 'o'");
    s->exec("DELETE FROM quarnvorn.federation_partner_records WHERE license_id LIKE 'postgres-L%'");
    fed::PostgresFederationDirectory dir(s->dispatch.postgres);
    PGconn* conn = s->conn;
    int next = 0;
    Raw raw;
    raw.select_insert = [conn](const fed::SignedPartnerRecord& s) {
      const auto& r = s.partner_record;
      const char* select_params[] = {r.license_id.c_str()};
      PQclear(PQexecParams(conn, "SELECT revision FROM quarnvorn.federation_partner_records WHERE license_id = $1", 1,
                           nullptr, select_params, nullptr, nullptr, 0));
      const std::string envelope = json::to_text(r.signed_envelope);
      const std::string sigs = json::encode(s.steward_signatures);
      const std::string rev = std::to_string(r.revision);
      const std::string at = json::format_rfc3339(r.asserted_at);
      const char* p[] = {r.attestation_id.c_str(), r.license_id.c_str(), envelope.c_str(), sigs.c_str(),
                         rev.c_str(), at.c_str()};
      PQclear(PQexecParams(
          conn,
          "INSERT INTO quarnvorn.federation_partner_records (attestation_id, license_id, partner_id, org_id, "
          "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, "
          "revision, issued_at, expires_at, asserted_at, signed_envelope, dizoziz_row_hash, steward_signatures, "
          "threshold) VALUES ($1, $2, 'p', 'o', 'standard', 'A2', true, 5, 24, 'active', $5::bigint, $6, $6, $6, "
          "$3::json, 'h', $4::jsonb, 3)",
          6, nullptr, p, nullptr, nullptr, 0));
    };
    raw.fill_memberships = [conn, &next](int rows) {
      const std::string a = std::to_string(next), b = std::to_string(next + rows);
      const char* p[] = {a.c_str(), b.c_str()};
      PQclear(PQexecParams(conn, kPgFill, 2, nullptr, p, nullptr, nullptr, 0));
      PQclear(PQexec(conn, "ANALYZE quarnvorn.federation_org_memberships"));
      next += rows;
    };
    raw.page_select = [conn](const std::string& since) {
      const char* p[] = {since.c_str()};
      PGresult* r = PQexecParams(conn,
                                 "SELECT * FROM quarnvorn.federation_org_memberships WHERE asserted_at > $1 "
                                 "ORDER BY asserted_at, attestation_id COLLATE \"C\" LIMIT 1000",
                                 1, nullptr, p, nullptr, nullptr, 0);
      // Every value of every row copied out of the result, as the SQLite bound reads each column
      // as text: the values the call must read to return them.
      const int n = PQntuples(r), columns = PQnfields(r);
      std::size_t bytes = 0;
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < columns; ++c) {
          if (PQgetisnull(r, i, c)) continue;
          const std::string value(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c)));
          bytes += value.size();
        }
      }
      copied_bytes = bytes;
      PQclear(r);
      return n;
    };
    run("postgres", dir, raw);
    s->exec("DELETE FROM quarnvorn.federation_org_memberships WHERE org_id = 'o'");
  }
  return 0;
}
