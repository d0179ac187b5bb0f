// Trace event rows, LLM-call rows and the feature write-back, each case on SQLite (a temporary
// file) and on a fresh PostgreSQL database.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../store/postgres/pg_test_env.hpp"
#include "../../support/backend_fixture.hpp"
#include "ingest/store/rules.hpp"
#include "ingest/store/store.hpp"
#include "json/reader.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::ingest {
namespace {

using verify::TraceEventType;
using Cells = std::vector<std::optional<std::string>>;

// The store's members on the engine's backend, run as every caller runs them.
Result<TraceInsertResult, errors::StoreError> insert_trace_rows(const engine::BackendDispatch& backend,
                                                                const std::vector<NewTraceEventRow>& rows) {
  // with_store picks the store for the dispatch's backend and passes it to the generic lambda, so
  // this one body is compiled for both dialects.
  return engine::with_store<Store>(backend, [&](auto& s) { return s.insert_trace_rows(rows); });
}
Result<std::uint64_t, errors::StoreError> insert_llm_call_rows(const engine::BackendDispatch& backend,
                                                               const std::vector<TraceLlmCallRow>& rows) {
  return engine::with_store<Store>(backend, [&](auto& s) { return s.insert_llm_call_rows(rows); });
}

json::Timestamp at(std::string_view text) {
  auto t = json::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  // A mistyped literal is recorded as a failure and replaced by a default time, so the empty
  // result is not dereferenced.
  return t ? *t : json::Timestamp{};
}

json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

json::Object obj(std::string_view text) {
  auto v = js(text);
  // Text that parses to something other than an object gives an empty object here without a
  // failure of its own.
  return v.if_object() ? std::move(*v.if_object()) : json::Object();
}

// The arguments, with the fixed thought id, make up the key by which events are deduplicated:
// agent, trace, thought, type, attempt and time. Two calls with equal arguments therefore build
// rows that conflict, and changing any one of them builds a new event.
NewTraceEventRow event(std::string trace, TraceEventType type, std::uint32_t attempt, std::string_view ts,
                       std::string agent = "agent-a") {
  NewTraceEventRow r;
  r.trace_id = std::move(trace);
  r.thought_id = "th-1";
  r.event_type = type;
  r.attempt_index = attempt;
  r.ts = at(ts);
  r.agent_id_hash = std::move(agent);
  r.trace_level = verify::TraceLevel::Detailed;
  r.payload = obj(R"({"b":1.50,"a":"x"})");
  r.signature = "sig";
  r.signing_key_id = "key-1";
  r.schema_version = "2.7.0";
  r.signature_verified = true;
  return r;
}

// The attempt number is used both for the call and for its parent, and parent_event_id stays
// empty. Tests that need the two numbers to differ set them afterwards.
TraceLlmCallRow llm(std::string trace, std::uint32_t attempt, std::string thought = "th-1") {
  TraceLlmCallRow r;
  r.trace_id = std::move(trace);
  r.thought_id = std::move(thought);
  r.parent_event_type = TraceEventType::DmaResults;
  r.parent_attempt_index = attempt;
  r.attempt_index = attempt;
  r.ts = at("2025-01-02T03:04:05Z");
  r.duration_ms = 12.5;
  r.handler_name = "handler";
  r.service_name = "svc";
  return r;
}

class IngestStoreTest : public quarn::testing::BackendTest {
 protected:
  // Set in the constructor because GoogleTest builds the fixture before it calls SetUp.
  IngestStoreTest() { sqlite_in_file_ = true; }

