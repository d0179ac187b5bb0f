// The trace reads on both backends, against rows written by the ingest row store: filters and
// counts, the caller-scope matrix through the real directory, keyset paging with ties, the detail
// (scoped in every statement, identical on both backends), tolerant summary projections and the
// raw event page.
#include <gtest/gtest.h>

#include <set>

#include "../federation/directory/directory_test_support.hpp"
#include "ingest/store/store.hpp"
#include "json/writer.hpp"
#include "reads/store.hpp"

namespace quarn::reads {
namespace {

using federation::testing::DirectoryTest;
using federation::testing::TestKeys;
namespace ft = federation::testing;

// The reads as the Engine runs them: one Store member on the backend's dialect.
template <class... A>
auto count_traces(const engine::BackendDispatch& b, A&&... a) {
  // Store without a namespace is the reads store here, because this code sits in quarn::reads; the
  // ingest store has to be named in full. The generic lambda lets one body serve both dialects,
  // and it captures the arguments by reference, so they need to live only as long as the call.
  return engine::with_store<Store>(b, [&](auto& s) { return s.count_traces(std::forward<A>(a)...); });
}
template <class... A>
auto get_trace_summary(const engine::BackendDispatch& b, A&&... a) {
  return engine::with_store<Store>(b, [&](auto& s) { return s.get_trace_summary(std::forward<A>(a)...); });
}
template <class... A>
auto list_trace_summaries(const engine::BackendDispatch& b, A&&... a) {
  return engine::with_store<Store>(b, [&](auto& s) { return s.list_trace_summaries(std::forward<A>(a)...); });
}
template <class... A>
auto get_trace_detail(const engine::BackendDispatch& b, A&&... a) {
  return engine::with_store<Store>(b, [&](auto& s) { return s.get_trace_detail(std::forward<A>(a)...); });
}
template <class... A>
auto fetch_trace_events_page(const engine::BackendDispatch& b, A&&... a) {
  // Unlike the other reads, this one is called without a directory or a caller key, so it has no
  // admission step. Its error is a plain ReadError, which is why its tests call display() directly
  // instead of going through describe().
  return engine::with_store<Store>(b, [&](auto& s) { return s.fetch_trace_events_page(std::forward<A>(a)...); });
}

// Text that does not parse records a failure but lets the test run on with an empty object. A
// value that parses but is not an object also gives an empty object.
json::Object obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v && v->is_object() ? std::move(*v->if_object()) : json::Object();
}

// One event to store, with defaults that make a visible, valid row once a trace id is given. The
// tests fill it with designated initializers, which C++ accepts only in declaration order, so
// moving a field breaks the cases that name it out of the new order.
struct Ev {
  std::string trace;
  std::string thought = "th-1";
  verify::TraceEventType type = verify::TraceEventType::ThoughtStart;
  // Events that leave this out begin at the same instant. The paging test builds its five-way tie
  // on that, and the scope test's traces all tie as well.
  std::string ts = "2026-03-01T10:00:00Z";
  // Rows of this cohort are visible to a reader without a caller key, so tests that pass no caller
  // still see default events.
  std::string cohort = "federation";
  // Left empty, it leaves the row without a cohort target, as the trace self-null needs.
  std::optional<std::string> target;
  std::string agent = "agent-a";
  std::string payload = "{}";
  std::uint32_t attempt = 0;
};

// Expands an Ev into a full ingest row. Some columns are derived, so that expected texts can be
// predicted: trace "tr" by "agent-a" gets the signature "sig-tr", the signing key "key-agent-a"
// and the name "Agent agent-a". The level, schema version and domain are fixed, and both the
// filter counts and kExpectedDetail rely on them. Columns not set here, such as the cognitive
// state, read back as null.
ingest::NewTraceEventRow make_row(const Ev& e) {
  ingest::NewTraceEventRow r;
  r.trace_id = e.trace;
  r.thought_id = e.thought;
  r.event_type = e.type;
  r.attempt_index = e.attempt;
  r.ts = ft::ts(e.ts);
  r.agent_name = "Agent " + e.agent;
  r.agent_id_hash = e.agent;
  r.trace_level = verify::TraceLevel::Detailed;
  r.payload = obj(e.payload);
  r.signature = "sig-" + e.trace;
  r.signing_key_id = "key-" + e.agent;
  r.schema_version = "2.7.0";
  r.signature_verified = true;
  r.cohort_scope = e.cohort;
  r.cohort_target_id = e.target;
  r.deployment_domain = "health";
  return r;
}

// A call row is tied to its trace by trace id and thought id; nothing set here gives it a cohort
// of its own. The fields left unset appear as null in the expected detail.
ingest::TraceLlmCallRow llm_row(const std::string& trace, const std::string& thought, const std::string& ts,
                                std::string handler) {
  ingest::TraceLlmCallRow c;
  c.trace_id = trace;
  c.thought_id = thought;
  c.parent_event_type = verify::TraceEventType::LlmCall;
  c.ts = ft::ts(ts);
  c.duration_ms = 12.5;
  c.handler_name = std::move(handler);
  c.service_name = "svc";
  // A negative count must come back unchanged: the expected detail shows -3, not null or zero.
  c.prompt_tokens = -3;
  c.status = ingest::LlmCallStatus::RateLimited;
  return c;
}

// Runs the trace reads on the same database that the directory fixture fills, so a caller key is
// resolved through real identity, family and community records. Tests store rows with insert() and
// insert_calls(), then read them through the dispatch from backend().
class TraceReadsTest : public DirectoryTest {
 protected:
  // The directory fixture's SQLite handle decides: when it is set the dispatch points at SQLite,
  // otherwise at PostgreSQL.
  engine::BackendDispatch backend() const {
    engine::BackendDispatch b;
    if (sqlite_) {
      b.kind = engine::BackendKind::Sqlite;
      b.sqlite = sqlite_;
    } else {
      b.kind = engine::BackendKind::Postgres;
      b.postgres = postgres_;
    }
    return b;
  }

