// The libpq client: connection strings, typed parameters, column reads, errors, transactions.
#include <malloc.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "pg_test_env.hpp"
#include "store/postgres/client.hpp"
#include "store/postgres/dsn.hpp"

namespace quarn::store::pg {
namespace {

using testing::PgTest;
using std::chrono::microseconds;

// ---- connection strings (no server needed) ------------------------------------------------------------------------

struct DsnCase {
  std::string dsn;
  bool ok;
  std::string user;     // expected user when ok
  std::string sslmode;  // expected sslmode option ("" = not set, libpq's default applies)
  std::string masked;   // expected masked form when ok
};

TEST(PgDsn, ParsesUris) {
  const char* saved = std::getenv("USER");
  const std::string keep = saved ? saved : "";
  setenv("USER", "envuser", 1);
  const DsnCase cases[] = {
      {"postgres://alice:s3cret@db.example:5433/app", true, "alice", "", "postgres://alice:***@db.example:5433/app"},
      {"postgresql://bob@localhost/app?sslmode=require", true, "bob", "require",
       "postgresql://bob@localhost/app?sslmode=require"},
      {"postgres://localhost/app", true, "envuser", "", "postgres://localhost/app"},
      {"postgres://carol@h/app?sslmode=disable&password=hunter22", true, "carol", "disable",
       "postgres://carol@h/app?sslmode=disable&password=***"},
      {"postgres://dave:p%40ss@h:1/db", true, "dave", "", "postgres://dave:***@h:1/db"},
      {"mysql://u:p@h/db", false, "", "", ""},
      {"postgres://u:topsecret@h/db?nosuchoption=1", false, "", "", ""},
      {"postgres://u:topsecret@[::1/db", false, "", "", ""},
      {"postgres://u:top%zzsecret@h/db", false, "", "", ""},
      {"postgres://u:topsecret@h/db?x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = parse_pg_dsn(c.dsn);
    ASSERT_EQ(cfg.has_value(), c.ok) << (cfg ? "" : cfg.error());
    if (!c.ok) {
      EXPECT_TRUE(cfg.error().starts_with("invalid connection string ")) << cfg.error();
      EXPECT_EQ(cfg.error().find("secret"), std::string::npos) << cfg.error();
      continue;
    }
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->option("sslmode"), c.sslmode);
    EXPECT_EQ(cfg->masked_dsn, c.masked);
    EXPECT_EQ(cfg->option("client_encoding"), "UTF8");
  }
  if (saved) setenv("USER", keep.c_str(), 1); else unsetenv("USER");
}

TEST(PgDsn, UserFallsBackToOsUserWithoutUSER) {
  const char* saved = std::getenv("USER");
  std::string keep = saved ? saved : "";
  unsetenv("USER");
  auto cfg = parse_pg_dsn("postgres://localhost/app");
  if (saved) setenv("USER", keep.c_str(), 1);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_FALSE(cfg->user.empty());
}

TEST(PgDsn, MasksPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgres://u:pw@h/db", "postgres://u:***@h/db"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://h/db?password=x&sslmode=require", "postgres://h/db?password=***&sslmode=require"},
      {"postgresql://u:p/w?d@h/db", "postgresql://u:***@h/db"},
      {"postgres://u:p@ss@h/db", "postgres://u:***@h/db"},
      // Whatever the scheme, and libpq's keyword/value form.
      {"postgresq://u:secretpw@h/db", "postgresq://u:***@h/db"},
      {"mysql://root:hunter2@h", "mysql://root:***@h"},
      {"host=h password=secretpw dbname=d", "host=h password=*** dbname=d"},
      {"host=h password = 'se cret\\'pw' user=u", "host=h password = *** user=u"},
      {"password=x", "password=***"},
      {"user=u mypassword=x", "user=u mypassword=x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_dsn_password(in), want) << in;
}

// ---- parameters and column reads ----------------------------------------------------------------------------------

struct RoundTrip {
  std::string name;
  std::string sql;  // one parameter, one column "v"
  PgParam param;
  std::function<void(const PgRow&)> check;
};

TEST_F(PgTest, EveryParameterTypeRoundTrips) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute("SET TimeZone = 'UTC'"));

