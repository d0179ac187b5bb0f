// Trace ingest throughput on each backend: signed batches of 50 traces x 10 components (3 of them
// LLM calls, about 1 MB a batch), schema versions 2.7.9 and 3.0.0, with verification on and off.
//
// Beside each figure it prints the same run's bound: the summed cost of the crypto a batch needs
// (per trace one Ed25519 and one ML-DSA-65 verify, per component one scrub signature) plus a raw
// prepared insert of the same rows (event rows, LLM-call rows, one per-trace listing row a trace
// and the batch's one per-task listing row; on PostgreSQL in the same multi-row statements as the
// engine, so the bound pays the engine's round trips and no more). Each batch is ingested, then its
// crypto and its raw insert are timed, in turn, so both sides see the same machine state. Goal:
// ingest at >= 85% of the bound on SQLite and >= 70% on PostgreSQL. A long-lived agent's batch
// (1000, then 20000 stored traces) is timed beside a new agent's, taking turns: the ratio must stay
// near 1. The resident set size is printed before and after a long run of batches of new traces,
// which must stay flat. PostgreSQL runs when QUARN_BENCH_PG_DSN (or QUARN_TEST_PG_DSN) is set.
//
// Usage: bench_ingest [batches per figure, default 20] [batches of the memory run, default 200]
// QUARN_BENCH_SQLITE_PRAGMAS runs extra PRAGMA statements on the engine's SQLite connection first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include "engine/backend.hpp"
#include "federation/directory/directory.hpp"
#include "ingest/pipeline.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/trace.hpp"
#include "quarn/verify/trace_signed_bytes.hpp"
#include "scrub/scrubber.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "build_type.hpp"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

constexpr int kTraces = 50;
constexpr int kComponents = 10;
constexpr int kLlmCalls = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_ingest: %s\n", what.c_str());
  std::exit(1);
}

crypto::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The scrub signer: Ed25519 over a seed held in memory.
class SeedSigner final : public keyring::HardwareSigner {
 public:
  explicit SeedSigner(crypto::SecretBytes seed) : seed_(std::move(seed)) {}
  keyring::ClassicalAlgorithm algorithm() const override { return keyring::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<crypto::Bytes> public_key() const override {
    auto p = crypto::ed25519_public_from_seed(seed_);
    return crypto::Bytes(p->begin(), p->end());
  }
  keyring::KeyringResult<crypto::Bytes> sign(crypto::ByteView message) const override {
    auto s = crypto::ed25519_sign(seed_, message);
    return crypto::Bytes(s->begin(), s->end());
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override { std::abort(); }
  keyring::KeyringResult<void> generate_key() override { std::abort(); }
  keyring::KeyringResult<bool> key_exists() const override { return true; }
  keyring::KeyringResult<void> delete_key() override { std::abort(); }
  std::string_view key_alias() const override { return "bench-scrub"; }
  keyring::StorageDescriptor storage_descriptor() const override { std::abort(); }

 private:
  crypto::SecretBytes seed_;
};

struct Keys {
  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair pq;
  std::string key_id = "bench-signer";
};

// "2026-03-01T10:00:00Z" moved on by `minutes` and `second`.
std::string bench_time(int minutes, int second) {
  char out[32];
  std::snprintf(out, sizeof out, "2026-03-01T%02d:%02d:%02dZ", (10 + minutes / 60) % 24, minutes % 60, second % 60);
  return out;
}

std::string component_json(int i, const std::string& filler, int minutes) {
  const bool llm = i >= kComponents - kLlmCalls - 1 && i < kComponents - 1;
  std::string ts = bench_time(minutes, i % 10);
  if (llm) {
    return R"({"component_type":"llm_call","event_type":"LLM_CALL","timestamp":")" + ts +
           R"(","data":{"handler_name":"h","service_name":"s","duration_ms":12.5,"status":"ok","attempt_index":)" +
           std::to_string(i) + R"(,"model":"m-1","prompt_tokens":100,"completion_tokens":50,"cost_usd":0.002,)"
           R"("parent_event_type":"DMA_RESULTS","parent_attempt_index":0,)" +
           R"("prompt":")" + filler + R"("}})";
  }
  const char* type = i == 0 ? "THOUGHT_START" : i == kComponents - 1 ? "ACTION_RESULT" : "DMA_RESULTS";
  return std::string(R"({"component_type":"observation","event_type":")") + type + R"(","timestamp":")" + ts +
         R"(","data":{"attempt_index":0,"agent_name":"bench","tokens_total":150,"llm_calls":3,"cost_usd":0.006,)" +
         R"("text":")" + filler + R"("}})";
}

// One signed batch body of `agent`, every trace in `task`, its times `minutes` after the bench's
// first; trace ids carry `tag` so that every batch writes new rows.
std::string make_batch(const Keys& keys, const std::string& version, const std::string& tag,
                       const std::string& agent = "agent", const std::string& task = "task", int minutes = 0) {
  const std::string filler(1300, 'x');
  std::string events;
  for (int t = 0; t < kTraces; ++t) {
    std::string comps;
    for (int c = 0; c < kComponents; ++c) {
      if (c) comps += ',';
      comps += component_json(c, filler, minutes);
    }
    std::string text = R"({"trace_id":"t-)" + tag + "-" + std::to_string(t) + R"(","thought_id":"th-)" + tag + "-" +
                       std::to_string(t) +
                       R"(","task_id":")" + task + R"(","agent_id_hash":")" + agent + R"(","started_at":")" +
                       bench_time(minutes, 0) + R"(","completed_at":")" + bench_time(minutes, 9) +
                       R"(","trace_level":"detailed","trace_schema_version":")" +
                       version + R"(","components":[)" + comps +
                       R"(],"deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
                       R"("deployment_type":"p","deployment_region":"eu","deployment_trust_mode":"strict"},)"
                       R"("signature":"","signature_key_id":")" + keys.key_id + R"("})";
    auto trace = verify::deserialize_complete_trace(text);
    if (!trace) die("trace: " + trace.error().message());
    auto message = verify::trace_signed_bytes(*trace);
    if (!message) die("signed bytes");
    auto classical = crypto::ed25519_sign(keys.ed.seed, bytes_of(*message));
    std::string bound = *message;
    bound.append(reinterpret_cast<const char*>(classical->data()), classical->size());
    auto pq = crypto::mldsa65_sign(keys.pq.secret_key, bytes_of(bound));
    trace->signature = crypto::base64_encode(*classical);
    trace->signature_ml_dsa_65 = crypto::base64_encode(*pq);
    trace->pubkey_ml_dsa_65 = crypto::base64_encode(keys.pq.public_key);
    if (t) events += ',';
    events += R"({"event_type":"complete_trace","trace_level":"detailed","trace":)" +
              json::to_text(verify::serialize_complete_trace(*trace)) + "}";
  }
  return R"({"events":[)" + events +
         R"(],"batch_timestamp":"2026-03-01T10:00:10Z","consent_timestamp":"2026-03-01T09:00:00Z",)"
         R"("trace_level":"detailed","trace_schema_version":")" + version + R"("})";
}