  // Runs `sql` with "{events}" / "{calls}" naming the dialect's tables; every selected column
  // must be text or NULL (CAST(... AS TEXT) works in both dialects).
  std::string tables(std::string sql) const {
    auto replace = [&](std::string_view from, std::string_view to) {
      // Each pass replaces one placeholder and searches again from the start; this ends because
      // the table names contain no placeholder.
      for (std::size_t p; (p = sql.find(from)) != std::string::npos;) sql.replace(p, from.size(), to);
    };
    replace("{events}", sqlite() ? "trace_events" : "quarnvorn.trace_events");
    replace("{calls}", sqlite() ? "trace_llm_calls" : "quarnvorn.trace_llm_calls");
    return sql;
  }
  std::vector<Cells> rows(std::string sql) {
    sql = tables(std::move(sql));
    std::vector<Cells> out;
    if (sqlite()) {
      auto lease = backend_.sqlite->lock();
      EXPECT_TRUE(lease);
      // An error returned from the callback, such as a column that cannot be read as text, ends up
      // in r and fails the expectation below together with the statement.
      auto r = lease->query_all(sql, [](store::SqliteRow& row) -> Result<Cells, store::SqliteError> {
        Cells c;
        for (int i = 0; i < row.column_count(); ++i) {
          auto v = row.opt_text(i);
          if (!v) return fail(std::move(v.error()));
          c.push_back(std::move(*v));
        }
        return c;
      });
      EXPECT_TRUE(r) << (r ? "" : r.error().message) << " in " << sql;
      if (r) out = std::move(*r);
      return out;
    }
    auto client = backend_.postgres->checkout();
    EXPECT_TRUE(client);
    auto r = (*client)->query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().display) << " in " << sql;
    if (!r) return out;
    for (const auto& row : *r) {
      Cells c;
      for (int i = 0; i < row.column_count(); ++i) c.push_back(*row.opt_text(i));
      out.push_back(std::move(c));
    }
    return out;
  }
  // Runs one statement without rows; answers its error text, empty on success.
  std::string exec_error(std::string sql) {
    sql = tables(std::move(sql));
    if (sqlite()) {
      auto lease = backend_.sqlite->lock();
      auto r = lease->execute(sql);
      return r ? "" : r.error().message;
    }
    auto client = backend_.postgres->checkout();
    auto r = (*client)->execute(sql);
    return r ? "" : r.error().display;
  }
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    if (r.size() != 1 || r[0].size() != 1 || !r[0][0]) return "<none>";
    return *r[0][0];
  }
  std::string count(std::string_view table) { return scalar("SELECT CAST(COUNT(*) AS TEXT) FROM {" + std::string(table) + "}"); }

  TraceInsertResult insert_ok(const std::vector<NewTraceEventRow>& batch) {
    auto r = insert_trace_rows(backend_, batch);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : TraceInsertResult{};
  }

};

TEST_P(IngestStoreTest, CountsInsertedAndConflictedRowsWithPerRowFlags) {
  // Five rows with four distinct keys: the third repeats the first, the fourth differs from it by
  // agent, and the fifth differs from the second by attempt.
  const std::vector<NewTraceEventRow> batch = {
      event("t1", TraceEventType::ThoughtStart, 0, "2025-01-02T03:04:05Z"),
      event("t1", TraceEventType::DmaResults, 0, "2025-01-02T03:04:06Z"),
      event("t1", TraceEventType::ThoughtStart, 0, "2025-01-02T03:04:05Z"),  // same key as row 0
      event("t1", TraceEventType::ThoughtStart, 0, "2025-01-02T03:04:05Z", "agent-b"),
      event("t1", TraceEventType::DmaResults, 1, "2025-01-02T03:04:06Z"),
  };
  auto first = insert_ok(batch);
  EXPECT_EQ(first.inserted, 4u);
  EXPECT_EQ(first.conflicted, 1u);
  // The flags follow the order of the input, and of two equal rows in one batch the earlier one is
  // the one marked as inserted.
  EXPECT_EQ(first.row_inserted, (std::vector<bool>{true, true, false, true, true}));

  auto again = insert_ok(batch);
  EXPECT_EQ(again.inserted, 0u);
  // All five count as conflicts, the repeated row included, so inserted plus conflicted equals the
  // batch size again.
  EXPECT_EQ(again.conflicted, 5u);
  EXPECT_EQ(again.row_inserted, std::vector<bool>(5, false));

  // A new row beside stored ones: only it is flagged.
  auto mixed = insert_ok({batch[1], event("t2", TraceEventType::ActionResult, 0, "2025-01-02T03:04:07Z")});
  EXPECT_EQ(mixed.row_inserted, (std::vector<bool>{false, true}));
  // Four rows from the first batch plus the one new row of t2.
  EXPECT_EQ(count("events"), "5");

  auto none = insert_ok({});
  EXPECT_EQ(none.inserted + none.conflicted, 0u);
  EXPECT_TRUE(none.row_inserted.empty());
}