  const Bytes all_bytes = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const Uuid u = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  const std::vector<std::string> words = {"a", "", "grüße", "with,comma", "with\"quote", "{brace}", "NULL"};
  const std::vector<std::string> docs = {R"({"a":1})", "[1, 2.50]", "null", R"("s")"};
  const Timestamp ts{microseconds(1'700'000'000'123'456)};
  const Timestamp before_1970{microseconds(-1)};
  const Timestamp before_2000{microseconds(946'684'799'999'999)};

  const RoundTrip cases[] = {
      {"text", "SELECT $1::text AS v", text("héllo wörld ✓"),
       [](const PgRow& r) { EXPECT_EQ(*r.text("v"), "héllo wörld ✓"); }},
      {"empty text", "SELECT $1::text AS v", text(""), [](const PgRow& r) { EXPECT_EQ(*r.text("v"), ""); }},
      {"varchar", "SELECT $1::varchar AS v", text("vc"), [](const PgRow& r) { EXPECT_EQ(*r.text("v"), "vc"); }},
      {"bool true", "SELECT $1::bool AS v", boolean(true), [](const PgRow& r) { EXPECT_TRUE(*r.boolean("v")); }},
      {"bool false", "SELECT $1::bool AS v", boolean(false), [](const PgRow& r) { EXPECT_FALSE(*r.boolean("v")); }},
      {"int4 min", "SELECT $1::int4 AS v", int4(std::numeric_limits<std::int32_t>::min()),
       [](const PgRow& r) { EXPECT_EQ(*r.i32("v"), std::numeric_limits<std::int32_t>::min()); }},
      {"int4 max", "SELECT $1::int4 AS v", int4(std::numeric_limits<std::int32_t>::max()),
       [](const PgRow& r) { EXPECT_EQ(*r.i32("v"), std::numeric_limits<std::int32_t>::max()); }},
      {"int8 min", "SELECT $1::int8 AS v", int8(std::numeric_limits<std::int64_t>::min()),
       [](const PgRow& r) { EXPECT_EQ(*r.i64("v"), std::numeric_limits<std::int64_t>::min()); }},
      {"int8 max", "SELECT $1::int8 AS v", int8(std::numeric_limits<std::int64_t>::max()),
       [](const PgRow& r) { EXPECT_EQ(*r.i64("v"), std::numeric_limits<std::int64_t>::max()); }},
      {"float8", "SELECT $1::float8 AS v", float8(0.1), [](const PgRow& r) { EXPECT_EQ(*r.f64("v"), 0.1); }},
      {"float8 -inf", "SELECT $1::float8 AS v", float8(-INFINITY),
       [](const PgRow& r) { EXPECT_EQ(*r.f64("v"), -INFINITY); }},
      {"float8 nan", "SELECT $1::float8 AS v", float8(NAN), [](const PgRow& r) { EXPECT_TRUE(std::isnan(*r.f64("v"))); }},
      {"timestamptz", "SELECT $1::timestamptz AS v", timestamptz(ts),
       [ts](const PgRow& r) { EXPECT_EQ(*r.timestamp("v"), ts); }},
      {"timestamptz server text", "SELECT ($1::timestamptz)::text AS v", timestamptz(ts),
       [](const PgRow& r) { EXPECT_EQ(*r.text("v"), "2023-11-14 22:13:20.123456+00"); }},
      {"timestamptz before 1970", "SELECT ($1::timestamptz)::text AS v", timestamptz(before_1970),
       [](const PgRow& r) { EXPECT_EQ(*r.text("v"), "1969-12-31 23:59:59.999999+00"); }},
      {"timestamptz before 2000", "SELECT $1::timestamptz AS v", timestamptz(before_2000),
       [before_2000](const PgRow& r) { EXPECT_EQ(*r.timestamp("v"), before_2000); }},
      {"timestamp (no zone) holds UTC", "SELECT ($1::timestamp)::text AS v", timestamptz(ts),
       [](const PgRow& r) { EXPECT_EQ(*r.text("v"), "2023-11-14 22:13:20.123456"); }},
      {"json keeps exact text", "SELECT $1::json AS v", json(R"({"b": 1.50, "a": 12345678901234567890123})"),
       [](const PgRow& r) { EXPECT_EQ(r.json("v")->text, R"({"b": 1.50, "a": 12345678901234567890123})"); }},
      {"jsonb keeps number digits", "SELECT $1::jsonb AS v", jsonb(R"({"b":1.50,"a":[1,2]})"),
       [](const PgRow& r) { EXPECT_EQ(r.json("v")->text, R"({"a": [1, 2], "b": 1.50})"); }},
      {"json to a jsonb placeholder", "SELECT $1::jsonb AS v", json("[true]"),
       [](const PgRow& r) { EXPECT_EQ(r.json("v")->text, "[true]"); }},
      {"JSON null is not SQL NULL", "SELECT $1::jsonb AS v", jsonb("null"), [](const PgRow& r) {
         auto v = r.opt_json("v");
         ASSERT_TRUE(v.has_value() && v->has_value());
         EXPECT_EQ((*v)->text, "null");
       }},
      {"SQL NULL jsonb", "SELECT $1::jsonb AS v", null(), [](const PgRow& r) {
         auto v = r.opt_json("v");
         ASSERT_TRUE(v);
         EXPECT_FALSE(v->has_value());
       }},
      {"bytea all byte values", "SELECT $1::bytea AS v", bytea(all_bytes),
       [all_bytes](const PgRow& r) { EXPECT_EQ(*r.bytes("v"), all_bytes); }},
      {"bytea server length", "SELECT length($1::bytea) AS v", bytea(all_bytes),
       [](const PgRow& r) { EXPECT_EQ(*r.i32("v"), 256); }},
      {"uuid", "SELECT $1::uuid AS v", uuid(u), [u](const PgRow& r) { EXPECT_EQ(*r.get<Uuid>("v"), u); }},
      {"uuid server text", "SELECT ($1::uuid)::text AS v", uuid(u),
       [](const PgRow& r) { EXPECT_EQ(*r.text("v"), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"); }},
      {"text[]", "SELECT $1::text[] AS v", text_array(words),
       [words](const PgRow& r) { EXPECT_EQ(*r.get<std::vector<std::string>>("v"), words); }},
      {"empty text[]", "SELECT $1::text[] AS v", text_array(std::vector<std::string>{}),
       [](const PgRow& r) { EXPECT_TRUE(r.get<std::vector<std::string>>("v")->empty()); }},
      {"text[] server length", "SELECT cardinality($1::text[]) AS v", text_array(words),
       [](const PgRow& r) { EXPECT_EQ(*r.i32("v"), 7); }},
      {"jsonb[]", "SELECT $1::jsonb[] AS v", jsonb_array(docs), [](const PgRow& r) {
         auto v = r.get<std::vector<Json>>("v");
         ASSERT_TRUE(v) << v.error().display;
         std::vector<Json> want = {{R"({"a": 1})"}, {"[1, 2.50]"}, {"null"}, {R"("s")"}};
         EXPECT_EQ(*v, want);
       }},
      {"uuid[]", "SELECT ($1::uuid[])::text AS v", uuid_array(std::vector<Uuid>{u, Uuid{}}),
       [](const PgRow& r) {
         EXPECT_EQ(*r.text("v"), "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0,00000000-0000-0000-0000-000000000000}");
       }},
      {"float8[]", "SELECT ($1::float8[])::text AS v", float8_array(std::vector<double>{1.5, -0.25, 1e300}),
       [](const PgRow& r) { EXPECT_EQ(*r.text("v"), "{1.5,-0.25,1e+300}"); }},
      {"empty float8[]", "SELECT cardinality($1::float8[]) AS v", float8_array(std::vector<double>{}),
       [](const PgRow& r) { EXPECT_EQ(*r.i32("v"), 0); }},
      {"timestamptz[]", "SELECT ($1::timestamptz[])[2] AS v", timestamptz_array(std::vector<Timestamp>{ts, before_1970}),
       [before_1970](const PgRow& r) { EXPECT_EQ(*r.timestamp("v"), before_1970); }},
      {"timestamptz[] in UNNEST", "SELECT max(t) AS v FROM UNNEST($1::timestamptz[]) AS t",
       timestamptz_array(std::vector<Timestamp>{before_2000, ts}), [ts](const PgRow& r) { EXPECT_EQ(*r.timestamp("v"), ts); }},
      {"NULL text", "SELECT $1::text AS v", null(), [](const PgRow& r) {
         auto v = r.opt_text("v");
         ASSERT_TRUE(v);
         EXPECT_FALSE(v->has_value());
       }},
      {"NULL int8 is NULL on the server", "SELECT ($1::int8 IS NULL) AS v", null(),
       [](const PgRow& r) { EXPECT_TRUE(*r.boolean("v")); }},
      {"opt() present", "SELECT $1::text AS v", opt(std::optional<std::string>("x"), [](const std::string& s) {
         return text(s);
       }),
       [](const PgRow& r) { EXPECT_EQ(**r.opt_text("v"), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = conn->query_one(c.sql, {c.param});
    ASSERT_TRUE(row) << row.error().display;
    c.check(*row);
  }
}

TEST_F(PgTest, ValuesSurviveATableRoundTrip) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute(
      "CREATE TABLE vals (id int8 PRIMARY KEY, t text, b bool, i int4, f float8, ts timestamptz, j json, jb jsonb,"
      " by bytea, u uuid, ta text[], ja jsonb[])"));
  const Timestamp ts{microseconds(1'234'567'890'000'001)};
  const Uuid u = *Uuid::parse("00112233445566778899aabbccddeeff");
  const std::vector<std::string> ta = {"x", "y"};
  const std::vector<std::string> ja = {"{}", "[]"};
  const std::uint8_t raw[] = {0, 1, 2, 0xff};
  auto n = conn->execute("INSERT INTO vals VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)",
                         {int8(7), text("t"), boolean(true), int4(-4), float8(2.5), timestamptz(ts),
                          json(R"({"n":1.0})"), jsonb(R"({"n":1.0})"), bytea(raw), uuid(u), text_array(ta),
                          jsonb_array(ja)});
  ASSERT_TRUE(n) << n.error().display;
  EXPECT_EQ(*n, 1u);
  auto row = conn->query_one("SELECT * FROM vals WHERE id = $1", {int8(7)});
  ASSERT_TRUE(row) << row.error().display;
  EXPECT_EQ(*row->text("t"), "t");
  EXPECT_TRUE(*row->boolean(2));
  EXPECT_EQ(*row->i32("i"), -4);
  EXPECT_EQ(*row->f64("f"), 2.5);
  EXPECT_EQ(*row->timestamp("ts"), ts);
  EXPECT_EQ(row->json("j")->text, R"({"n":1.0})");
  EXPECT_EQ(row->json("jb")->text, R"({"n": 1.0})");
  EXPECT_EQ(*row->bytes("by"), Bytes(raw, raw + 4));
  EXPECT_EQ(row->get<Uuid>("u")->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(*row->get<std::vector<std::string>>("ta"), ta);
  EXPECT_EQ(row->get<std::vector<Json>>("ja")->size(), 2u);
}

TEST_F(PgTest, NumericColumnsReadAsDecimalText) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"12.50", "12.50"},   {"-0.00001", "-0.00001"}, {"123456789.0001", "123456789.0001"},
      {"0", "0"},           {"10000", "10000"},       {"'NaN'", "NaN"},
      {"-5", "-5"},         {"0.5", "0.5"},           {"99999999999999999999.123", "99999999999999999999.123"},
  };
  for (const auto& [lit, want] : cases) {
    auto row = conn->query_one("SELECT " + lit + "::numeric AS v");
    ASSERT_TRUE(row) << row.error().display;
    auto v = row->get<Numeric>("v");
    ASSERT_TRUE(v) << v.error().display;
    EXPECT_EQ(v->text, want) << lit;
  }
}

// ---- refusals before the statement runs ---------------------------------------------------------------------------

struct Refusal {
  std::string name;
  std::string sql;
  std::vector<PgParam> params;
  std::string text;  // expected display
};

TEST_F(PgTest, RefusedParametersNeverReachTheTable) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute(
      "CREATE TABLE r (i int4, b int8, t text, j jsonb, jj json, ta text[], ja jsonb[], by bytea, u uuid)"));
  const std::vector<std::string> bad_words = {"ok", std::string("a\0b", 3)};
  const std::vector<std::string> bad_docs = {"{}", R"({"k":"\u0000"})"};
  const Refusal cases[] = {
      {"NUL in text", "INSERT INTO r (t) VALUES ($1)", {text(std::string("k\0x", 3))},
       "parameter error: $1: text contains U+0000"},
      {"NUL escape in jsonb", "INSERT INTO r (j) VALUES ($1)", {jsonb(R"({"k":"a\u0000"})")},
       "parameter error: $1: JSON contains U+0000"},
      {"NUL escape in json", "INSERT INTO r (jj) VALUES ($1)", {json(R"(["\u0000"])")},
       "parameter error: $1: JSON contains U+0000"},
      {"NUL in text[]", "INSERT INTO r (ta) VALUES ($1)", {text_array(bad_words)},
       "parameter error: $1: text array element contains U+0000"},
      {"NUL in jsonb[]", "INSERT INTO r (ja) VALUES ($1)", {jsonb_array(bad_docs)},
       "parameter error: $1: JSON array element contains U+0000"},
      {"int8 for int4", "INSERT INTO r (i) VALUES ($1)", {int8(1)},
       "parameter error: $1: cannot send int8 as PostgreSQL type int4"},
      {"int4 for int8", "INSERT INTO r (b) VALUES ($1)", {int4(1)},
       "parameter error: $1: cannot send int4 as PostgreSQL type int8"},
      {"text for int4", "INSERT INTO r (i) VALUES ($1)", {text("1")},
       "parameter error: $1: cannot send text as PostgreSQL type int4"},
      {"int4 for text", "INSERT INTO r (t) VALUES ($1)", {int4(1)},
       "parameter error: $1: cannot send int4 as PostgreSQL type text"},
      {"bool for int8", "INSERT INTO r (b) VALUES ($1)", {boolean(true)},
       "parameter error: $1: cannot send bool as PostgreSQL type int8"},
      {"text for jsonb", "INSERT INTO r (j) VALUES ($1)", {text("{}")},
       "parameter error: $1: cannot send text as PostgreSQL type jsonb"},
      {"bytea for text", "INSERT INTO r (t) VALUES ($1)", {bytea(std::string_view("x"))},
       "parameter error: $1: cannot send bytea as PostgreSQL type text"},
      {"text for uuid", "INSERT INTO r (u) VALUES ($1)", {text("00000000-0000-0000-0000-000000000000")},
       "parameter error: $1: cannot send text as PostgreSQL type uuid"},
      {"text[] for jsonb[]", "INSERT INTO r (ja) VALUES ($1)", {text_array(std::vector<std::string>{"{}"})},
       "parameter error: $1: cannot send text[] as PostgreSQL type jsonb[]"},
      {"second parameter", "INSERT INTO r (t, i) VALUES ($1, $2)", {text("ok"), float8(1)},
       "parameter error: $2: cannot send float8 as PostgreSQL type int4"},
      {"too few parameters", "INSERT INTO r (t, i) VALUES ($1, $2)", {text("ok")},
       "parameter error: statement expects 2 parameters, got 1"},
      {"too many parameters", "INSERT INTO r (t) VALUES ($1)", {text("ok"), text("extra")},
       "parameter error: statement expects 1 parameters, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = conn->execute(c.sql, Params(c.params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PgError::Kind::Parameter);
    EXPECT_EQ(r.error().display, c.text);
  }
  auto count = conn->query_one("SELECT count(*) AS n FROM r");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count->i64("n"), 0);

  // An escaped backslash before "u0000" is ordinary text, not U+0000.
  auto ok = conn->execute("INSERT INTO r (j) VALUES ($1)", {jsonb(R"({"k":"\\u0000"})")});
  EXPECT_TRUE(ok) << ok.error().display;
}

// ---- server errors ------------------------------------------------------------------------------------------------

struct Violation {
  std::string name;
  std::string sql;
  std::string sqlstate;
  std::string constraint;
  std::string message_start;
};

TEST_F(PgTest, ServerErrorsCarryTheirFields) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute(
      "CREATE TABLE parent (id int4 CONSTRAINT parent_pkey PRIMARY KEY);"
      "CREATE TABLE child (id int4 CONSTRAINT child_pkey PRIMARY KEY,"
      " parent_id int4 CONSTRAINT child_parent_fk REFERENCES parent(id),"
      " qty int4 CONSTRAINT child_qty_check CHECK (qty >= 0),"
      " name text NOT NULL,"
      " code text CONSTRAINT child_code_key UNIQUE);"
      "INSERT INTO parent VALUES (1);"
      "INSERT INTO child VALUES (1, 1, 0, 'a', 'c1');"));
  const Violation cases[] = {
      {"primary key", "INSERT INTO child VALUES (1, 1, 0, 'b', 'c2')", "23505", "child_pkey",
       "duplicate key value violates unique constraint \"child_pkey\""},
      {"unique", "INSERT INTO child VALUES (2, 1, 0, 'b', 'c1')", "23505", "child_code_key",
       "duplicate key value violates unique constraint \"child_code_key\""},
      {"foreign key", "INSERT INTO child VALUES (3, 99, 0, 'b', 'c3')", "23503", "child_parent_fk",
       "insert or update on table \"child\" violates foreign key constraint \"child_parent_fk\""},
      {"check", "INSERT INTO child VALUES (4, 1, -1, 'b', 'c4')", "23514", "child_qty_check",
       "new row for relation \"child\" violates check constraint \"child_qty_check\""},
      {"not null", "INSERT INTO child VALUES (5, 1, 0, NULL, 'c5')", "23502", "",
       "null value in column \"name\" of relation \"child\" violates not-null constraint"},
      {"syntax", "SELEC 1", "42601", "", "syntax error at or near \"SELEC\""},
      {"undefined table", "SELECT * FROM nope", "42P01", "", "relation \"nope\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = conn->execute(c.sql);
    ASSERT_FALSE(r);
    const PgError& e = r.error();
    EXPECT_EQ(e.kind, PgError::Kind::Server);
    EXPECT_EQ(e.sqlstate, c.sqlstate);
    EXPECT_EQ(e.constraint, c.constraint);
    EXPECT_EQ(e.message, c.message_start);
    EXPECT_EQ(e.severity, "ERROR");
    EXPECT_EQ(e.display, "db error: ERROR: " + c.message_start);
  }
  // The not-null violation names its column and table.
  auto r = conn->execute("INSERT INTO child VALUES (6, 1, 0, NULL, 'c6')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().column, "name");
  EXPECT_EQ(r.error().table, "child");
}

// ---- row counts and decoding --------------------------------------------------------------------------------------

TEST_F(PgTest, RowCountRules) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute("CREATE TABLE rc (v int4); INSERT INTO rc VALUES (1), (2), (2)"));
  struct Case {
    std::string name;
    std::function<Result<int, PgError>()> run;
    std::optional<int> want;  // nullopt: row-count error
  };
  const Case cases[] = {
      {"one: exactly one", [&]() -> Result<int, PgError> {
         auto r = conn->query_one("SELECT v FROM rc WHERE v = $1", {int4(1)});
         if (!r) return fail(r.error());
         return *r->i32("v");
       }, 1},
      {"one: none", [&]() -> Result<int, PgError> {
         auto r = conn->query_one("SELECT v FROM rc WHERE v = $1", {int4(9)});
         if (!r) return fail(r.error());
         return 0;
       }, std::nullopt},
      {"one: two", [&]() -> Result<int, PgError> {
         auto r = conn->query_one("SELECT v FROM rc WHERE v = $1", {int4(2)});
         if (!r) return fail(r.error());
         return 0;
       }, std::nullopt},
      {"opt: none", [&]() -> Result<int, PgError> {
         auto r = conn->query_opt("SELECT v FROM rc WHERE v = $1", {int4(9)});
         if (!r) return fail(r.error());
         return r->has_value() ? 1 : 0;
       }, 0},
      {"opt: one", [&]() -> Result<int, PgError> {
         auto r = conn->query_opt("SELECT v FROM rc WHERE v = $1", {int4(1)});
         if (!r) return fail(r.error());
         return *(*r)->i32(0);
       }, 1},
      {"opt: two", [&]() -> Result<int, PgError> {
         auto r = conn->query_opt("SELECT v FROM rc WHERE v = $1", {int4(2)});
         if (!r) return fail(r.error());
         return 0;
       }, std::nullopt},
      {"all: two", [&]() -> Result<int, PgError> {
         auto r = conn->query("SELECT v FROM rc WHERE v = $1", {int4(2)});
         if (!r) return fail(r.error());
         return static_cast<int>(r->size());
       }, 2},
      {"affected", [&]() -> Result<int, PgError> {
         auto r = conn->execute("UPDATE rc SET v = v WHERE v = $1", {int4(2)});
         if (!r) return fail(r.error());
         return static_cast<int>(*r);
       }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, PgError::Kind::RowCount);
      EXPECT_EQ(got.error().display, "query returned an unexpected number of rows");
    }
  }
}

TEST_F(PgTest, ColumnReadsAreStrict) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  auto row = conn->query_one("SELECT 1::int4 AS a, NULL::text AS b, 'x'::text AS c, '{}'::jsonb AS d, 2::int8 AS e");
  ASSERT_TRUE(row) << row.error().display;
  struct Case {
    std::string name;
    std::function<std::string()> read;  // "" when the read succeeds, else the error display
    std::string want;
  };
  auto err = [](const auto& r) { return r ? std::string() : r.error().display; };
  const Case cases[] = {
      {"int4 as i64", [&] { return err(row->i64("a")); }, "decode column a: cannot read PostgreSQL type int4 as i64"},
      {"int8 as i32", [&] { return err(row->i32("e")); }, "decode column e: cannot read PostgreSQL type int8 as i32"},
      {"int4 as text", [&] { return err(row->text("a")); }, "decode column a: cannot read PostgreSQL type int4 as text"},
      {"NULL as text", [&] { return err(row->text("b")); }, "decode column b: unexpected NULL"},
      {"NULL as optional text", [&] { return err(row->opt_text("b")); }, ""},
      {"NULL as optional i64", [&] { return err(row->opt_i64("b")); },
       "decode column b: cannot read PostgreSQL type text as i64"},
      {"jsonb as text", [&] { return err(row->text("d")); }, "decode column d: cannot read PostgreSQL type jsonb as text"},
      {"text as json", [&] { return err(row->json("c")); }, "decode column c: cannot read PostgreSQL type text as json"},
      {"missing column", [&] { return err(row->text("nope")); }, "decode column nope: no such column"},
      {"column by position", [&] { return err(row->text(2)); }, ""},
      {"position out of range", [&] { return err(row->text(9)); }, "decode column 9: column index out of range"},
      {"position error names the column", [&] { return err(row->bytes(0)); },
       "decode column a: cannot read PostgreSQL type int4 as bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), c.want);
  }
}

// ---- transactions and the statement cache -------------------------------------------------------------------------

TEST_F(PgTest, TransactionsCommitRollBackAndReportAbortedOnes) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute("CREATE TABLE tx (v int4 PRIMARY KEY)"));
  auto count = [&] { return *conn->query_one("SELECT count(*) AS n FROM tx")->i64("n"); };