  // A failed ASSERT leaves this helper but not the test that called it, so the test goes on and
  // may report further failures.
  void insert(const std::vector<Ev>& events) {
    std::vector<ingest::NewTraceEventRow> rows;
    for (const auto& e : events) rows.push_back(make_row(e));
    auto r = engine::with_store<ingest::Store>(backend(), [&](auto& s) { return s.insert_trace_rows(rows); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The store must report one insert for each event given. A row it passed over would otherwise
    // leave later counts wrong with no hint of the cause.
    ASSERT_EQ(r->inserted, rows.size());
  }

  void insert_calls(const std::vector<ingest::TraceLlmCallRow>& calls) {
    auto r = engine::with_store<ingest::Store>(backend(), [&](auto& s) { return s.insert_llm_call_rows(calls); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // Returns -1 when the read fails, a value that no expected count equals, so the caller's
  // comparison fails too.
  std::int64_t count(std::string_view filter, std::optional<std::string_view> caller = std::nullopt) {
    auto f = trace_filter_from_json(filter);
    EXPECT_TRUE(f.has_value()) << filter;
    auto n = count_traces(backend(), dir(), *f, caller);
    EXPECT_TRUE(n.has_value()) << describe(n);
    return n ? *n : -1;
  }

  // Names the failure of a read that takes a caller key. Such a read fails either with an
  // AdmissionFailure, when the caller cannot be resolved, or with a ReadError.
  template <class R>
  static std::string describe(const R& r) {
    if (r) return "ok";
    if (auto* a = std::get_if<AdmissionFailure>(&r.error())) return a->message;
    return std::get<errors::ReadError>(r.error()).display();
  }

  // Reads the whole listing page by page and returns the ids in the order they arrived. Repeats
  // are kept, so a trace served on two pages shows up as an extra entry.
  std::vector<std::string> list_ids(std::string_view filter, std::int64_t limit,
                                    std::optional<std::string_view> caller = std::nullopt) {
    auto f = trace_filter_from_json(filter);
    std::vector<std::string> ids;
    std::optional<PageCursor> cursor;
    // The bound ends the walk if a cursor fails to move forward; the longest walk in these tests,
    // seven traces at one per page, needs eight pages.
    for (int pages = 0; pages < 50; ++pages) {
      auto page = list_trace_summaries(backend(), dir(), *f, cursor, limit, caller);
      EXPECT_TRUE(page.has_value()) << describe(page);
      if (!page) break;
      for (const auto& s : page->items) ids.push_back(s.trace_id);
      // A next cursor is given exactly when the page is full, even if nothing follows. Seven
      // traces read with a limit of 7 give one full page with a cursor, then an empty page without
      // one, which ends the walk.
      EXPECT_EQ(page->next_cursor.has_value(), page->items.size() == static_cast<std::size_t>(limit));
      if (!page->next_cursor) break;
      // The cursor survives its JSON round trip.
      auto text = trace_list_page_to_json(*page);
      auto parsed = json::parse(text);
      auto c = trace_cursor_from_json(json::to_text(*parsed->get("next_cursor")));
      EXPECT_TRUE(c.has_value());
      cursor = *c;
    }
    return ids;
  }

  // Registers a self-signed key record in the directory. The scope test does this for its
  // identities, occurrences and groups before it stores the bindings and memberships that name
  // them.
  void key(const std::string& id, std::string identity_type = "agent") {
    auto record = ft::self_signed(id, keys_, false);
    record.identity_type = std::move(identity_type);
    auto ok = dir().put_public_key(record);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  }

  TestKeys keys_ = TestKeys::make();
};

// Four rows form three traces. A trace counts once however many of its rows match, and it matches
// when some row does: t-a counts for agent-b through its second event, although agent-a began it.
TEST_P(TraceReadsTest, FilterConditionsCountDistinctTraces) {
  Ev a{.trace = "t-a", .ts = "2026-03-01T10:00:00.250Z"};
  Ev a2{.trace = "t-a", .type = verify::TraceEventType::ActionResult, .ts = "2026-03-01T12:00:00Z", .agent = "agent-b"};
  Ev b{.trace = "t-b", .ts = "2026-03-02T10:00:00Z", .agent = "agent-b"};
  Ev c{.trace = "t-c", .ts = "2026-03-03T10:00:00Z"};
  insert({a, a2, b, c});
  struct Case {
    std::string filter;
    std::int64_t expected;
  };
  // Members of a filter are joined with AND; a null member is no condition and an unknown one is
  // ignored, but an empty string is a value that matches nothing here. In the second window
  // 12:00+02:00 is 10:00Z, so t-a and t-b fall inside and t-c, begun on 3 March at 10:00, does
  // not. The last case is the array form, read by position, with the agent second.
  const Case cases[] = {
      {"{}", 3},
      {R"({"agent_id_hash":"agent-b"})", 2},
      {R"({"agent_id_hash":"agent-b","agent_name":null})", 2},
      {R"({"agent_name":"Agent agent-a","unknown_member":[1,2]})", 2},
      {R"({"agent_name":""})", 0},
      // Half-open window, bound to the stored text form with its fraction.
      {R"({"time_window":{"since":"2026-03-01T10:00:00.250Z","until":"2026-03-02T10:00:00Z"}})", 1},
      {R"({"time_window":{"since":"2026-03-01T12:00:00+02:00","until":"2026-03-03T00:00:00Z"}})", 2},
      {R"({"time_window":{"since":"2026-03-01T10:00:00Z","until":"2026-03-01T10:00:00Z"}})", 0},
      {R"({"trace_level":"detailed","signature_verified":true,"deployment_domain":"health"})", 3},
      {R"({"signature_verified":false})", 0},
      {R"({"trace_level":"generic"})", 0},
      {R"({"schema_version":"2.7.0","cognitive_state":"work"})", 0},
      {R"([null,"agent-a",null,null,null,null,null,null,null])", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.filter), c.expected) << c.filter;
}

TEST(TraceFilterJson, RefusesMalformedTexts) {
  // In order: a repeated member, a window without its end, an unknown level, a text where a
  // boolean belongs, text after the object, an array that is too short, and an object wrapped in a
  // string.
  const char* bad[] = {
      R"({"agent_id_hash":"a","agent_id_hash":"b"})",
      R"({"time_window":{"since":"2026-01-01T00:00:00Z"}})",
      R"({"trace_level":"verbose"})",
      R"({"signature_verified":"yes"})",
      R"({} x)",
      R"([null,null])",
      R"("{}")",
  };
  for (const char* text : bad) EXPECT_FALSE(trace_filter_from_json(text).has_value()) << text;
  // A level may also be written as an object whose one member is the level's name with a null
  // value; it reads the same as the plain word.
  auto lvl = trace_filter_from_json(R"({"trace_level":{"full_traces":null}})");
  ASSERT_TRUE(lvl.has_value());
  EXPECT_EQ(lvl->trace_level, verify::TraceLevel::FullTraces);
  auto err = trace_filter_from_json(R"({"trace_level":"verbose"})");
  EXPECT_NE(err.error().find("unknown variant `verbose`"), std::string::npos) << err.error();
  // The message carries the place in the text as well as the word that was refused.
  EXPECT_NE(err.error().find(" at line 1 column "), std::string::npos) << err.error();
}

TEST(TraceCursorJson, ReadsObjectsAndArraysInUtc) {
  auto c = trace_cursor_from_json(
      R"({"version":"v1","last_started_at":"2026-03-01T12:00:00.5+02:00","last_trace_id":"t","x":1})");
  ASSERT_TRUE(c.has_value()) << c.error();
  // The offset is folded into UTC, so 12:00:00.5+02:00 becomes 10:00:00.500Z, with the fraction
  // written to three digits. The extra member "x" is ignored.
  EXPECT_EQ(format_rfc3339_z(c->last_at), "2026-03-01T10:00:00.500Z");
  EXPECT_TRUE(trace_cursor_from_json(R"(["v1","2026-03-01T10:00:00Z","t"])").has_value());
  // In order: a missing trace id, a repeated version, no text at all, and a JSON null.
  for (const char* bad : {R"({"version":"v1","last_started_at":"2026-03-01T10:00:00Z"})",
                          R"({"version":"v1","version":"v1","last_started_at":"2026-03-01T10:00:00Z","last_trace_id":"t"})",
                          "", "null"})
    EXPECT_FALSE(trace_cursor_from_json(bad).has_value()) << bad;
}

// Who sees which row: one trace per cohort row, read through the real directory.
TEST_P(TraceReadsTest, ScopeMatrixThroughTheDirectory) {
  // A user identity may join a community without an owner binding.
  key("id-1", "user");
  // The caller "stranger" used below is not registered here; an unknown key is still a valid
  // caller and stands for itself.
  for (const char* id : {"occ-live", "occ-revoked", "occ-expired", "fam-1", "fam-2", "com-1", "id-2"}) key(id);
  // Binds a second key to the identity id-1. Without valid_until the binding has no end;
  // occ-expired is given one a day after it was asserted.
  auto occurrence = [](const std::string& occ, std::optional<std::string> valid_until) {
    federation::IdentityOccurrence o;
    o.identity_key_id = "id-1";
    o.occurrence_key_id = occ;
    o.device_class = "phone";
    o.asserted_at = ft::ts("2026-01-01T00:00:00Z");
    if (valid_until) o.valid_until = ft::ts(*valid_until);
    return o;
  };
  ASSERT_TRUE(dir().put_identity_occurrence(occurrence("occ-live", std::nullopt)).has_value());
  ASSERT_TRUE(dir().put_identity_occurrence(occurrence("occ-revoked", std::nullopt)).has_value());
  ASSERT_TRUE(dir().put_identity_occurrence(occurrence("occ-expired", "2026-01-02T00:00:00Z")).has_value());
  // The revocation names both the identity and the occurrence, so occ-live, bound to the same
  // identity, stays in force.
  federation::IdentityOccurrenceRevocation rev;
  rev.identity_key_id = "id-1";
  rev.occurrence_key_id = "occ-revoked";
  rev.revoked_at = ft::ts("2026-01-03T00:00:00Z");
  rev.effective_at = ft::ts("2026-01-03T00:00:00Z");
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(rev).has_value());
  // Both families start with id-1 as their sole member, so the removal from fam-2 that follows is
  // the one thing that sets them apart.
  for (const char* fam : {"fam-1", "fam-2"}) {
    federation::Family f;
    f.family_key_id = fam;
    f.family_name = fam;
    f.members = {federation::FamilyMember{"id-1", ft::ts("2026-01-01T00:00:00Z"), std::nullopt}};
    f.founded_at = ft::ts("2026-01-01T00:00:00Z");
    f.consensus_protocol = "majority";
    auto ok = dir().put_family(f);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  }
  // From here on id-1 is a former member of fam-2, and the trace fam-2 must be missing from every
  // expected set below.
  federation::FamilyMembershipRevocation removal;
  removal.family_key_id = "fam-2";
  removal.removed_identity_key_id = "id-1";
  removal.removed_at = ft::ts("2026-01-04T00:00:00Z");
  removal.effective_at = ft::ts("2026-01-04T00:00:00Z");
  auto removed = dir().put_family_membership_revocation(removal);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  federation::Community com;
  com.community_key_id = "com-1";
  com.community_name = "com";
  com.members = {federation::CommunityMember{"id-1", ft::ts("2026-01-01T00:00:00Z"), std::nullopt}};
  com.founded_at = ft::ts("2026-01-01T00:00:00Z");
  com.consensus_protocol = "majority";
  auto put_com = dir().put_community(com);
  ASSERT_TRUE(put_com.has_value()) << put_com.error().display();

  // One trace per kind of row. Some are there to stay hidden from every caller below: self-null
  // has no target to match, self-id2 belongs to an identity that is not asked for, and fam-2
  // belongs to the family that id-1 has left. The species row shows that a target does not narrow
  // a broad cohort.
  insert({
      Ev{.trace = "pub", .cohort = "federation"},
      Ev{.trace = "species", .cohort = "species", .target = "anything"},
      Ev{.trace = "self-id1", .cohort = "self", .target = "id-1"},
      Ev{.trace = "self-occ-live", .cohort = "self", .target = "occ-live"},
      Ev{.trace = "self-occ-revoked", .cohort = "self", .target = "occ-revoked"},
      Ev{.trace = "self-stranger", .cohort = "self", .target = "stranger"},
      Ev{.trace = "self-null", .cohort = "self"},
      Ev{.trace = "fam-1", .cohort = "family", .target = "fam-1"},
      Ev{.trace = "fam-2", .cohort = "family", .target = "fam-2"},
      Ev{.trace = "com-1", .cohort = "community", .target = "com-1"},
      Ev{.trace = "self-id2", .cohort = "self", .target = "id-2"},
  });
  using Set = std::set<std::string>;
  const Set broad = {"pub", "species"};
  // Takes the set by value and adds the two broad traces, because every caller, even one without a
  // key, sees those.
  auto with = [&](Set extra) {
    extra.insert(broad.begin(), broad.end());
    return extra;
  };
  struct Case {
    std::optional<std::string> caller;
    Set visible;
  };
  // A live occurrence is replaced by its identity, not added to it: occ-live sees self-id1 but not
  // self-occ-live. A revoked one falls back to its own key and does see self-occ-revoked. For
  // occ-expired no row of its own is stored, so only the broad traces remain.
  const Case cases[] = {
      {std::nullopt, broad},
      {"stranger", with({"self-stranger"})},
      // A live binding speaks for its identity, with the identity's active groups; a removed
      // member no longer sees its old family.
      {"occ-live", with({"self-id1", "fam-1", "com-1"})},
      // Revoked or expired bindings give no rights: the key stands for itself.
      {"occ-revoked", with({"self-occ-revoked"})},
      {"occ-expired", Set(broad)},
      {"id-1", with({"self-id1", "fam-1", "com-1"})},
  };
  for (const auto& c : cases) {
    const std::string who = c.caller.value_or("(none)");
    // An empty optional means that no key was presented. The view points into the case table,
    // which outlives the loop body.
    std::optional<std::string_view> caller;
    if (c.caller) caller = *c.caller;
    // With three per page, id-1's five traces take two pages. All the traces begin at the same
    // instant, so the cursor must split a tie while the scope filter is in force.
    auto ids = list_ids("{}", 3, caller);
    EXPECT_EQ(Set(ids.begin(), ids.end()), c.visible) << who;
    // The set comparison alone would hide a trace listed twice, so the number of ids is checked as
    // well.
    EXPECT_EQ(ids.size(), c.visible.size()) << who;
    EXPECT_EQ(count("{}", caller), static_cast<std::int64_t>(c.visible.size())) << who;
    for (const char* t : {"fam-1", "self-id1", "pub"}) {
      auto s = get_trace_summary(backend(), dir(), t, caller);
      ASSERT_TRUE(s.has_value()) << describe(s);
      // A trace the caller may not see is a successful read with no value, the same answer as for
      // a trace that does not exist.
      EXPECT_EQ(s->has_value(), c.visible.contains(t)) << who << " " << t;
      auto d = get_trace_detail(backend(), dir(), t, caller);
      ASSERT_TRUE(d.has_value()) << describe(d);
      EXPECT_EQ(d->has_value(), c.visible.contains(t)) << who << " " << t;
    }
  }
}

TEST_P(TraceReadsTest, ListingPagesNewestFirstThroughTies) {
  // Five traces start at the same instant, two earlier; the page size splits the tie.
  std::vector<Ev> events;
  // Stored in mixed order, so a listing that merely followed insertion order would fail.
  for (const char* t : {"tie-c", "tie-a", "tie-e", "tie-b", "tie-d"}) events.push_back(Ev{.trace = t});
  // One microsecond after early-y. Compared as the texts written here, '.' sorts below 'Z' and
  // early-y would come out as the newer one; the expected order holds only if the fraction counts
  // as later time.
  events.push_back(Ev{.trace = "early-z", .ts = "2026-02-01T00:00:00.000001Z"});
  events.push_back(Ev{.trace = "early-y", .ts = "2026-02-01T00:00:00Z"});
  // A later event of one tie trace outside the window must not move it.
  events.push_back(Ev{.trace = "tie-b", .type = verify::TraceEventType::ActionResult, .ts = "2026-04-01T00:00:00Z"});
  insert(events);
  // Newest start first, and within one instant the trace id descending.
  const std::vector<std::string> order = {"tie-e", "tie-d", "tie-c", "tie-b", "tie-a", "early-z", "early-y"};
  // Limits 1, 2 and 3 put page breaks inside the tie, 7 matches the total exactly, and 100 fits
  // everything on one page.
  for (std::int64_t limit : {1, 2, 3, 7, 100}) {
    // The window ends on 31 March, so it covers the first event of each trace but leaves out
    // tie-b's event of 1 April.
    std::string filter = R"({"time_window":{"since":"2026-01-01T00:00:00Z","until":"2026-03-31T00:00:00Z"}})";
    EXPECT_EQ(list_ids(filter, limit), order) << limit;
  }
  // started_at is a trace's earliest event, so tie-b's late event does not move it.
  EXPECT_EQ(list_ids("{}", 4), order);

  auto f = trace_filter_from_json("{}");
  // A cursor naming no stored trace still positions the page.
  auto page = list_trace_summaries(backend(), dir(), *f,
                                   cursor_v1(ft::ts("2026-03-01T10:00:00Z").to_sys_micros(), "tie-c"), 10, std::nullopt);
  ASSERT_TRUE(page.has_value());
  // The page begins strictly after the cursor's time and id, so tie-c is left out and tie-b,
  // tie-a, early-z and early-y remain. Four items are fewer than the limit of 10, hence no next
  // cursor.
  ASSERT_EQ(page->items.size(), 4u);
  EXPECT_EQ(page->items[0].trace_id, "tie-b");
  EXPECT_FALSE(page->next_cursor.has_value());

  // Limit checked after admission, before the cursor version.
  auto bad_limit = list_trace_summaries(backend(), dir(), *f, PageCursor{"v2", {}, "x"}, 0, std::nullopt);
  ASSERT_FALSE(bad_limit.has_value());
  // Both the limit 0 and the version "v2" are unacceptable here, and the limit is the one
  // reported.
  EXPECT_EQ(std::get<errors::ReadError>(bad_limit.error()).token(), "read_invalid_argument");
  EXPECT_EQ(std::get<errors::ReadError>(bad_limit.error()).display(), "invalid argument: limit must be in 1..=10000, got 0");
  // 10000 is the largest limit allowed, so the read gets as far as the version check. That check
  // is case-sensitive: "V1" is refused.
  auto bad_version = list_trace_summaries(backend(), dir(), *f, PageCursor{"V1", {}, "x"}, 10000, std::nullopt);
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_EQ(std::get<errors::ReadError>(bad_version.error()).display(),
            "invalid cursor: cursor version V1 not supported (expected v1)");
}

// The exact text both backends must give for the trace "tr" below, derived from its visible rows
// alone. The times are the earliest and latest visible events, with .12 written as .120. Payload
// members appear in key order. The thought_depth of 3000000000 is above the 32-bit signed maximum
// of 2147483647: it is null in the summary but kept in the component's payload.
constexpr std::string_view kExpectedDetail =
    R"({"summary":{"trace_id":"tr","thought_id":"th-1","task_id":null,"agent_id_hash":"agent-a","agent_name":"Agent agent-a",)"
    R"("agent_role":null,"deployment_domain":"health","deployment_type":null,"started_at":"2026-03-01T10:00:00Z",)"
    R"("completed_at":"2026-03-01T10:00:02.120Z","trace_level":"detailed","schema_version":"2.7.0","signature_verified":true,)"
    R"("cognitive_state":null,"thought_type":"standard","thought_depth":null,"csdma_plausibility_score":0.75,)"
    R"("dsdma_domain_alignment":null,"dsdma_domain":null,"idma_k_eff":null,"idma_correlation_risk":null,)"
    R"("idma_fragility_flag":null,"idma_phase":null,"conscience_passed":null,"action_was_overridden":null,)"
    R"("entropy_passed":null,"coherence_passed":null,"optimization_veto_passed":null,"epistemic_humility_passed":null,)"
    R"("selected_action":null,"action_success":null,"llm_calls":null,"tokens_total":null,"cost_usd":null},)"
    R"("components":[{"step_point":null,"event_type":"THOUGHT_START","attempt_index":0,"ts":"2026-03-01T10:00:00Z",)"
    R"("payload":{"a":[1,{"x":true,"y":null}],"b":"two","thought_depth":3000000000,"thought_type":"standard"}},)"
    R"({"step_point":null,"event_type":"DMA_RESULTS","attempt_index":1,"ts":"2026-03-01T10:00:02.120Z",)"
    R"("payload":{"csdma_plausibility_score":0.75}}],)"
    R"("llm_calls":[{"trace_id":"tr","thought_id":"th-1","task_id":null,"parent_event_id":null,)"
    R"("parent_event_type":"LLM_CALL","parent_attempt_index":0,"attempt_index":0,"ts":"2026-03-01T10:00:01.000001Z",)"
    R"("duration_ms":12.5,"handler_name":"h-public","service_name":"svc","model":null,"base_url":null,)"
    R"("response_model":null,"prompt_tokens":-3,"completion_tokens":null,"prompt_bytes":null,"completion_bytes":null,)"
    R"("cost_usd":null,"status":"rate_limited","error_class":null,"attempt_count":null,"retry_count":null,)"
    R"("prompt_hash":null,"prompt":null,"response_text":null}],)"
    R"("envelope":{"signature":"sig-tr","signature_key_id":"key-agent-a","original_content_hash":null,)"
    R"("scrub_signature":null,"scrub_key_id":null,"scrub_timestamp":null,"pii_scrubbed":false}})";

TEST_P(TraceReadsTest, DetailComesOnlyFromVisibleRowsAndReadsAlikeOnBothBackends) {
  insert({
      // Stored out of time order; the payload's members out of key order.
      Ev{.trace = "tr", .type = verify::TraceEventType::DmaResults, .ts = "2026-03-01T10:00:02.12Z",
         .payload = R"({"csdma_plausibility_score":0.75})", .attempt = 1},
      Ev{.trace = "tr", .ts = "2026-03-01T10:00:00Z",
         .payload = R"({"thought_type":"standard","b":"two","a":[1,{"y":null,"x":true}],"thought_depth":3000000000})"},
      // A private event of a stranger's family under the same trace id: it must leak nothing.
      Ev{.trace = "tr", .thought = "th-secret", .type = verify::TraceEventType::ActionResult,
         .ts = "2026-03-01T09:00:00Z", .cohort = "family", .target = "someone-elses-family",
         .payload = R"({"action_executed":"secret"})"},
  });
  // The second call belongs to th-secret, whose only event is hidden from this reader, so the call
  // must be left out although its trace id matches.
  insert_calls({llm_row("tr", "th-1", "2026-03-01T10:00:01.000001Z", "h-public"),
                llm_row("tr", "th-secret", "2026-03-01T09:30:00Z", "h-secret")});
  auto d = get_trace_detail(backend(), dir(), "tr", std::nullopt);
  ASSERT_TRUE(d.has_value()) << describe(d);
  ASSERT_TRUE(d->has_value());
  // Comparing the whole text also catches leaks in derived fields: the hidden event is at 09:00,
  // so counting it would move started_at back from 10:00.
  EXPECT_EQ(trace_detail_to_json(**d), kExpectedDetail);

  auto s = get_trace_summary(backend(), dir(), "tr", std::nullopt);
  ASSERT_TRUE(s && *s);
  // The summary read alone and the summary inside the detail must agree to the byte.
  EXPECT_EQ(trace_summary_to_json(**s), trace_summary_to_json((*d)->summary));

  // The quotes are part of the id that is looked up, so no stored trace matches and the read
  // succeeds with no value.
  auto none = get_trace_detail(backend(), dir(), "tr' OR '1'='1", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_P(TraceReadsTest, PayloadValuesOfUnexpectedTypeReadAsAbsent) {
  // Values of the wrong type are mixed with good ones. A bad value is passed over and a later
  // event of the same type may supply the field: the depth 2.5 gives way to 7, the score "high" to
  // 0.5, and the domain list to "care".
  insert({
      Ev{.trace = "odd", .payload = R"({"thought_type":3,"thought_depth":2.5})"},
      Ev{.trace = "odd", .type = verify::TraceEventType::DmaResults, .ts = "2026-03-01T10:00:01Z",
         .payload = R"({"csdma_plausibility_score":"high","dsdma_domain":["x"]})"},
      Ev{.trace = "odd", .type = verify::TraceEventType::DmaResults, .ts = "2026-03-01T10:00:02Z",
         .payload = R"({"csdma_plausibility_score":0.5,"dsdma_domain":"care"})"},
      Ev{.trace = "odd", .type = verify::TraceEventType::ConscienceResult, .ts = "2026-03-01T10:00:03Z",
         .payload = R"({"conscience_passed":"true","entropy_passed":false,"action_was_overridden":1})"},
      Ev{.trace = "odd", .type = verify::TraceEventType::ThoughtStart, .ts = "2026-03-01T10:00:04Z",
         .payload = R"({"thought_depth":7})", .attempt = 1},
  });
  EXPECT_EQ(count("{}"), 1);
  auto s = get_trace_summary(backend(), dir(), "odd", std::nullopt);
  ASSERT_TRUE(s.has_value()) << describe(s);
  ASSERT_TRUE(s->has_value());
  const TraceSummary& sum = **s;
  // The number 3 is not turned into text, and no other event offers a thought_type, so the field
  // stays empty.
  EXPECT_FALSE(sum.thought_type.has_value());
  EXPECT_EQ(sum.thought_depth, 7);
  EXPECT_EQ(sum.csdma_plausibility_score, 0.5);
  EXPECT_EQ(sum.dsdma_domain, "care");
  // The text "true" is not read as a boolean, and neither is the number 1 for
  // action_was_overridden; the real false beside them is kept.
  EXPECT_FALSE(sum.conscience_passed.has_value());
  EXPECT_EQ(sum.entropy_passed, false);
  EXPECT_FALSE(sum.action_was_overridden.has_value());
  // The listing must cope with the same payloads: one odd value may not fail a whole page.
  auto page = list_trace_summaries(backend(), dir(), *trace_filter_from_json("{}"), std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(page.has_value()) << describe(page);
  EXPECT_EQ(page->items.size(), 1u);
}

TEST_P(TraceReadsTest, UnreadableStoredTimeFailsTheRead) {
  if (!is_sqlite()) GTEST_SKIP() << "PostgreSQL cannot store an unreadable timestamp";
  insert({Ev{.trace = "bad-ts"}});
  // Writes past the ingest store, straight into the column, a text that cannot be read as a time.
  exec("UPDATE trace_events SET ts = 'yesterday'", "");
  auto d = get_trace_detail(backend(), dir(), "bad-ts", std::nullopt);
  ASSERT_FALSE(d.has_value());
  const auto& e = std::get<errors::ReadError>(d.error());
  EXPECT_EQ(e.token(), "read_backend");
  // The summary is the step that reports the bad time, and the message carries both that step and
  // the raw stored text.
  EXPECT_NE(e.display().find("get_trace_detail summary: "), std::string::npos) << e.display();
  EXPECT_NE(e.display().find("raw=yesterday"), std::string::npos) << e.display();
  auto page = fetch_trace_events_page(backend(), 0, 10, std::nullopt);
  ASSERT_FALSE(page.has_value());
  // rfind with position 0 is a test for a prefix: the message must begin with these words.
  EXPECT_EQ(page.error().display().rfind("backend: row map: ", 0), 0u) << page.error().display();
}

// A stored word outside its vocabulary fails the read of the row that holds it, naming the column
// (on SQLite) and the word, on both backends; it never reads as a default.
TEST_P(TraceReadsTest, StoredWordOutsideItsVocabularyFailsTheRow) {
  struct Case {
    std::string table;
    std::string column;
    std::string word;
    std::vector<std::string> sqlite;  // fragments of the detail's failure on SQLite
    std::vector<std::string> postgres;
  };
  // Each case damages a different column, and the SQLite fragments name the step that meets it:
  // trace_level in the summary, event_type in the components, and the two call columns in the call
  // rows.
  const Case cases[] = {
      {"trace_events", "trace_level", "verbose",
       {"get_trace_detail summary: ", "(trace_level): unknown trace_level: verbose"},
       {"trace_level decode: unknown variant `verbose`"}},
      {"trace_events", "event_type", "BOGUS",
       {"get_trace_detail components row: ", "(event_type): unknown event_type: BOGUS"},
       {"event row decode: unknown event_type in trace_events row: BOGUS"}},
      {"trace_llm_calls", "status", "weird",
       {"get_trace_detail llm row: ", "(status): unknown llm_call status: weird"},
       {"unknown llm_call status: weird"}},
      {"trace_llm_calls", "parent_event_type", "NOPE",
       {"get_trace_detail llm row: ", "(parent_event_type): unknown parent_event_type in trace_llm_calls: NOPE"},
       {"unknown parent_event_type in trace_llm_calls: NOPE"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.column);
    // Every case gets its own trace, because the damaged rows of earlier cases stay in the tables.
    const std::string trace = "word-" + std::to_string(i);
    insert({Ev{.trace = trace}});
    insert_calls({llm_row(trace, "th-1", "2026-03-01T10:00:01Z", "h")});
    // A good read before the update shows that the failure afterwards comes from the changed word.
    ASSERT_TRUE(get_trace_detail(backend(), dir(), trace, std::nullopt).has_value());
    const std::string set = " SET " + c.column + " = '" + c.word + "' WHERE trace_id = '" + trace + "'";
    exec("UPDATE " + c.table + set, "UPDATE quarnvorn." + c.table + set);
    auto d = get_trace_detail(backend(), dir(), trace, std::nullopt);
    ASSERT_FALSE(d.has_value());
    const auto& e = std::get<errors::ReadError>(d.error());
    EXPECT_EQ(e.token(), "read_backend");
    for (const std::string& fragment : is_sqlite() ? c.sqlite : c.postgres)
      EXPECT_NE(e.display().find(fragment), std::string::npos) << e.display();
  }
}

TEST_P(TraceReadsTest, EventPageWalksByEventIdUnscoped) {
  std::vector<Ev> events;
  // Agent "a" owns t0, t2 and t4, so a filtered walk has to step over the rows between them.
  const char* agents[] = {"a", "b", "a", "b", "a"};
  for (int i = 0; i < 5; ++i)
    events.push_back(Ev{.trace = "t" + std::to_string(i), .ts = "2026-03-01T10:00:0" + std::to_string(i) + "Z",
                        .cohort = i == 4 ? "self" : "federation", .target = std::string("x"), .agent = agents[i]});
  insert(events);
  auto all = fetch_trace_events_page(backend(), 0, 100, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 5u);  // the self row too: this read applies no scope
  std::vector<std::int64_t> ids;
  for (const auto& r : *all) ids.push_back(r.event_id);
  // Pages come back in ascending event id, which lets the last id of a page serve as the start of
  // the next.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  std::vector<std::string> walked;
  std::int64_t after = 0;
  // This read returns no cursor, so the walk ends at an empty page. With two per page it reads t0
  // and t2, then t4, then nothing; the bound stops a walk that does not advance.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = fetch_trace_events_page(backend(), after, 2, std::string_view("a"));
    ASSERT_TRUE(page.has_value());
    if (page->empty()) break;
    for (const auto& r : *page) walked.push_back(r.trace_id);
    after = page->back().event_id;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"t0", "t2", "t4"}));
  // The start id is exclusive: beginning at the last event returns nothing, not that event again.
  auto after_last = fetch_trace_events_page(backend(), ids.back(), 10, std::nullopt);
  ASSERT_TRUE(after_last.has_value());
  EXPECT_TRUE(after_last->empty());
  // A negative start and a limit of zero are accepted and give an empty page, unlike the trace
  // listing, where a limit of 0 is an error.
  auto zero = fetch_trace_events_page(backend(), -5, 0, std::nullopt);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());
  // An empty agent is a condition that matches no row here, not the absence of a filter.
  auto empty_agent = fetch_trace_events_page(backend(), 0, 10, std::string_view(""));
  ASSERT_TRUE(empty_agent.has_value());
  EXPECT_TRUE(empty_agent->empty());
}

TEST_P(TraceReadsTest, PayloadReadsBackAsIngestWroteIt) {
  // Number texts a jsonb column re-renders, and members out of key order (stored in key order).
  insert({Ev{.trace = "exact",
             .payload = R"({"tiny":1e-07,"kilo":1E3,"price":1.50,"neg_zero":-0.0,"big":12345678901234567890123,)"
                        R"("huge":1e400,"n":{"b":2e+5,"aa":"x","a":1.0}})"}});
  // Members are sorted by key at every level, while each number keeps its written text: 1E3 is not
  // turned into 1000, -0.0 keeps its sign, and 1e400 survives although a double cannot hold it.
  const std::string stored =
      R"({"big":12345678901234567890123,"huge":1e400,"kilo":1E3,"n":{"a":1.0,"aa":"x","b":2e+5},"neg_zero":-0.0,)"
      R"("price":1.50,"tiny":1e-07})";
  // Gives an empty text when the page does not hold exactly one row, so the comparison that
  // follows fails without touching a missing row.
  auto page_payload = [&] {
    auto page = fetch_trace_events_page(backend(), 0, 10, std::nullopt);
    EXPECT_TRUE(page.has_value() && page->size() == 1u);
    return page && page->size() == 1u ? json::to_text(json::Value(page->front().payload)) : std::string();
  };
  EXPECT_EQ(page_payload(), stored);
  auto detail = get_trace_detail(backend(), dir(), "exact", std::nullopt);
  ASSERT_TRUE(detail.has_value()) << describe(detail);
  ASSERT_TRUE(detail->has_value());
  // The closing brace in the pattern ends the component, so the match covers the whole payload and
  // not just its beginning.
  EXPECT_NE(trace_detail_to_json(**detail).find("\"payload\":" + stored + "}"), std::string::npos);
  if (!is_sqlite()) {
    // A row stored before the exact-text column reads its payload from the jsonb, as jsonb renders it.
    exec("", "UPDATE quarnvorn.trace_events SET payload_text = NULL");
    // PostgreSQL keeps jsonb numbers as numeric: exponents are written out, so 1e400 is a 1 with
    // 400 zeros, and negative zero loses its sign, but 1.50 keeps its last digit. The key order
    // matches the stored text, with "aa" before "b", although jsonb itself puts shorter keys
    // first.
    EXPECT_EQ(page_payload(),
              R"({"big":12345678901234567890123,"huge":1)" + std::string(400, '0') +
                  R"(,"kilo":1000,"n":{"a":1.0,"aa":"x","b":200000},"neg_zero":0.0,"price":1.50,"tiny":0.0000001})");
  }
}

TEST_P(TraceReadsTest, NulInTextArgumentsIsRefusedAlike) {
  using namespace std::string_view_literals;
  // The sv suffix keeps all three characters; a plain C string would end at the NUL and ask for
  // "k".
  auto s = get_trace_summary(backend(), dir(), "k\0x"sv, std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(std::get<errors::ReadError>(s.error()).token(), "read_invalid_argument");
  // The filter parser accepts the escaped NUL, and the refusal comes when the read runs.
  // PostgreSQL text cannot hold a NUL while SQLite text can, so refusing it as an argument keeps
  // the two backends alike.
  auto f = trace_filter_from_json(R"({"agent_name":"a\u0000b"})");
  ASSERT_TRUE(f.has_value());
  auto n = count_traces(backend(), dir(), *f, std::nullopt);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(std::get<errors::ReadError>(n.error()).token(), "read_invalid_argument");
}

TEST_P(TraceReadsTest, FailedAdmissionEndsTheReadBeforeAnyStatement) {
  insert({Ev{.trace = "t"}});
  // With the occurrences table renamed, resolving a caller key fails inside the directory while
  // the trace tables stay intact.
  exec("ALTER TABLE federation_identity_occurrences RENAME TO moved_away",
       "ALTER TABLE quarnvorn.federation_identity_occurrences RENAME TO moved_away");
  // The filter is empty and the trace readable, so the key "k" is the only thing that can stop
  // this count.
  auto n = count_traces(backend(), dir(), TraceFilter{}, std::string_view("k"));
  ASSERT_FALSE(n.has_value());
  const auto* a = std::get_if<AdmissionFailure>(&n.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->message.rfind("caller admission resolution failed: ", 0), 0u) << a->message;
  // Admission runs before the limit check.
  auto page = list_trace_summaries(backend(), dir(), TraceFilter{}, std::nullopt, 0, std::string_view("k"));
  ASSERT_FALSE(page.has_value());
  // The limit 0 would be an error by itself, yet the admission failure is the one returned.
  EXPECT_NE(std::get_if<AdmissionFailure>(&page.error()), nullptr);
  // Without a key nothing is resolved.
  EXPECT_EQ(count("{}"), 1);
}

// Test bodies written with TEST_P run only when instantiated, which happens here. The filter and
// cursor parsing tests are plain TEST cases, need no backend and run once.
QUARN_BOTH_BACKENDS(TraceReadsTest);

}  // namespace
}  // namespace quarn::reads