TEST_P(IngestStoreTest, ClosedCohortScopeFailsTheWholeBatch) {
  std::vector<NewTraceEventRow> batch;
  for (int i = 0; i < 4; ++i)
    batch.push_back(event("t1", TraceEventType::DmaResults, static_cast<std::uint32_t>(i), "2025-01-02T03:04:05Z"));
  // The set is case-sensitive. The bad row comes last, behind three good ones, so the count of 0
  // further down shows that nothing of the batch was kept.
  batch.back().cohort_scope = "Family";
  auto r = insert_trace_rows(backend_, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "store_backend");
  const std::string msg = r.error().display();
  // rfind with position 0 can match only at the start, so this checks the prefix of the message.
  EXPECT_EQ(msg.rfind("backend: insert trace_events: ", 0), 0u) << msg;
  // The backends word the same rule differently: SQLite answers with a sentence that lists the
  // values, PostgreSQL with the name of the violated constraint.
  if (sqlite()) {
    EXPECT_NE(msg.find("trace_events.cohort_scope must be one of "
                       "self/family/community/affiliations/species/biosphere/federation"),
              std::string::npos)
        << msg;
  } else {
    EXPECT_NE(msg.find("trace_events_cohort_scope_closed_set"), std::string::npos) << msg;
  }
  EXPECT_EQ(count("events"), "0");

  // Stored rows are held to the same set when updated.
  batch.back().cohort_scope = "family";
  insert_ok(batch);
  const std::string bad = exec_error("UPDATE {events} SET cohort_scope = 'galaxy' WHERE attempt_index = 0");
  EXPECT_NE(bad.find(sqlite() ? "trace_events.cohort_scope must be one of" : "trace_events_cohort_scope_closed_set"),
            std::string::npos)
      << bad;
  // This row was sent without setting a scope and reads "federation", and the refused update has
  // left it so.
  EXPECT_EQ(scalar("SELECT cohort_scope FROM {events} WHERE attempt_index = 0"), "federation");
}