  {  // committed
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO tx VALUES ($1)", {int4(1)}));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  {  // dropped without commit: rolled back
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO tx VALUES ($1)", {int4(2)}));
  }
  EXPECT_EQ(conn->tx_state(), PgConnection::TxState::Idle);
  EXPECT_EQ(count(), 1);
  {  // explicit rollback
    auto tx = conn->begin();
    ASSERT_TRUE(tx->execute("INSERT INTO tx VALUES ($1)", {int4(3)}));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(count(), 1);
  {  // a failed statement aborts the transaction; COMMIT then reports it instead of succeeding
    auto tx = conn->begin();
    ASSERT_TRUE(tx->execute("INSERT INTO tx VALUES ($1)", {int4(4)}));
    auto dup = tx->execute("INSERT INTO tx VALUES ($1)", {int4(1)});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().sqlstate, "23505");
    auto c = tx->commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().sqlstate, "25P02");
    EXPECT_EQ(c.error().display, "db error: ERROR: transaction rolled back: an earlier statement failed");
  }
  EXPECT_EQ(conn->tx_state(), PgConnection::TxState::Idle);
  EXPECT_EQ(count(), 1);
  {  // a deferred constraint fails at COMMIT: its error is reported and the session is usable again
    ASSERT_TRUE(conn->batch_execute(
        "CREATE TABLE dp (id int4 PRIMARY KEY); CREATE TABLE dc (p int4 REFERENCES dp(id) DEFERRABLE INITIALLY DEFERRED)"));
    auto tx = conn->begin();
    ASSERT_TRUE(tx->execute("INSERT INTO dc VALUES ($1)", {int4(42)}));
    auto c = tx->commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().sqlstate, "23503");
    EXPECT_EQ(conn->tx_state(), PgConnection::TxState::Idle);
  }
  {  // nested BEGIN is refused
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    auto inner = conn->begin();
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().display, "a transaction is already open on this connection");
  }
}