std::string key_row_sql(const Keys& k, bool pg) {
  const std::string table = pg ? "quarnvorn.federation_keys" : "federation_keys";
  const std::string blob = pg ? "'\\x00'" : "x'00'";
  return "INSERT INTO " + table +
         " (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
         "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
         "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" + k.key_id + "', '" +
         crypto::base64_encode(k.ed.public_key) + "', '" + crypto::base64_encode(k.pq.public_key) +
         "', 'hybrid', 'agent', 'ref', '2025-01-01T00:00:00Z', NULL, '{}', " + blob + ", 'sig', '" + k.key_id +
         "', '2025-01-01T00:00:00Z', 'h')";
}

// The crypto one batch needs, timed alone: per trace an Ed25519 and an ML-DSA-65 verify, per
// component one Ed25519 scrub signature over its canonical data.
struct CryptoCost {
  double verify = 0;  // the two signature checks of every trace
  double scrub = 0;   // one scrub signature per component
};
CryptoCost crypto_seconds(const std::string& body, const Keys& keys, const crypto::SecretBytes& scrub_seed) {
  auto v = json::parse(body);
  if (!v) die("batch parse");
  std::vector<verify::CompleteTrace> traces;
  for (const auto& e : *v->get("events")->if_array()) {
    traces.push_back(*verify::complete_trace_from_value(*e.get("trace")));
  }
  CryptoCost cost;
  auto start = Clock::now();
  for (const auto& t : traces) {
    auto message = verify::trace_signed_bytes(t);
    auto sig = crypto::base64_decode(t.signature);
    auto pq = crypto::base64_decode(*t.signature_ml_dsa_65);
    if (!crypto::verify_ed25519_strict(keys.ed.public_key, bytes_of(*message), *sig).value_or(false)) die("ed");
    std::string bound = *message;
    bound.append(reinterpret_cast<const char*>(sig->data()), sig->size());
    if (!crypto::verify_ml_dsa_65(keys.pq.public_key, bytes_of(bound), *pq).value_or(false)) die("pq");
  }
  cost.verify = seconds(Clock::now() - start);
  start = Clock::now();
  std::string buf;
  for (const auto& t : traces) {
    for (const auto& c : t.components) {
      buf.clear();
      verify::write_canonical_object(buf, c.data.object);
      (void)crypto::ed25519_sign(scrub_seed, bytes_of(buf));
    }
  }
  cost.scrub = seconds(Clock::now() - start);
  return cost;
}

// The scrub signatures of one batch body (one per component), as a pre-verified ingest makes them.
void sign_scrubs(const std::string& body, const crypto::SecretBytes& scrub_seed) {
  auto v = json::parse(body);
  if (!v) die("batch parse");
  std::string buf;
  for (const auto& e : *v->get("events")->if_array()) {
    auto trace = verify::complete_trace_from_value(*e.get("trace"));
    if (!trace) die("batch trace");
    for (const auto& c : trace->components) {
      buf.clear();
      verify::write_canonical_object(buf, c.data.object);
      (void)crypto::ed25519_sign(scrub_seed, bytes_of(buf));
    }
  }
}