TEST_P(IngestStoreTest, StoresColumnsNullsAuditFieldsAndVerificationSource) {
  auto full = event("t1", TraceEventType::ActionResult, 2, "2025-01-02T03:04:05.120Z");
  // The payload carries a sequence number and an entry hash but no signature, so two of the audit
  // columns are filled and the third stays NULL.
  full.payload = obj(R"({"audit_sequence_number":42,"audit_entry_hash":"h1","z":[1,2.50],"a":{"n":1e3}})");
  full.task_id = "task";
  full.step_point = "sp";
  full.agent_name = "name";
  full.cognitive_state = "work";
  full.cost_llm_calls = 3;
  full.cost_tokens = -7;
  full.cost_usd = 0.25;
  full.pii_scrubbed = true;
  full.original_content_hash = "och";
  full.scrub_signature = "ssig";
  full.scrub_key_id = "skey";
  full.scrub_timestamp = at("2025-01-02T03:04:05.000005Z");
  full.agent_role = "role";
  full.deployment_region = "eu";
  // This flag decides verification_source: "edge" when set, "dizoziz" otherwise.
  // signature_verified has no part in it, as the bare row below is unverified and still reads
  // "dizoziz".
  full.pre_verified = true;
  full.cohort_scope = "community";
  full.cohort_target_id = "c-1";
  full.pqc_key_id = "pq";

  auto bare = event("t1", TraceEventType::ThoughtStart, 0, "2025-01-02T03:04:05Z");
  // The same audit members in an event that is not an ACTION_RESULT: they stay in the payload and
  // the audit columns remain NULL.
  bare.payload = obj(R"({"audit_sequence_number":42,"audit_entry_hash":"h1","audit_signature":"s"})");
  bare.signature_verified = false;
  auto float_seq = event("t1", TraceEventType::ActionResult, 3, "2025-01-02T03:04:05Z");
  // Each audit member is judged by its own type. 42.0 is not written as an integer and 7 is not a
  // string, so those two columns are NULL, while the signature next to them is still stored.
  float_seq.payload = obj(R"({"audit_sequence_number":42.0,"audit_entry_hash":7,"audit_signature":"s"})");
  insert_ok({full, bare, float_seq});

  const std::string cols =
      "SELECT CAST(attempt_index AS TEXT), task_id, step_point, event_type, agent_name, cognitive_state, trace_level, "
      "CAST(cost_llm_calls AS TEXT), CAST(cost_tokens AS TEXT), CAST(cost_usd AS TEXT), "
      "CAST(signature_verified AS TEXT), CAST(pii_scrubbed AS TEXT), CAST(audit_sequence_number AS TEXT), "
      "audit_entry_hash, audit_signature, original_content_hash, scrub_signature, scrub_key_id, agent_role, "
      "agent_template, deployment_region, verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, "
      "pqc_key_id, CAST(extracted_features AS TEXT) FROM {events} ORDER BY attempt_index";
  // Booleans cast to text as 1 and 0 in SQLite but as true and false in PostgreSQL.
  const std::string yes = sqlite() ? "1" : "true", no = sqlite() ? "0" : "false";
  const auto n = std::nullopt;
  // Ordered by attempt index, so the rows come back as bare (0), full (2) and float_seq (3), not
  // in the order they were inserted.
  const std::vector<Cells> want = {
      {"0", n, n, "THOUGHT_START", n, n, "detailed", n, n, n, no, no, n, n, n, n, n, n, n, n, n, "dizoziz",
       "federation", n, n, n, n},
      {"2", "task", "sp", "ACTION_RESULT", "name", "work", "detailed", "3", "-7", "0.25", yes, yes, "42", "h1", n,
       "och", "ssig", "skey", "role", n, "eu", "edge", "community", "c-1", n, "pq", n},
      {"3", n, n, "ACTION_RESULT", n, n, "detailed", n, n, n, yes, no, n, n, "s", n, n, n, n, n, n, "dizoziz",
       "federation", n, n, n, n},
  };
  EXPECT_EQ(rows(cols), want);

  if (sqlite()) {
    // Payload as compact text with members in byte order and numbers as read; times as
    // "+00:00" text with only the fraction digits needed.
    EXPECT_EQ(rows("SELECT payload, ts, scrub_timestamp FROM {events} WHERE attempt_index = 2"),
              (std::vector<Cells>{{R"({"a":{"n":1e3},"audit_entry_hash":"h1","audit_sequence_number":42,"z":[1,2.50]})",
                                   "2025-01-02T03:04:05.120+00:00", "2025-01-02T03:04:05.000005+00:00"}}));
  } else {
    // PostgreSQL puts a space after the comma but keeps the trailing zero of 2.50, so the number's
    // scale survives storage.
    EXPECT_EQ(scalar("SELECT CAST(payload->'z' AS TEXT) FROM {events} WHERE attempt_index = 2"), "[1, 2.50]");
    // Comparing whole microseconds avoids any dependence on the session's time zone or date
    // format: 1735787045 seconds and 0.12 of a second give 1735787045120000.
    EXPECT_EQ(scalar("SELECT CAST(EXTRACT(EPOCH FROM ts) * 1000000 AS BIGINT)::text FROM {events} "
                     "WHERE attempt_index = 2"),
              "1735787045120000");
  }
}

TEST_P(IngestStoreTest, TimestampsAreCutToMicrosecondsAndDeduplicateAlike) {
  // Two instants that differ below the microsecond are one key on both backends.
  auto a = event("t1", TraceEventType::DmaResults, 0, "2025-01-02T03:04:05.123456789Z");
  // Both fractions cut to .123456. Rounding would turn the .123456789 above into .123457 and make
  // two keys of them, so the second row's false flag also shows that digits are dropped, not
  // rounded.
  auto b = event("t1", TraceEventType::DmaResults, 0, "2025-01-02T03:04:05.123456001Z");
  auto whole = event("t1", TraceEventType::DmaResults, 1, "2025-01-02T03:04:05Z");
  auto r = insert_ok({a, b, whole});
  EXPECT_EQ(r.row_inserted, (std::vector<bool>{true, false, true}));
  if (sqlite()) {
    EXPECT_EQ(rows("SELECT ts FROM {events} ORDER BY attempt_index"),
              (std::vector<Cells>{{"2025-01-02T03:04:05.123456+00:00"}, {"2025-01-02T03:04:05+00:00"}}));
  }
}