TEST_F(PgTest, StatementCacheSurvivesTableChanges) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute("CREATE TABLE sc (a int4); INSERT INTO sc VALUES (1)"));
  const std::string sql = "SELECT * FROM sc";
  ASSERT_TRUE(conn->query(sql));
  ASSERT_TRUE(conn->query(sql));
  EXPECT_EQ(conn->cached_statements(), 1u);
  ASSERT_TRUE(conn->batch_execute("ALTER TABLE sc ADD COLUMN b text"));
  // The server refuses the cached plan once; the next call prepares afresh.
  auto first = conn->query(sql);
  if (!first) {
    EXPECT_EQ(first.error().sqlstate, "0A000");
  }
  auto second = conn->query(sql);
  ASSERT_TRUE(second) << second.error().display;
  EXPECT_EQ((*second)[0].column_count(), 2);
}

TEST_F(PgTest, ConnectFailureTextHasNoPassword) {
  auto cfg = parse_pg_dsn(testing::dsn_with_password(dsn_, "wrong-password-xyz"));
  ASSERT_TRUE(cfg);
  auto c = PgConnection::open(*cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, PgError::Kind::Connection);
  EXPECT_NE(c.error().display.find("password authentication failed"), std::string::npos) << c.error().display;
  EXPECT_EQ(c.error().display.find("wrong-password-xyz"), std::string::npos);
}