constexpr const char* kRawInsertSqlite =
    "INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_id_hash, "
    "trace_level, payload, signature, signing_key_id, schema_version, original_content_hash, scrub_signature, "
    "scrub_key_id, scrub_timestamp, cohort_scope, signature_ml_dsa_65, pubkey_ml_dsa_65) VALUES (?1, ?2, 'task', ?3, "
    "?4, ?5, 'agent', 'detailed', ?6, ?7, 'k', '2.7.9', ?8, ?9, 'scrub', '2026-03-01T10:00:10+00:00', 'federation', "
    "?10, ?11) ON CONFLICT DO NOTHING";

// Every event row carries its trace's post-quantum signature and public key, in Base64.
const std::string kPqSignatureText(((crypto::kMlDsa65SignatureBytes + 2) / 3) * 4, 'B');
const std::string kPqPublicKeyText(((crypto::kMlDsa65PublicKeyBytes + 2) / 3) * 4, 'C');

constexpr const char* kRawInsertSummarySqlite =
    "INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, "
    "trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, started_at, "
    "completed_at) VALUES (?1, 'agent', 'bench', 'd', 'p', 'detailed', 1, '2.7.9', NULL, 'federation', NULL, "
    "'2026-03-01T10:00:00+00:00', '2026-03-01T10:00:09+00:00')";

constexpr const char* kRawInsertLlmSqlite =
    "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_type, parent_attempt_index, "
    "attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, completion_tokens, cost_usd, "
    "status, prompt) VALUES (?1, ?1, 'task', 'DMA_RESULTS', 0, ?2, '2026-03-01T10:00:01+00:00', 12.5, 'h', 's', "
    "'m-1', 100, 50, 0.002, 'ok', ?3)";