TEST_P(IngestStoreTest, RefusesNulAndOversizedAttemptIndexesBeforeWriting) {
  auto nul = event("t1", TraceEventType::DmaResults, 0, "2025-01-02T03:04:05Z");
  // The JSON escape becomes a real zero character once parsed. PostgreSQL cannot hold one in text,
  // so the store refuses it on both backends to keep them alike.
  nul.payload = obj(R"({"k":"a\u0000b"})");
  // A good row stands before the bad one; the zero count at the end of the test shows that it was
  // not written either.
  auto r = insert_trace_rows(backend_, {event("t0", TraceEventType::DmaResults, 0, "2025-01-02T03:04:05Z"), nul});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "backend: insert trace_events: text contains U+0000");

  auto big = llm("t1", 0);
  big.parent_attempt_index = 2147483648u;
  // 2147483648 is one more than the largest 32-bit signed integer, 2147483647. Both indexes are
  // too large here, and the error names the parent's, so that one is checked first.
  big.attempt_index = 2147483648u;
  auto l = insert_llm_call_rows(backend_, {llm("t1", 0), big});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().display(), "backend: parent_attempt_index 2147483648 exceeds i32::MAX");
  // With the parent index back in range, the check of the call's own index is the one that
  // answers.
  big.parent_attempt_index = 1;
  l = insert_llm_call_rows(backend_, {big});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().display(), "backend: attempt_index 2147483648 exceeds i32::MAX");
  EXPECT_EQ(count("events"), "0");
  EXPECT_EQ(count("calls"), "0");
}

TEST_P(IngestStoreTest, WritesLlmCallRowsWithTheirNulls) {
  auto ok = llm("t1", 0);
  auto timeout = llm("t1", 1);
  timeout.status = LlmCallStatus::Timeout;
  timeout.model = "m";
  timeout.cost_usd = 0.5;
  // A negative count is stored as given; the store does not restrict it.
  timeout.prompt_tokens = -3;
  timeout.task_id = "task";
  auto written = insert_llm_call_rows(backend_, {ok, timeout});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, 2u);
  const auto n = std::nullopt;
  // The first row never set a status and is stored as "ok". Members left empty come back as NULL,
  // not as zero or empty text.
  EXPECT_EQ(rows("SELECT task_id, CAST(parent_event_id AS TEXT), parent_event_type, "
                 "CAST(parent_attempt_index AS TEXT), CAST(duration_ms AS TEXT), model, CAST(cost_usd AS TEXT), "
                 "CAST(prompt_tokens AS TEXT), status, error_class FROM {calls} ORDER BY attempt_index"),
            (std::vector<Cells>{{n, n, "DMA_RESULTS", "0", "12.5", n, n, n, "ok", n},
                                {"task", n, "DMA_RESULTS", "1", "12.5", "m", "0.5", "-3", "timeout", n}}));
  if (sqlite()) {
    // SQLite keeps times as text, so the exact form matters: whole seconds have no fraction and
    // the zone is written as +00:00.
    EXPECT_EQ(scalar("SELECT ts FROM {calls} WHERE attempt_index = 0"), "2025-01-02T03:04:05+00:00");
  }

  auto none = insert_llm_call_rows(backend_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_P(IngestStoreTest, RetriedBatchWritesItsLlmCallsOnce) {
  std::vector<NewTraceEventRow> events = {
      event("t1", TraceEventType::ThoughtStart, 0, "2025-01-02T03:04:05Z"),
      event("t1", TraceEventType::LlmCall, 0, "2025-01-02T03:04:06Z"),
      event("t1", TraceEventType::LlmCall, 1, "2025-01-02T03:04:07Z"),
  };
  const std::vector<TraceLlmCallRow> calls = {llm("t1", 0), llm("t1", 1)};
  auto first = insert_ok(events);
  // Calls have to be filtered with the flags of the event insert that has just run, so that insert
  // must come first. On this first send both LLM_CALL events are new and both calls remain.
  auto todo = llm_rows_for_inserted_events(events, first.row_inserted, calls);
  auto w = insert_llm_call_rows(backend_, todo);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 2u);

  // The same batch again, plus one new LLM_CALL of the trace: only its call is written.
  events.push_back(event("t1", TraceEventType::LlmCall, 2, "2025-01-02T03:04:08Z"));
  auto second = insert_ok(events);
  // The flags are now false, false, false, true. Pairing by order ties the third call to the third
  // LLM_CALL event, the only new one, and drops the first two calls.
  auto more = llm_rows_for_inserted_events(events, second.row_inserted, {llm("t1", 0), llm("t1", 1), llm("t1", 2)});
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].attempt_index, 2u);
  w = insert_llm_call_rows(backend_, more);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 1u);
  EXPECT_EQ(count("calls"), "3");
}