// ---- pipelines ----------------------------------------------------------------------------------------------------

TEST_F(PgTest, PipelineRunsItsStatementsInOneTransaction) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute("CREATE TABLE pl (v int4 PRIMARY KEY, t text)"));
  const PgParam row[] = {int4(7), text("seven")};
  const PgParam key[] = {int4(7)};
  const PgPipelineStatement steps[] = {
      {"BEGIN", {}},
      {"INSERT INTO pl VALUES ($1, $2)", row},
      {"SELECT t FROM pl WHERE v = $1", key},
      {"COMMIT", {}},
  };
  for (int round = 0; round < 2; ++round) {  // the second round runs from the statement cache
    SCOPED_TRACE(round);
    ASSERT_TRUE(conn->batch_execute("DELETE FROM pl"));
    auto rows = conn->pipeline(steps);
    ASSERT_TRUE(rows) << rows.error().error.display;
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[1].affected(), 1u);
    ASSERT_EQ((*rows)[2].size(), 1u);
    EXPECT_EQ(*(*rows)[2][0].text("t"), "seven");
    EXPECT_EQ(conn->tx_state(), PgConnection::TxState::Idle);
    EXPECT_EQ(*conn->query_one("SELECT count(*) AS n FROM pl")->i64("n"), 1);
  }
  EXPECT_EQ(conn->cached_statements(), 5u);  // the pipeline's four and the count
  auto empty = conn->pipeline({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(PgTest, PipelineFailureNamesItsStatementAndLeavesNoTransactionOpen) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute(
      "CREATE TABLE pp (id int4 PRIMARY KEY); INSERT INTO pp VALUES (1);"
      "CREATE TABLE pc (id int4 PRIMARY KEY, p int4 REFERENCES pp(id) DEFERRABLE INITIALLY DEFERRED)"));
  const PgParam fresh[] = {int4(10), int4(1)};
  const PgParam duplicate[] = {int4(10), int4(1)};
  const PgParam orphan[] = {int4(11), int4(99)};
  struct Case {
    const char* name;
    std::vector<PgPipelineStatement> steps;
    std::size_t failed;
    const char* sqlstate;
  };
  const Case cases[] = {
      // The second insert hits the primary key: the server skips COMMIT, the first insert is undone.
      {"unique", {{"BEGIN", {}}, {"INSERT INTO pc VALUES ($1, $2)", fresh},
                  {"INSERT INTO pc VALUES ($1, $2)", duplicate}, {"COMMIT", {}}}, 2, "23505"},
      // A deferred foreign key fails at COMMIT itself.
      {"deferred foreign key", {{"BEGIN", {}}, {"INSERT INTO pc VALUES ($1, $2)", orphan}, {"COMMIT", {}}}, 2,
       "23503"},
      // An error in the SQL is found while preparing: nothing is sent, not even BEGIN.
      {"prepare", {{"BEGIN", {}}, {"INSERT INTO pc VALUES ($1, $2)", fresh}, {"SELEC 1", {}}, {"COMMIT", {}}}, 2,
       "42601"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = conn->pipeline(c.steps);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().statement, c.failed);
    EXPECT_EQ(rows.error().error.sqlstate, c.sqlstate) << rows.error().error.display;
    EXPECT_EQ(conn->tx_state(), PgConnection::TxState::Idle);
    EXPECT_FALSE(conn->is_broken());
    EXPECT_EQ(*conn->query_one("SELECT count(*) AS n FROM pc")->i64("n"), 0);
  }
  // The session goes on: the same statements commit once nothing is in their way.
  const PgPipelineStatement ok[] = {{"BEGIN", {}}, {"INSERT INTO pc VALUES ($1, $2)", fresh}, {"COMMIT", {}}};
  auto rows = conn->pipeline(ok);
  ASSERT_TRUE(rows) << rows.error().error.display;
  EXPECT_EQ(*conn->query_one("SELECT count(*) AS n FROM pc")->i64("n"), 1);
}

