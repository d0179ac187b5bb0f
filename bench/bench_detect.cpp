// Secret detection beside its raw bound, per backend.
//
//   new values        process_incoming_text over 4 KiB with 10 patterns and 5 new values, against
//                     the same run's raw work: the 10 RE2 scans, then per value HMAC-SHA-256,
//                     PBKDF2 (600000 iterations), AES-256-GCM and one prepared INSERT
//   claimed values    the same text again (every value stored), against the scans plus per value
//                     HMAC-SHA-256 and one indexed SELECT by content_hmac; and against the bound of
//                     everything such a call must do: that, plus the catalogue's SELECT, one
//                     active-key SELECT and the call's own 5 access-log rows (one per claim, with its
//                     secret_uuid and purpose text: the same columns, so the same indexes written)
//                     in one transaction (the engine call and this bound run in alternating turns, so
//                     that each follows the other's commit half the time); and the medians of the same
//                     per-call times: on a file, the commit that takes the write-ahead log past its
//                     checkpoint size pays the checkpoint and its fsyncs (up to tens of ms), whichever
//                     side it falls to, so a few calls can move a mean of 60 calls by more than the
//                     call itself costs; and the medians of the same calls' thread CPU times, which
//                     waits do not move
//   scan 4 / 64 KiB   text without secrets, 4 KiB against 64 KiB: the call, and the scans alone
//
// SQLite always (a temporary file); PostgreSQL when QUARN_TEST_PG_DSN names a server (its secrets
// tables are emptied first: use a scratch database). Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "engine/backend.hpp"
#include "json/reader.hpp"
#include "quarn/crypto/hash.hpp"
#include "secrets/core/cipher.hpp"
#include "secrets/master_key/store.hpp"
#include "secrets/service/scan.hpp"
#include "secrets/service/service.hpp"
#include "secrets/service/store.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

using namespace quarn;
using namespace quarn::secrets;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPatterns = 10;
constexpr int kValues = 5;
// QUARN_BENCH_CLAIMED_ROUNDS=<n> runs one new-values round and n claimed rounds, to profile the
// claimed path without the key derivations of new values drowning it.
int kNewRounds = 3;
int kClaimedRounds = 20;
constexpr int kScanRounds = 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// This thread's CPU time in seconds: steadier than the wall clock on a busy machine, and blind to
// waits (locks, I/O), which the wall-clock figures show.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string pattern_regex(int i) { return "vnd" + std::to_string(i) + "_[A-Za-z0-9]{48}"; }

std::string catalogue_json() {
  std::string out = "{\"patterns\":[";
  for (int i = 0; i < kPatterns; ++i) {
    if (i) out.push_back(',');
    out += "{\"regex\":\"" + pattern_regex(i) + "\",\"description\":\"vendor " + std::to_string(i) + " key\"}";
  }
  return out + "],\"version\":1}";
}

// Prose of `bytes` bytes with one value of each of the first kValues patterns spread through it.
std::string text_with_values(std::size_t bytes, std::mt19937_64& rng, std::vector<std::string>* values) {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static const std::string kFiller = "the quick brown fox jumps over the lazy dog, 1234 times; ";
  std::string text;
  const int n = values ? kValues : 0;
  for (int v = 0; v <= n; ++v) {
    while (text.size() < bytes * static_cast<std::size_t>(v + 1) / static_cast<std::size_t>(n + 1)) text += kFiller;
    if (v == n) break;
    std::string value = "vnd" + std::to_string(v) + "_";
    for (int k = 0; k < 48; ++k) value.push_back(kAlnum[rng() % 62]);
    text += value + " ";
    values->push_back(std::move(value));
  }
  text.resize(bytes, ' ');
  return text;
}

struct Raw {
  std::function<void(const SealedValue&, const crypto::Sha256Digest&, const std::string& uuid)> insert;
  std::function<void(const crypto::Sha256Digest&)> select_by_hmac;
  // The reads every detection call makes once: the catalogue row and the active master key.
  std::function<void()> catalogue;
  std::function<void()> active_key;
  // The access-log rows of a call in one transaction, with its secret_uuid and purpose (secret_uuid
  // is indexed where it is set, so rows without one would skip work the call does).
  std::function<void(const std::vector<std::pair<std::string, std::string>>& rows)> log_call_rows;
  std::function<void()> clear;
};