TEST_P(IngestStoreTest, ChunksLargeBatchesInOneTransaction) {
  // 3000 event rows (39 parameters each) and 3000 LLM-call rows (26 each) are beyond one
  // PostgreSQL statement's 65535 parameters; the flags and counts stay exact across the chunks.
  std::vector<NewTraceEventRow> batch;
  std::vector<TraceLlmCallRow> calls;
  for (std::uint32_t i = 0; i < 2999; ++i) {
    // The trace id differs in every row, so none of these 2999 conflict whatever their attempt
    // index.
    batch.push_back(event("t" + std::to_string(i), TraceEventType::DmaResults, i % 1000, "2025-01-02T03:04:05Z"));
    calls.push_back(llm("t" + std::to_string(i), 0));
  }
  batch.push_back(batch.front());  // conflicts with the first row, from the second chunk
  // Brings the calls to 3000. With 26 parameters each that is 78000, more than one PostgreSQL
  // statement can bind.
  calls.push_back(llm("t0", 1));
  auto r = insert_ok(batch);
  EXPECT_EQ(r.inserted, 2999u);
  EXPECT_EQ(r.conflicted, 1u);
  ASSERT_EQ(r.row_inserted.size(), 3000u);
  EXPECT_TRUE(r.row_inserted[0]);
  // 65535 / 39 allows at most 1680 event rows in one PostgreSQL statement, so row 1700 cannot be
  // in the first. Its flag would be wrong if positions were not shifted by the rows of earlier
  // statements.
  EXPECT_TRUE(r.row_inserted[1700]);
  // The copy conflicts with a row written by an earlier statement of the same batch, so conflicts
  // have to be found across statements as well as within one.
  EXPECT_FALSE(r.row_inserted[2999]);
  auto w = insert_llm_call_rows(backend_, calls);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(*w, 3000u);
  EXPECT_EQ(count("calls"), "3000");

  // A failure in the last chunk takes the earlier chunks with it.
  std::vector<NewTraceEventRow> failing;
  for (std::uint32_t i = 0; i < 3000; ++i)
    failing.push_back(event("f" + std::to_string(i), TraceEventType::DmaResults, 0, "2025-01-02T03:04:05Z"));
  // The bad row is the last of 3000, so earlier statements have already succeeded by the time it
  // is refused.
  failing.back().cohort_scope = "Family";
  ASSERT_FALSE(insert_trace_rows(backend_, failing));
  // The 2999 rows of the first batch remain and none of the failing batch was added.
  EXPECT_EQ(count("events"), "2999");
}

TEST_P(IngestStoreTest, FeaturesAreStoredWithTheRowsOfTheirTrace) {
  auto features = std::make_shared<const std::string>(R"({"k":1})");
  auto with = event("t1", TraceEventType::ThoughtStart, 0, "2025-01-02T03:04:05Z", "agent-a");
  with.extracted_features = features;
  auto also = event("t1", TraceEventType::DmaResults, 0, "2025-01-02T03:04:06Z", "agent-a");
  also.extracted_features = features;
  insert_ok({with, also, event("t2", TraceEventType::ThoughtStart, 0, "2025-01-02T03:04:05Z", "agent-a")});
  // PostgreSQL prints stored JSON with a space after the colon, while SQLite returns the text as
  // it was given.
  const std::string stored = sqlite() ? R"({"k":1})" : R"({"k": 1})";
  const auto n = std::nullopt;
  // The features go to the rows that carry them: the t2 row in the same batch, from the same
  // agent, was sent without any and stays NULL.
  EXPECT_EQ(rows("SELECT trace_id, CAST(extracted_features AS TEXT) FROM {events} ORDER BY trace_id, event_type"),
            (std::vector<Cells>{{"t1", stored}, {"t1", stored}, {"t2", n}}));
}