TEST_F(PgTest, PipelineRefusedParameterSendsNothing) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->batch_execute("CREATE TABLE pr (t text)"));
  const PgParam good[] = {text("a")};
  const PgParam nul[] = {text(std::string_view("b\0c", 3))};
  const PgPipelineStatement steps[] = {{"INSERT INTO pr VALUES ($1)", good}, {"INSERT INTO pr VALUES ($1)", nul}};
  auto rows = conn->pipeline(steps);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().statement, 1u);
  EXPECT_EQ(rows.error().error.kind, PgError::Kind::Parameter);
  EXPECT_EQ(*conn->query_one("SELECT count(*) AS n FROM pr")->i64("n"), 0);
}

TEST_F(PgTest, PipelineSurvivesTheStatementCacheEmptyingWhileItPrepares) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  // One statement short of full: preparing the pipeline's second statement empties the cache, which takes
  // the first with it.
  for (std::size_t i = conn->cached_statements(); i + 1 < PgConnection::kStatementCacheLimit; ++i) {
    ASSERT_TRUE(conn->query("SELECT " + std::to_string(i)));
  }
  ASSERT_EQ(conn->cached_statements(), PgConnection::kStatementCacheLimit - 1);
  const PgParam one[] = {int4(1)};
  const PgPipelineStatement steps[] = {{"SELECT $1::int4 AS a", one}, {"SELECT $1::int4 + 1 AS b", one}};
  auto rows = conn->pipeline(steps);
  ASSERT_TRUE(rows) << rows.error().error.display;
  EXPECT_EQ(*(*rows)[0][0].i32("a"), 1);
  EXPECT_EQ(*(*rows)[1][0].i32("b"), 2);
  EXPECT_EQ(conn->cached_statements(), 2u);
}