// The patterns compiled once, before any timing: the engine keeps compiled patterns across calls, so
// the bound pays only for the scans.
void scans(const std::string& text) {
  static const std::vector<CompiledPattern> compiled = [] {
    std::vector<CompiledPattern> out;
    for (int i = 0; i < kPatterns; ++i) out.push_back(std::move(*CompiledPattern::compile(pattern_regex(i))));
    return out;
  }();
  for (const auto& p : compiled) (void)p.distinct_matches(text);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void line(const char* what, double engine_s, double raw_s) {
  std::printf("  %-34s engine %9.3f ms   raw %9.3f ms   ratio %.3f\n", what, engine_s * 1e3, raw_s * 1e3,
              raw_s / engine_s);
}

void run(const char* name, const engine::BackendDispatch& b, const Raw& raw) {
  std::printf("%s\n", name);
  raw.clear();
  auto key = engine::with_store<master_key::Store>(
      b, [](auto& s) { return s.rotate_master_key(std::nullopt, "bench"); });
  if (!key) {
    std::printf("  rotate failed: %s\n", key.error().display().c_str());
    return;
  }
  const auto master = software_key_get(key->key_ref());
  SecretsService service(b);
  auto config = json::parse(catalogue_json());
  if (auto u = engine::with_store<secrets::service::Store>(
          b, [&](auto& s) { return s.update_filter_config(FilterUpdateRequest{"global", *config}, "bench"); });
      !u) {
    std::printf("  catalogue failed: %s\n", u.error().display().c_str());
    return;
  }
  std::mt19937_64 rng(42);
  double engine_new = 0, raw_new = 0, engine_claimed = 0, raw_claimed = 0, raw_required = 0;
  std::vector<double> engine_calls, required_calls;  // per call, for the medians
  std::vector<double> engine_cpu, required_cpu;      // the same calls' thread CPU times
  for (int round = 0; round < kNewRounds; ++round) {
    std::vector<std::string> values;
    const std::string text = text_with_values(4096, rng, &values);
    auto t0 = Clock::now();
    auto found = service.process_incoming_text(text, "bench", "bench");
    engine_new += seconds_since(t0);
    if (!found || found->refs.size() != kValues) {
      std::printf("  detection failed: %s\n", found ? "wrong count" : found.error().display().c_str());
      return;
    }
    // The access-log rows a call over the same text writes once every value is claimed.
    std::vector<std::pair<std::string, std::string>> call_rows;
    for (const auto& ref : found->refs) {
      call_rows.emplace_back(ref.uuid, "try_claim_secret already_claimed: " + ref.description);
    }
    // The raw bound of the same text, with values of its own so that its INSERTs are new too.
    std::vector<std::string> raw_values;
    const std::string raw_text = text_with_values(4096, rng, &raw_values);
    t0 = Clock::now();
    scans(raw_text);
    for (const auto& v : raw_values) {
      const auto hmac = crypto::hmac_sha256(*master, crypto::as_bytes(v));
      auto sealed = seal_value(*master, crypto::as_bytes(v));
      raw.insert(*sealed, hmac, new_v4_uuid().to_string());
    }
    raw_new += seconds_since(t0);
    // The same text again: every value is claimed already.
    const auto engine_call = [&] {
      const auto t = Clock::now();
      const double c = thread_cpu_seconds();
      (void)service.process_incoming_text(text, "bench", "bench");
      engine_cpu.push_back(thread_cpu_seconds() - c);
      engine_calls.push_back(seconds_since(t));
      engine_claimed += engine_calls.back();
    };
    const auto required_call = [&] {
      const auto t = Clock::now();
      const double c = thread_cpu_seconds();
      raw.catalogue();
      scans(text);
      raw.active_key();
      for (const auto& v : values) raw.select_by_hmac(crypto::hmac_sha256(*master, crypto::as_bytes(v)));
      raw.log_call_rows(call_rows);
      required_cpu.push_back(thread_cpu_seconds() - c);
      required_calls.push_back(seconds_since(t));
      raw_required += required_calls.back();
    };
    // The first read after a commit takes the WAL's read mark forward (an exclusive lock of its
    // slot, and its syscalls) where the reads after it only share it: each iteration's untimed raw
    // scans and SELECTs come first and take it after the previous iteration's commit, then the
    // engine call and the bound alternate in turns, each one following the other's commit half the
    // time.
    for (int again = 0; again < kClaimedRounds; ++again) {
      t0 = Clock::now();
      scans(text);
      for (const auto& v : values) raw.select_by_hmac(crypto::hmac_sha256(*master, crypto::as_bytes(v)));
      raw_claimed += seconds_since(t0);
      if (again % 2 == 0) {
        engine_call();
        required_call();
      } else {
        required_call();
        engine_call();
      }
    }
  }
  line("4 KiB, 10 patterns, 5 new values", engine_new / kNewRounds, raw_new / kNewRounds);
  const int kClaimedRuns = kNewRounds * kClaimedRounds;
  line("4 KiB, 10 patterns, 5 claimed values", engine_claimed / kClaimedRuns, raw_claimed / kClaimedRuns);
  std::printf("    (all required work: the catalogue and active-key reads, the scans, 5 x HMAC and SELECT, and\n"
              "     the call's own 5 access-log rows in one transaction, with its secret_uuid and purpose;\n"
              "     the engine call and this bound alternate in turns, each after the other's commit half the time)\n");
  line("  the same, raw = all required work", engine_claimed / kClaimedRuns, raw_required / kClaimedRuns);
  line("  medians: all required work", median(engine_calls), median(required_calls));
  line("  CPU medians: all required work", median(engine_cpu), median(required_cpu));
  double per_size[2] = {};
  const std::size_t sizes[2] = {4096, 65536};
  for (int s = 0; s < 2; ++s) {
    const std::string text = text_with_values(sizes[s], rng, nullptr);
    (void)service.process_incoming_text(text, "bench", "bench");
    const auto t0 = Clock::now();
    for (int i = 0; i < kScanRounds; ++i) (void)service.process_incoming_text(text, "bench", "bench");
    per_size[s] = seconds_since(t0) / kScanRounds;
  }
  std::printf("  no secrets, 10 patterns:           4 KiB %8.3f ms   64 KiB %8.3f ms   growth %.1fx for 16x text\n",
              per_size[0] * 1e3, per_size[1] * 1e3, per_size[1] / per_size[0]);
  // The scans alone (compilation left out), where the text's length shows.
  double scan_only[2] = {};
  for (int s = 0; s < 2; ++s) {
    const std::string text = text_with_values(sizes[s], rng, nullptr);
    std::vector<CompiledPattern> compiled;
    for (int i = 0; i < kPatterns; ++i) compiled.push_back(std::move(*CompiledPattern::compile(pattern_regex(i))));
    const auto t0 = Clock::now();
    for (int i = 0; i < kScanRounds; ++i) {
      for (const auto& p : compiled) (void)p.distinct_matches(text);
    }
    scan_only[s] = seconds_since(t0) / kScanRounds;
  }
  std::printf("  the 10 scans alone:                4 KiB %8.3f ms   64 KiB %8.3f ms   growth %.1fx for 16x text\n",
              scan_only[0] * 1e3, scan_only[1] * 1e3, scan_only[1] / scan_only[0]);
}

constexpr const char* kSqliteInsert =
    "INSERT INTO quarnvorn_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
    "description, sensitivity_level, detected_pattern, context_hint, source_message_id, auto_decapsulate_for_actions, "
    "manual_access_only, content_hmac ) VALUES (?1, ?2, 'k', ?3, ?4, 'raw', 'high', 'manual', NULL, NULL, '[]', 0, ?5)";
constexpr const char* kSqliteSelect =
    "SELECT secret_uuid, description, context_hint, sensitivity_level, detected_pattern, auto_decapsulate_for_actions, "
    "created_at, last_accessed FROM quarnvorn_secrets_secrets WHERE content_hmac = ?1";
constexpr const char* kPgInsert =
    "INSERT INTO quarnvorn_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
    "description, sensitivity_level, detected_pattern, context_hint, source_message_id, auto_decapsulate_for_actions, "
    "manual_access_only, content_hmac ) VALUES ($1, $2, 'k', $3, $4, 'raw', 'high', 'manual', NULL, NULL, '{}', "
    "false, $5)";
constexpr const char* kPgSelect =
    "SELECT secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
    "auto_decapsulate_for_actions, created_at, last_accessed FROM quarnvorn_secrets.secrets WHERE content_hmac = $1";

constexpr const char* kSqliteCallLog =
    "INSERT INTO quarnvorn_secrets_access_log (secret_uuid, accessor, operation, purpose, success) VALUES "
    "(?1, 'bench', 'store', ?2, 1)";
constexpr const char* kPgCallLog =
    "INSERT INTO quarnvorn_secrets.access_log (secret_uuid, accessor, operation, purpose, success) VALUES "
    "($1, 'bench', 'store', $2, true)";
constexpr const char* kSqliteCatalogue =
    "SELECT config_id, config_value, version, updated_at, updated_by FROM quarnvorn_secrets_filter_config WHERE "
    "config_id = 'global'";
constexpr const char* kPgCatalogue =
    "SELECT config_id, config_value::text, version, updated_at, updated_by FROM quarnvorn_secrets.filter_config WHERE "
    "config_id = 'global'";
constexpr const char* kSqliteActiveKey =
    "SELECT key_ref, key_kind, descriptor FROM quarnvorn_secrets_master_key_meta WHERE activated_at IS NOT NULL AND "
    "deactivated_at IS NULL ORDER BY activated_at DESC LIMIT 2";
constexpr const char* kPgActiveKey =
    "SELECT key_ref, key_kind, descriptor FROM quarnvorn_secrets.master_key_meta WHERE activated_at IS NOT NULL AND "
    "deactivated_at IS NULL";

}  // namespace