TEST_P(IngestStoreTest, ASentAgainEventTakesItsNewFeaturesAndNoOtherEventDoes) {
  // Every row built here has the same deduplication key, so after the first insert each one
  // conflicts; what varies is the features and the signature. A null pointer leaves the features
  // unset, which is different from an empty object.
  auto with = [](const char* features, std::string signature = "sig") {
    auto r = event("t1", TraceEventType::ThoughtStart, 0, "2025-01-02T03:04:05.123456Z");
    r.signature = std::move(signature);
    if (features) r.extracted_features = std::make_shared<const std::string>(features);
    return r;
  };
  auto stored = [&] {
    return rows("SELECT CAST(extracted_features AS TEXT) FROM {events} WHERE trace_id = 't1'");
  };
  auto text = [&](const char* sqlite_form, const char* pg_form) { return sqlite() ? sqlite_form : pg_form; };
  insert_ok({with(R"({"v":1})")});
  // The same event again: conflicted, and its features extracted now replace the stored ones.
  auto again = insert_ok({with(R"({"v":2})")});
  // Replacing the features of a stored row still counts as a conflict, so these counts tell how
  // many events were new, not how many rows were touched.
  EXPECT_EQ(again.conflicted, 1u);
  EXPECT_EQ(stored(), (std::vector<Cells>{{text(R"({"v":2})", R"({"v": 2})")}}));

  struct Case {
    const char* name;
    NewTraceEventRow row;
  };
  // Neither case may touch the stored features. A row without features must not erase them, and a
  // row with another signature shares the key but is not the same event, so its {"v":3} is
  // ignored.
  const Case unchanged[] = {
      {"no features extracted", with(nullptr)},
      {"another signature under the same key", with(R"({"v":3})", "other-sig")},
  };
  for (const auto& c : unchanged) {
    auto r = insert_ok({c.row});
    EXPECT_EQ(r.conflicted, 1u) << c.name;
    EXPECT_EQ(stored(), (std::vector<Cells>{{text(R"({"v":2})", R"({"v": 2})")}})) << c.name;
  }
  // A batch holding the event twice writes it once, with the features of one of them.
  auto twice = insert_ok({with(R"({"v":4})"), with(R"({"v":4})")});
  // Both copies conflict with the stored row. They carry equal features, so the result is the same
  // whichever copy's value is written.
  EXPECT_EQ(twice.conflicted, 2u);
  EXPECT_EQ(stored(), (std::vector<Cells>{{text(R"({"v":4})", R"({"v": 4})")}}));
}