TEST_F(PgTest, PipelineOnATerminatedSessionReportsTheConnection) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  const PgParam one[] = {int4(1)};
  const PgPipelineStatement steps[] = {{"BEGIN", {}}, {"SELECT $1::int4 AS a", one}, {"COMMIT", {}}};
  ASSERT_TRUE(conn->pipeline(steps));
  const int pid = conn->backend_pid();
  ASSERT_TRUE(admin_->execute("SELECT pg_terminate_backend($1)", {int4(pid)}));
  // The session ends a moment after the signal: wait until the server no longer lists it.
  for (int i = 0; i < 1000; ++i) {
    auto r = admin_->query_one("SELECT count(*) AS n FROM pg_stat_activity WHERE pid = $1", {int4(pid)});
    if (!r || *r->i64("n") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto rows = conn->pipeline(steps);
  ASSERT_FALSE(rows);
  // Either the server's farewell (FATAL) or the lost connection itself, depending on what arrived first.
  const PgError& e = rows.error().error;
  EXPECT_TRUE(e.kind == PgError::Kind::Connection || e.severity == "FATAL") << e.display;
  EXPECT_TRUE(conn->is_broken());
}

TEST_F(PgTest, FullStatementCacheInAnAbortedTransactionReportsTheServerError) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  for (std::size_t i = conn->cached_statements(); i < PgConnection::kStatementCacheLimit; ++i) {
    ASSERT_TRUE(conn->query("SELECT " + std::to_string(i)));
  }
  auto tx = conn->begin();
  ASSERT_TRUE(tx);
  ASSERT_FALSE(tx->query("SELECT 1 / $1::int4", {int4(0)}));
  // Emptying the full cache fails inside the aborted transaction; its error is the server's. Freed
  // memory is overwritten meanwhile, so an error read from a result already freed cannot pass.
  mallopt(M_PERTURB, 0x5a);
  auto r = tx->query("SELECT 'one more'");
  mallopt(M_PERTURB, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "25P02");
  EXPECT_EQ(r.error().display,
            "db error: ERROR: current transaction is aborted, commands ignored until end of transaction block");
}

}  // namespace
}  // namespace quarn::store::pg