int main() {
  std::printf("bench_detect (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  if (const char* rounds = std::getenv("QUARN_BENCH_CLAIMED_ROUNDS"); rounds != nullptr && std::atoi(rounds) > 0) {
    kNewRounds = 1;
    kClaimedRounds = std::atoi(rounds);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("bench_detect_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto db = store::SqliteBackend::open("sqlite://" + (dir / "bench.db").string());
    if (!db) {
      std::printf("sqlite open failed: %s\n", db.error().message.c_str());
      return 1;
    }
    auto sq = *db;
    Raw raw;
    raw.insert = [&](const SealedValue& s, const crypto::Sha256Digest& hmac, const std::string& uuid) {
      auto lease = sq->lock();
      (void)lease->execute(kSqliteInsert, uuid, s.encrypted_value, s.salt, s.nonce,
                           std::span<const std::uint8_t>(hmac));
    };
    raw.select_by_hmac = [&](const crypto::Sha256Digest& hmac) {
      auto lease = sq->lock();
      (void)lease->query_optional(kSqliteSelect, [](store::SqliteRow& r) { return r.opt_text(0); },
                                  std::span<const std::uint8_t>(hmac));
    };
    raw.catalogue = [&] {
      auto lease = sq->lock();
      (void)lease->query_optional(kSqliteCatalogue, [](store::SqliteRow& r) { return r.text(1); });
    };
    raw.active_key = [&] {
      auto lease = sq->lock();
      (void)lease->query_optional(kSqliteActiveKey, [](store::SqliteRow& r) { return r.text(0); });
    };
    raw.log_call_rows = [&](const std::vector<std::pair<std::string, std::string>>& rows) {
      auto lease = sq->lock();
      auto tx = lease->begin();
      for (const auto& [uuid, purpose] : rows) (void)lease->execute(kSqliteCallLog, uuid, purpose);
      if (tx) (void)tx->commit();
    };
    raw.clear = [&] {
      auto lease = sq->lock();
      (void)lease->execute_batch("DELETE FROM quarnvorn_secrets_secrets; DELETE FROM quarnvorn_secrets_access_log;");
    };
    run("SQLite (file)", engine::BackendDispatch{engine::BackendKind::Sqlite, sq, nullptr}, raw);
  }
  std::filesystem::remove_all(dir);
  const char* dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("PostgreSQL: skipped (set QUARN_TEST_PG_DSN)\n");
    return 0;
  }
  auto pgb = store::pg::PostgresBackend::connect(dsn);
  if (!pgb) {
    std::printf("postgres connect failed: %s\n", pgb.error().c_str());
    return 1;
  }
  namespace pg = store::pg;
  auto p = *pgb;
  Raw raw;
  raw.insert = [&](const SealedValue& s, const crypto::Sha256Digest& hmac, const std::string& uuid) {
    auto c = p->checkout();
    (void)(*c)->execute(kPgInsert, {pg::uuid(*pg::Uuid::parse(uuid)), pg::bytea(s.encrypted_value), pg::bytea(s.salt),
                                    pg::bytea(s.nonce), pg::bytea(std::span<const std::uint8_t>(hmac))});
  };
  raw.select_by_hmac = [&](const crypto::Sha256Digest& hmac) {
    auto c = p->checkout();
    (void)(*c)->query_opt(kPgSelect, {pg::bytea(std::span<const std::uint8_t>(hmac))});
  };
  raw.catalogue = [&] {
    auto c = p->checkout();
    (void)(*c)->query_opt(kPgCatalogue, {});
  };
  raw.active_key = [&] {
    auto c = p->checkout();
    (void)(*c)->query(kPgActiveKey, {});
  };
  raw.log_call_rows = [&](const std::vector<std::pair<std::string, std::string>>& rows) {
    auto c = p->checkout();
    auto tx = (*c)->begin();
    for (const auto& [uuid, purpose] : rows) {
      (void)(*c)->execute(kPgCallLog, {pg::uuid(*pg::Uuid::parse(uuid)), pg::text(purpose)});
    }
    if (tx) (void)tx->commit();
  };
  raw.clear = [&] {
    auto c = p->checkout();
    (void)(*c)->batch_execute(
        "DELETE FROM quarnvorn_secrets.secrets; DELETE FROM quarnvorn_secrets.access_log; "
        "UPDATE quarnvorn_secrets.master_key_meta SET deactivated_at = NOW() WHERE deactivated_at IS NULL");
  };
  run("PostgreSQL", engine::BackendDispatch{engine::BackendKind::Postgres, nullptr, p}, raw);
  return 0;
}