// The parameter is also used as the suffix of the test name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, IngestStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The pairing of LLM-call rows with their LLM_CALL event rows, without a database.
TEST(LlmRowsForInsertedEvents, PairsByOrderWithinEachTrace) {
  auto e = [](std::string trace, TraceEventType type) {
    NewTraceEventRow r;
    r.trace_id = std::move(trace);
    r.thought_id = "th-1";
    r.event_type = type;
    return r;
  };
  using T = TraceEventType;
  // Two traces interleaved by batch order, and the trace "a" sent twice in one batch.
  const std::vector<NewTraceEventRow> events = {
      e("a", T::ThoughtStart), e("a", T::LlmCall), e("a", T::LlmCall),  // first copy of a
      e("b", T::LlmCall),                                               // b
      e("a", T::ThoughtStart), e("a", T::LlmCall), e("a", T::LlmCall),  // second copy of a
  };
  // Five calls for the five LLM_CALL events. Trace a has events 1, 2, 5 and 6 and calls 0, 1, 3
  // and 4; trace b has event 3 and call 2. Within a trace the nth call belongs to the nth such
  // event, wherever other traces fall in between.
  const std::vector<TraceLlmCallRow> calls = {llm("a", 0), llm("a", 1), llm("b", 0), llm("a", 0), llm("a", 1)};
  struct Case {
    std::vector<bool> inserted;
    std::vector<std::pair<std::string, std::uint32_t>> kept;
  };
  // In the second case events 0, 2 and 5 are new. Event 0 is a THOUGHT_START and carries no call;
  // 2 and 5 are the second and third LLM_CALL of a, so its second call (attempt 1) and third call
  // (attempt 0) stay, while b's call is dropped.
  const Case cases[] = {
      {{true, true, true, true, false, false, false}, {{"a", 0}, {"a", 1}, {"b", 0}}},
      {{true, false, true, false, false, true, false}, {{"a", 1}, {"a", 0}}},
      {std::vector<bool>(7, false), {}},
      {std::vector<bool>(7, true), {{"a", 0}, {"a", 1}, {"b", 0}, {"a", 0}, {"a", 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& r : llm_rows_for_inserted_events(events, c.inserted, calls)) got.emplace_back(r.trace_id, r.attempt_index);
    EXPECT_EQ(got, c.kept);
  }
  // A call of a thought with no LLM_CALL event row is kept rather than lost.
  auto orphan = llm_rows_for_inserted_events(events, std::vector<bool>(7, false), {llm("a", 9, "other")});
  // It is kept although every flag is false: with no event to pair with, nothing shows that the
  // call was stored before.
  EXPECT_EQ(orphan.size(), 1u);
}

// Which calls of a batch look their parent event up, and with what: only a call that has its source
// event and no parent event yet, keyed by the source's agent, attempt and time.
TEST(ParentLookups, OnlyCallsWithASourceAndNoParentYet) {
  NewTraceEventRow source;
  source.trace_id = "a";
  source.thought_id = "th-1";
  source.event_type = TraceEventType::LlmCall;
  // Differs from the call's own attempt index, 2, so that the checks at the end can tell which of
  // the two numbers a lookup took.
  source.attempt_index = 4;
  source.ts = at("2025-01-02T03:04:06.5Z");
  source.agent_id_hash = "agent-s";
  struct Case {
    bool has_source;
    std::optional<std::int64_t> parent_event_id;
    bool looked_up;
  };
  const Case cases[] = {
      {true, std::nullopt, true},
      {true, 17, false},
      {false, std::nullopt, false},
      {false, 17, false},
  };
  // calls and sources run in parallel: the source of calls[i] is sources[i], and null means it has
  // none. The entries point at the local source event, which must outlive them.
  rules::SourcedLlmCalls sourced;
  for (const auto& c : cases) {
    TraceLlmCallRow call = llm("a", 2);
    call.parent_event_type = TraceEventType::ActionResult;
    call.parent_event_id = c.parent_event_id;
    sourced.calls.push_back(std::move(call));
    sourced.sources.push_back(c.has_source ? &source : nullptr);
  }
  const auto lookups = rules::parent_lookups(sourced);
  std::vector<std::size_t> looked_up;
  // p.call is the position of the call in sourced.calls, which lets a found parent id be put back
  // on the right call.
  for (const auto& p : lookups) looked_up.push_back(p.call);
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].looked_up) want.push_back(i);
  EXPECT_EQ(looked_up, want);
  ASSERT_EQ(lookups.size(), 1u);
  const rules::ParentLookup& p = lookups[0];
  EXPECT_EQ(p.agent_id_hash, "agent-s");
  EXPECT_EQ(p.trace_id, "a");
  EXPECT_EQ(p.thought_id, "th-1");
  EXPECT_EQ(p.parent_type, "ACTION_RESULT");
  // The parent's attempt comes from the call (2), while own_attempt_index below comes from the
  // source event (4). The parent type likewise comes from the call, in its stored spelling.
  EXPECT_EQ(p.parent_attempt_index, 2u);
  EXPECT_EQ(p.own_attempt_index, 4u);
  // Compared in microseconds, the precision at which the store keeps event times.
  EXPECT_EQ(p.own_ts.micros(), source.ts.micros());
}

}  // namespace
}  // namespace quarn::ingest