// A raw prepared insert of as many rows as a batch writes, with payloads of the same size.
double raw_insert_sqlite(sqlite3* db, const std::string& tag) {
  const std::string payload = R"({"attempt_index":0,"text":")" + std::string(1300, 'x') + R"("})";
  const std::string sig(88, 'A');
  const std::string hash = "sha256:" + std::string(64, 'a');
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kRawInsertSqlite, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int t = 0; t < kTraces; ++t) {
    const std::string trace_id = "raw-" + tag + "-" + std::to_string(t);
    for (int c = 0; c < kComponents; ++c) {
      sqlite3_bind_text(st, 1, trace_id.data(), static_cast<int>(trace_id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, trace_id.data(), static_cast<int>(trace_id.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, "DMA_RESULTS", -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 4, c);
      sqlite3_bind_text(st, 5, "2026-03-01T10:00:01+00:00", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 7, sig.data(), static_cast<int>(sig.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 8, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 9, sig.data(), static_cast<int>(sig.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 10, kPqSignatureText.data(), static_cast<int>(kPqSignatureText.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 11, kPqPublicKeyText.data(), static_cast<int>(kPqPublicKeyText.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
  }
  sqlite3_stmt* llm = nullptr;
  if (sqlite3_prepare_v2(db, kRawInsertLlmSqlite, -1, &llm, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  const std::string prompt(1300, 'x');
  for (int t = 0; t < kTraces; ++t) {
    const std::string trace_id = "raw-" + tag + "-" + std::to_string(t);
    for (int c = 0; c < kLlmCalls; ++c) {
      sqlite3_bind_text(llm, 1, trace_id.data(), static_cast<int>(trace_id.size()), SQLITE_STATIC);
      sqlite3_bind_int(llm, 2, c);
      sqlite3_bind_text(llm, 3, prompt.data(), static_cast<int>(prompt.size()), SQLITE_STATIC);
      if (sqlite3_step(llm) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(llm);
    }
  }
  sqlite3_finalize(llm);
  sqlite3_stmt* summary = nullptr;
  if (sqlite3_prepare_v2(db, kRawInsertSummarySqlite, -1, &summary, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  for (int t = 0; t < kTraces; ++t) {
    const std::string trace_id = "raw-" + tag + "-" + std::to_string(t);
    sqlite3_bind_text(summary, 1, trace_id.data(), static_cast<int>(trace_id.size()), SQLITE_STATIC);
    if (sqlite3_step(summary) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(summary);
  }
  sqlite3_finalize(summary);
  // The batch's one task (every trace of it names "task"): its per-task listing row.
  const std::string task_row =
      "INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, "
      "cohort_target_id, started_at, completed_at) VALUES ('raw-task-" + tag + "', 'agent', 'bench', 'd', "
      "'federation', NULL, '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:09+00:00')";
  if (sqlite3_exec(db, task_row.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(st);
  return seconds(Clock::now() - start);
}

// The engine writes a batch's rows in multi-row INSERT statements of at most this many rows (its
// statement parameter budget over the parameters of one row); the bound writes the same chunks.
constexpr int kPgEventRowsPerStatement = 7000 / 40;
constexpr int kPgLlmRowsPerStatement = 7000 / 26;
constexpr int kPgSummaryRowsPerStatement = 7000 / 13;

constexpr const char* kRawInsertPgHead =
    "INSERT INTO quarnvorn.trace_events (trace_id, thought_id, task_id, event_type, attempt_index, "
    "ts, agent_id_hash, trace_level, payload, signature, signing_key_id, schema_version, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, cohort_scope, "
    "signature_ml_dsa_65, pubkey_ml_dsa_65) VALUES ";
// One event row: "$1".."$7" are renumbered per row.
constexpr const char* kRawInsertPgRow =
    "($1, $1, 'task', 'DMA_RESULTS', $2::int, '2026-03-01T10:00:01Z', 'agent', 'detailed', $3::jsonb, $4, 'k', "
    "'2.7.9', $5, $4, 'scrub', '2026-03-01T10:00:10Z', 'federation', $6, $7)";
constexpr const char* kRawInsertPgTail = " ON CONFLICT DO NOTHING";
constexpr const char* kRawInsertLlmPgHead =
    "INSERT INTO quarnvorn.trace_llm_calls (trace_id, thought_id, task_id, parent_event_type, "
    "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, "
    "prompt_tokens, completion_tokens, cost_usd, status, prompt) VALUES ";
constexpr const char* kRawInsertLlmPgRow =
    "($1, $1, 'task', 'DMA_RESULTS', 0, $2::int, '2026-03-01T10:00:01Z', 12.5, 'h', 's', 'm-1', 100, 50, 0.002, "
    "'ok', $3)";

constexpr const char* kRawInsertSummaryPgHead =
    "INSERT INTO quarnvorn.trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, "
    "deployment_type, trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, "
    "cohort_target_id, listing_key, started_at, completed_at) SELECT v.trace_id, 'agent', 'bench', 'd', 'p', "
    "'detailed', true, '2.7.9', NULL, 'federation', NULL, encode(sha256(convert_to(v.trace_id, 'UTF8')), 'hex'), "
    "'2026-03-01T10:00:00Z', '2026-03-01T10:00:09Z' FROM (VALUES ";
constexpr const char* kRawInsertSummaryPgRow = "($1::text)";
constexpr const char* kRawInsertSummaryPgTail =
    ") AS v (trace_id) ON CONFLICT (trace_id, listing_key) DO UPDATE SET "
    "started_at = LEAST(trace_summary_rows.started_at, EXCLUDED.started_at), "
    "completed_at = GREATEST(trace_summary_rows.completed_at, EXCLUDED.completed_at)";

constexpr const char* kRawInsertTaskPg =
    "INSERT INTO quarnvorn.task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, "
    "cohort_target_id, listing_key, started_at, completed_at) VALUES ($1, 'agent', 'bench', 'd', 'federation', NULL, "
    "encode(sha256(convert_to($1, 'UTF8')), 'hex'), '2026-03-01T10:00:00Z', '2026-03-01T10:00:09Z') ON CONFLICT "
    "(task_id, listing_key) DO UPDATE SET started_at = LEAST(task_summary_rows.started_at, EXCLUDED.started_at), "
    "completed_at = GREATEST(task_summary_rows.completed_at, EXCLUDED.completed_at)";

// "{head}{row},{row},...{tail}" with each copy's "$k" renumbered to its own parameters.
std::string multi_row_sql(const char* head, std::string_view row, int per_row, int rows, const char* tail) {
  std::string sql = head;
  for (int r = 0; r < rows; ++r) {
    if (r) sql.push_back(',');
    for (std::size_t i = 0; i < row.size(); ++i) {
      sql.push_back(row[i]);
      if (row[i] != '$') continue;
      int k = 0;
      while (i + 1 < row.size() && row[i + 1] >= '0' && row[i + 1] <= '9') k = k * 10 + (row[++i] - '0');
      sql += std::to_string(r * per_row + k);
    }
  }
  return sql + tail;
}

// A raw connection and the statements prepared on it.
struct RawPg {
  PGconn* conn = nullptr;
  std::vector<std::string> prepared;
};

// Runs `rows` parameter tuples (each `per_row` values, flattened) in multi-row statements of at
// most `chunk` rows, each statement prepared once per connection and row count.
void run_chunked(RawPg& raw, const char* name, const char* head, const char* row, const char* tail, int per_row,
                 int chunk, const std::vector<const char*>& values) {
  PGconn* conn = raw.conn;
  std::vector<std::string>& prepared = raw.prepared;
  const int rows = static_cast<int>(values.size()) / per_row;
  for (int start = 0; start < rows; start += chunk) {
    const int n = std::min(chunk, rows - start);
    const std::string statement = std::string(name) + "_" + std::to_string(n);
    if (std::find(prepared.begin(), prepared.end(), statement) == prepared.end()) {
      PGresult* p = PQprepare(conn, statement.c_str(), multi_row_sql(head, row, per_row, n, tail).c_str(),
                              n * per_row, nullptr);
      if (PQresultStatus(p) != PGRES_COMMAND_OK) die(PQerrorMessage(conn));
      PQclear(p);
      prepared.push_back(statement);
    }
    PGresult* r = PQexecPrepared(conn, statement.c_str(), n * per_row, values.data() + start * per_row, nullptr,
                                 nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(conn));
    PQclear(r);
  }
}

// A raw insert of as many rows as a batch writes, in the engine's multi-row statements; the
// batch's task row is `task`'s (by default one of its own).
double raw_insert_pg(RawPg& raw, const std::string& tag, const std::string& task = "") {
  PGconn* conn = raw.conn;
  const std::string payload = R"({"attempt_index":0,"text":")" + std::string(1300, 'x') + R"("})";
  const std::string sig(88, 'A');
  const std::string hash = "sha256:" + std::string(64, 'a');
  const std::string prompt(1300, 'x');
  std::vector<std::string> trace_ids;
  for (int t = 0; t < kTraces; ++t) trace_ids.push_back("raw-" + tag + "-" + std::to_string(t));
  static const std::string kAttempts[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  static_assert(kComponents <= 10 && kLlmCalls <= 10);
  const auto start = Clock::now();
  std::vector<const char*> events;
  events.reserve(static_cast<std::size_t>(kTraces) * kComponents * 7);
  for (const std::string& trace_id : trace_ids)
    for (int c = 0; c < kComponents; ++c)
      for (const char* v : {trace_id.c_str(), kAttempts[c].c_str(), payload.c_str(), sig.c_str(), hash.c_str(),
                            kPqSignatureText.c_str(), kPqPublicKeyText.c_str()})
        events.push_back(v);
  std::vector<const char*> llm;
  llm.reserve(static_cast<std::size_t>(kTraces) * kLlmCalls * 3);
  for (const std::string& trace_id : trace_ids)
    for (int c = 0; c < kLlmCalls; ++c)
      for (const char* v : {trace_id.c_str(), kAttempts[c].c_str(), prompt.c_str()}) llm.push_back(v);
  PQclear(PQexec(conn, "BEGIN"));
  run_chunked(raw, "bench_raw_events", kRawInsertPgHead, kRawInsertPgRow, kRawInsertPgTail, 7,
              kPgEventRowsPerStatement, events);
  run_chunked(raw, "bench_raw_llm", kRawInsertLlmPgHead, kRawInsertLlmPgRow, "", 3, kPgLlmRowsPerStatement, llm);
  std::vector<const char*> summaries;
  for (const std::string& trace_id : trace_ids) summaries.push_back(trace_id.c_str());
  run_chunked(raw, "bench_raw_summary", kRawInsertSummaryPgHead, kRawInsertSummaryPgRow, kRawInsertSummaryPgTail, 1,
              kPgSummaryRowsPerStatement, summaries);
  const std::string task_id = task.empty() ? "raw-task-" + tag : task;
  const char* task_values[] = {task_id.c_str()};
  PGresult* task_row = PQexecParams(conn, kRawInsertTaskPg, 1, nullptr, task_values, nullptr, nullptr, 0);
  if (PQresultStatus(task_row) != PGRES_COMMAND_OK) die(PQerrorMessage(conn));
  PQclear(task_row);
  PQclear(PQexec(conn, "COMMIT"));
  return seconds(Clock::now() - start);
}

// `traces` stored traces of `agent` (one event each, with its per-trace and per-task listing rows,
// as ingest would have left them), written beside the engine in one statement per table.
void store_agent_traces(const engine::BackendDispatch& backend, PGconn* pg, const std::string& agent, int traces,
                        const std::string& tag) {
  const std::string n = std::to_string(traces);
  if (backend.kind == engine::BackendKind::Sqlite) {
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + n +
        ") INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_id_hash, "
        "agent_name, trace_level, payload, signature, signing_key_id, schema_version, cohort_scope) SELECT 'old-" +
        tag + "-' || i, 'th', 'old-task-" + tag + "-' || i, 'THOUGHT_START', 0, strftime('%Y-%m-%dT%H:%M:%S+00:00', "
        "1767225600 + i, 'unixepoch'), '" + agent +
        "', 'bench', 'detailed', '{}', 's', 'k', '2.7.9', 'federation' FROM n;"
        "INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, "
        "trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, started_at, "
        "completed_at) SELECT trace_id, agent_id_hash, agent_name, 'd', 'p', trace_level, 1, schema_version, NULL, "
        "cohort_scope, NULL, ts, ts FROM trace_events WHERE trace_id LIKE 'old-" + tag + "-%';"
        "INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, "
        "cohort_target_id, started_at, completed_at) SELECT task_id, agent_id_hash, agent_name, 'd', cohort_scope, "
        "NULL, ts, ts FROM "
        "trace_events WHERE trace_id LIKE 'old-" + tag + "-%';";
    auto lease = backend.sqlite->lock();
    if (!lease || !lease->execute_batch(sql)) die("sqlite: storing the agent's traces");
    lease->unlock();
    return;
  }
  const std::string sql =
      "INSERT INTO quarnvorn.trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, "
      "agent_id_hash, agent_name, trace_level, payload, signature, signing_key_id, schema_version, cohort_scope) "
      "SELECT 'old-" + tag + "-' || i, 'th', 'old-task-" + tag + "-' || i, 'THOUGHT_START', 0, to_timestamp(1767225600 "
      "+ i), '" + agent + "', 'bench', 'detailed', '{}', 's', 'k', '2.7.9', 'federation' FROM generate_series(0, " + n +
      " - 1) AS i; "
      "SELECT quarnvorn.trace_summary_rows_remake(ARRAY(SELECT trace_id FROM quarnvorn.trace_events WHERE trace_id "
      "LIKE 'old-" + tag + "-%')); "
      "SELECT quarnvorn.task_summary_rows_remake(ARRAY(SELECT task_id FROM quarnvorn.trace_events WHERE trace_id "
      "LIKE 'old-" + tag + "-%'));";
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(pg));
  PQclear(r);
}

// A long-lived agent: a batch of an agent with `stored` traces already stored beside a batch of a
// new agent, on one store, taking turns batch by batch; then the same with the agent's traces
// grown. The ratio (stored agent over new agent) must stay near 1 however many traces the agent
// has. Every batch writes new rows; verification is left out (pre-verified batches), so the
// figures are the writes.
void agent_growth(const char* name, const engine::BackendDispatch& backend, PGconn* pg, const Keys& keys,
                  scrub::NullScrubber& scrubber, SeedSigner& scrub_signer, const std::string& run, int batches) {
  ingest::IngestContext ctx{backend, federation::directory_for(backend), scrubber, scrub_signer, "bench-scrub"};
  const std::string agent = "long-lived-" + run;
  int stored = 0;
  int serial = 0;
  for (int target : {1000, 20000}) {
    store_agent_traces(backend, pg, agent, target - stored, run + "-" + std::to_string(target));
    stored = target;
    std::vector<double> old_side, new_side;
    for (int i = 0; i < batches; ++i) {
      const std::string old_body = make_batch(keys, "2.7.9", run + "-grow-" + std::to_string(++serial), agent);
      ++serial;
      const std::string new_body =
          make_batch(keys, "2.7.9", run + "-grow-" + std::to_string(serial), "fresh-" + run + std::to_string(serial));
      for (int side = 0; side < 2; ++side) {
        const bool old_first = i % 2 == 0;
        const bool old_now = (side == 0) == old_first;
        const auto start = Clock::now();
        auto out = ingest::ingest_batch(ctx, old_now ? old_body : new_body, ingest::VerifyMode::TrustPreVerified);
        (old_now ? old_side : new_side).push_back(seconds(Clock::now() - start));
        if (!out) die(std::string(name) + ": " + out.error().display());
      }
    }
    std::sort(old_side.begin(), old_side.end());
    std::sort(new_side.begin(), new_side.end());
    const double o = old_side[old_side.size() / 2], f = new_side[new_side.size() / 2];
    std::printf("%-10s batch of an agent with %6d stored traces %8.2f ms   of a new agent %8.2f ms   ratio %.2f "
                "(goal <= 1.5)\n",
                name, stored, o * 1e3, f * 1e3, o / f);
  }
}

// Concurrent ingest on PostgreSQL: kWriters threads ingest pre-verified batches at once, each on
// its own context over the one backend, first with every trace of every thread in one task (one
// agent, so every batch merges into the same per-task and first rows, each batch's times a minute
// later than the thread's last), then with a task of each thread's own. The two must cost about
// the same (goal: one task within 1.2x of a task each): batches of one task share its lock and
// meet only at the task's rows. Beside each figure, its bound: the same threads on a raw
// connection each, making each batch's scrub signatures and inserting the same rows (raw_insert_pg)
// with the task row of the same shape (one shared task row, or one per thread): it pays the wait
// for that one row and no lock.
constexpr int kWriters = 4;

// Runs `work(thread)` on kWriters threads at once and answers the wall time of the slowest.
template <class Work>
double on_writers(Work work) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < kWriters; ++w) threads.emplace_back([&work, w] { work(w); });
  for (auto& t : threads) t.join();
  return seconds(Clock::now() - start);
}

void concurrent_tasks(const engine::BackendDispatch& backend, const char* dsn, const Keys& keys,
                      scrub::NullScrubber& scrubber, SeedSigner& scrub_signer, const crypto::SecretBytes& scrub_seed,
                      const std::string& run, int batches) {
  double per_trace[2] = {0, 0};
  for (int shape = 0; shape < 2; ++shape) {
    const bool one_task = shape == 0;
    const std::string tag = run + (one_task ? "-one" : "-each");
    const auto task_of = [&](int w) { return one_task ? "task-" + tag : "task-" + tag + "-" + std::to_string(w); };
    // Signed ahead of the timed run: every batch writes new traces.
    std::vector<std::vector<std::string>> bodies(kWriters);
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < batches; ++i)
        bodies[w].push_back(make_batch(keys, "2.7.9", tag + "-" + std::to_string(w) + "-" + std::to_string(i),
                                       "agent-" + run, task_of(w), i));
    const double ingest = on_writers([&](int w) {
      ingest::IngestContext ctx{backend, federation::directory_for(backend), scrubber, scrub_signer, "bench-scrub"};
      for (const auto& body : bodies[w]) {
        auto out = ingest::ingest_batch(ctx, body, ingest::VerifyMode::TrustPreVerified);
        if (!out) die("postgres concurrent: " + out.error().display());
      }
    });
    std::vector<RawPg> raws(kWriters);
    for (auto& raw : raws) {
      raw.conn = PQconnectdb(dsn);
      if (PQstatus(raw.conn) != CONNECTION_OK) die(PQerrorMessage(raw.conn));
    }
    const double bound = on_writers([&](int w) {
      for (int i = 0; i < batches; ++i) {
        sign_scrubs(bodies[w][static_cast<std::size_t>(i)], scrub_seed);
        (void)raw_insert_pg(raws[w], tag + "-" + std::to_string(w) + "-" + std::to_string(i), "raw-" + task_of(w));
      }
    });
    for (auto& raw : raws) PQfinish(raw.conn);
    const double traces = static_cast<double>(kTraces) * batches * kWriters;
    per_trace[shape] = ingest / traces;
    std::printf("postgres   %d writers, %-11s %8.0f traces/s   bound %8.0f traces/s   %.0f%% of bound\n", kWriters,
                one_task ? "one task" : "a task each", traces / ingest, traces / bound, 100.0 * bound / ingest);
  }
  std::printf("postgres   %d writers, a trace of one task costs %.2fx a trace of a task each (goal <= 1.2)\n", kWriters,
              per_trace[0] / per_trace[1]);
}

struct Figures {
  double ingest = 0;
  double bound = 0;
};

void report(const char* backend, const std::string& version, bool pre_verified, const Figures& f, int batches) {
  const double traces = static_cast<double>(kTraces) * batches;
  std::printf("%-10s %-6s pre_verified=%-5s %8.0f traces/s %9.0f event rows/s   bound %8.0f traces/s   %.0f%% of bound\n",
              backend, version.c_str(), pre_verified ? "true" : "false", traces / f.ingest,
              traces * kComponents / f.ingest, traces / f.bound, 100.0 * f.bound / f.ingest);
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_ingest [batches per figure, default 20] [batches of the memory run, default 200]\n"
    "       bench_ingest --concurrent [batches per writer, default 20]\n"
    "\n"
    "Ingests signed batches (50 traces x 10 components) on SQLite and, when QUARN_BENCH_PG_DSN or\n"
    "QUARN_TEST_PG_DSN is set, on PostgreSQL, for schema versions 2.7.9 and 3.0.0 with verification\n"
    "on and off. Prints per line: traces/s and event rows/s of ingest, the same run's bound (the\n"
    "batch's crypto plus a raw insert of its rows, timed after each batch in turn) and ingest's share\n"
    "of it; then, per backend, the median batch of an agent with 1000 and 20000 stored traces beside\n"
    "the median batch of a new agent (taking turns, pre-verified) and their ratio; then VmRSS before\n"
    "and after a run of batches of new traces; then, on PostgreSQL, 4 writers at once over one task\n"
    "and over a task each, beside the same writers' raw inserts, and the ratio of the two (alone with\n"
    "--concurrent).\n"
    "QUARN_BENCH_SQLITE_PRAGMAS runs extra PRAGMA statements on the engine's SQLite connection first.\n";

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  quarn::bench_build::print_build_type("bench_ingest");
  const bool concurrent_only = argc > 1 && std::string_view(argv[1]) == "--concurrent";
  if (concurrent_only) {
    --argc;
    ++argv;
  }
  const int batches = argc > 1 ? std::atoi(argv[1]) : 20;
  const int memory_batches = argc > 2 ? std::atoi(argv[2]) : 200;

  Keys keys;
  keys.ed = *crypto::ed25519_generate();
  keys.pq = crypto::mldsa65_generate()->key_pair;
  auto scrub_pair = *crypto::ed25519_generate();
  SeedSigner scrub_signer(scrub_pair.seed);
  scrub::NullScrubber scrubber;

  std::vector<std::pair<const char*, engine::BackendDispatch>> backends;
  const std::string db_path = "/tmp/quarn-bench-ingest-" + std::to_string(::getpid()) + ".db";
  {
    auto b = store::SqliteBackend::open("sqlite://" + db_path);
    if (!b) die(b.error().message);
    engine::BackendDispatch d;
    d.kind = engine::BackendKind::Sqlite;
    d.sqlite = *b;
    auto lease = d.sqlite->lock();
    if (!lease->execute_batch(key_row_sql(keys, false))) die("sqlite key row");
    // Settings to try on the engine's connection (checkpoint threshold, cache size), e.g.
    // QUARN_BENCH_SQLITE_PRAGMAS="PRAGMA wal_autocheckpoint = 4000;"; printed with the figures.
    if (const char* pragmas = std::getenv("QUARN_BENCH_SQLITE_PRAGMAS"); pragmas && *pragmas) {
      if (!lease->execute_batch(pragmas)) die("QUARN_BENCH_SQLITE_PRAGMAS");
      std::printf("sqlite connection settings: %s\n", pragmas);
    }
    lease->unlock();
    backends.emplace_back("sqlite", d);
  }
  const char* pg_dsn = std::getenv("QUARN_BENCH_PG_DSN");
  if (!pg_dsn || !*pg_dsn) pg_dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (pg_dsn && !*pg_dsn) pg_dsn = nullptr;
  PGconn* raw_pg = nullptr;
  if (pg_dsn) {
    auto b = store::pg::PostgresBackend::connect(pg_dsn);
    if (!b) die(*&b.error());
    engine::BackendDispatch d;
    d.kind = engine::BackendKind::Postgres;
    d.postgres = *b;
    raw_pg = PQconnectdb(pg_dsn);
    if (PQstatus(raw_pg) != CONNECTION_OK) die(PQerrorMessage(raw_pg));
    PQclear(PQexec(raw_pg, ("DELETE FROM quarnvorn.federation_keys WHERE key_id = '" + keys.key_id + "'").c_str()));
    PQclear(PQexec(raw_pg, key_row_sql(keys, true).c_str()));
    backends.emplace_back("postgres", d);
  }

  // The bound writes a file of its own (same schema, same journal settings): two connections on one
  // WAL would hand each other's checkpoints back and forth, and the split would follow whoever
  // commits past the threshold.
  const std::string raw_path = "/tmp/quarn-bench-ingest-" + std::to_string(::getpid()) + "-raw.db";
  if (auto migrated = store::SqliteBackend::open("sqlite://" + raw_path); !migrated) die(migrated.error().message);
  sqlite3* raw_sqlite = nullptr;
  if (sqlite3_open(raw_path.c_str(), &raw_sqlite) != SQLITE_OK) die("raw sqlite open");
  sqlite3_busy_timeout(raw_sqlite, 30000);
  sqlite3_exec(raw_sqlite, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);

  const std::string run = std::to_string(::getpid());
  RawPg raw_main{raw_pg, {}};
  const auto finish = [&] {
    sqlite3_close(raw_sqlite);
    if (raw_pg) PQfinish(raw_pg);
    for (const std::string& file : {db_path, raw_path})
      for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
    return 0;
  };
  const auto concurrent = [&] {
    for (auto& [name, backend] : backends)
      if (backend.kind == engine::BackendKind::Postgres)
        concurrent_tasks(backend, pg_dsn, keys, scrubber, scrub_signer, scrub_pair.seed, run, batches);
  };
  if (concurrent_only) {
    if (!pg_dsn) die("--concurrent: set QUARN_BENCH_PG_DSN or QUARN_TEST_PG_DSN");
    concurrent();
    return finish();
  }
  int serial = 0;
  for (const std::string version : {"2.7.9", "3.0.0"}) {
    {
      const std::string sample = make_batch(keys, version, run + "-sample-" + version);
      std::printf("batch body (%s): %zu bytes, %d traces x %d components\n", version.c_str(), sample.size(), kTraces,
                  kComponents);
    }
    for (auto& [name, backend] : backends) {
      for (bool pre : {false, true}) {
        // Signed ahead of the timed loop, under trace ids of their own: every batch writes new rows.
        std::vector<std::string> bodies;
        for (int i = 0; i < batches; ++i) bodies.push_back(make_batch(keys, version, run + "-" + std::to_string(++serial)));
        Figures f;
        ingest::IngestContext ctx{backend, federation::directory_for(backend), scrubber, scrub_signer, "bench-scrub"};
        for (const auto& body : bodies) {
          const auto start = Clock::now();
          auto out = ingest::ingest_batch(ctx, body, pre ? ingest::VerifyMode::TrustPreVerified : ingest::VerifyMode::Full);
          f.ingest += seconds(Clock::now() - start);
          if (!out) die(std::string(name) + ": " + out.error().display());
          // The bound of this very batch, right after it: its crypto, then its raw insert.
          const CryptoCost crypto = crypto_seconds(body, keys, scrub_pair.seed);
          f.bound += crypto.scrub + (pre ? 0.0 : crypto.verify);
          const std::string tag = std::to_string(++serial) + "-" + run;
          f.bound += backend.kind == engine::BackendKind::Sqlite ? raw_insert_sqlite(raw_sqlite, tag)
                                                                : raw_insert_pg(raw_main, tag);
        }
        report(name, version, pre, f, batches);
      }
    }
  }

  for (auto& [name, backend] : backends)
    agent_growth(name, backend, raw_pg, keys, scrubber, scrub_signer, run, batches);
  concurrent();

  // Memory over a long run of batches of new traces, so that every batch writes all its rows. Each
  // body is made just before it is sent and freed after, so the run holds one body at a time.
  for (auto& [name, backend] : backends) {
    ingest::IngestContext ctx{backend, federation::directory_for(backend), scrubber, scrub_signer, "bench-scrub"};
    const std::string tag = run + "-mem-" + name + "-";
    (void)ingest::ingest_batch(ctx, make_batch(keys, "2.7.9", tag + "warm"), ingest::VerifyMode::Full);
    const long before = rss_kib();
    for (int i = 0; i < memory_batches; ++i) {
      auto out = ingest::ingest_batch(ctx, make_batch(keys, "2.7.9", tag + std::to_string(i)), ingest::VerifyMode::Full);
      if (!out) die(out.error().display());
      if (out->trace_events_inserted != static_cast<std::uint64_t>(kTraces) * kComponents)
        die("memory run: a batch of new traces conflicted");
    }
    std::printf("%-10s memory: VmRSS %ld KiB before, %ld KiB after %d batches\n", name, before, rss_kib(),
                memory_batches);
  }
  return finish();
}
