// The paged federation key listing. The statement is assembled only from the fixed fragments
// below; every value is a bound parameter.
#include <algorithm>

#include "federation/directory/sqlite_text.hpp"
#include "federation/directory/key_listing/key_listing.hpp"

#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {
namespace {

using sqlite_text::sqlite_time;

namespace pg = store::pg;
using errors::ReadError;

constexpr auto kSqliteColumns = rows::sqlite_key_select("");
constexpr auto kPgColumns = rows::pg_key_select("");

struct Dialect {
  char mark;  // '?' or '$'
  std::string_view columns;
  std::string_view agent_open;     // ... then the mark and number, then ")"
  std::string_view revoked_tail;   // after "EXISTS" / "NOT EXISTS"
  std::string_view cohort_open;    // ... then the mark and number, then ")"
  std::string_view order_by;       // ... then the mark and number
  std::string_view keyset_open;    // ... then the two marks and ")"
};

constexpr Dialect kSqlite{
    '?', kSqliteColumns, "(identity_type = 'agent' AND identity_ref = ",
    " (SELECT 1 FROM federation_revocations r WHERE r.revoked_key_id = federation_keys.key_id)",
    "EXISTS (SELECT 1 FROM federation_peer_metadata pm WHERE pm.key_id = federation_keys.key_id AND "
    "pm.removed_at IS NULL AND json_extract(pm.policy_blob, '$.cohort_scope') = ",
    " ORDER BY valid_from DESC, key_id DESC LIMIT ", "(valid_from, key_id) < ("};

// key_id order bytewise, as on SQLite; the keyset comparison uses the same collation as the order,
// or a page boundary inside one valid_from could skip or repeat keys under another database collation.
constexpr Dialect kPostgres{
    '$', kPgColumns, "(identity_type = 'agent' AND identity_ref = ",
    " (SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = quarnvorn.federation_keys.key_id)",
    "EXISTS (SELECT 1 FROM quarnvorn.federation_peer_metadata pm WHERE pm.key_id = quarnvorn.federation_keys.key_id "
    "AND pm.removed_at IS NULL AND pm.policy_blob->>'cohort_scope' = ",
    " ORDER BY valid_from DESC, key_id COLLATE \"C\" DESC LIMIT ", "(valid_from, key_id COLLATE \"C\") < ("};

// What the statement binds, in placeholder order.
using Param = std::variant<std::string, Timestamp, std::int64_t>;

struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// The sql and its parameters; the keyset condition uses a row comparison on both dialects.
Statement build(const Dialect& d, const FederationKeyFilter& f, const std::optional<FederationKeyCursor>& cursor,
                std::int64_t limit) {
  Statement s;
  std::vector<std::string> conds;
  auto mark = [&](Param p) {
    s.params.push_back(std::move(p));
    return std::string(1, d.mark) + std::to_string(s.params.size());
  };
  if (f.agent_id_hash) conds.push_back(std::string(d.agent_open) + mark(*f.agent_id_hash) + ")");
  if (f.algorithm) conds.push_back("algorithm = " + mark(*f.algorithm));
  if (f.revoked) conds.push_back(std::string(*f.revoked ? "EXISTS" : "NOT EXISTS") + std::string(d.revoked_tail));
  if (f.pqc_completed) conds.push_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (f.cohort_scope) conds.push_back(std::string(d.cohort_open) + mark(*f.cohort_scope) + ")");
  if (cursor) {
    std::string a = mark(cursor->last_valid_from);
    std::string b = mark(cursor->last_key_id);
    conds.push_back(std::string(d.keyset_open) + a + ", " + b + ")");
  }
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "WHERE ") + conds[i];
  std::string lim = mark(limit);
  s.sql = std::string(d.columns) + where + std::string(d.order_by) + lim;
  return s;
}

bool has_nul(const std::optional<std::string>& s) { return s && s->find('\0') != std::string::npos; }

// What differs between the dialects: the statement's fragments, the wording of a cursor of
// another version, and how the statement is run and its rows decoded.
template <class D>
struct Listing;

template <>
struct Listing<engine::SqliteDialect> {
  static constexpr const Dialect& kSql = kSqlite;
  static constexpr std::string_view kCursorRefused = " unsupported; v1 only";

  static Result<std::vector<KeyRecord>, ReadError> run(store::SqliteBackend& backend, const Statement& s) {
    std::vector<store::SqlValue> values;
    values.reserve(s.params.size());
    for (const auto& p : s.params) {
      if (const auto* text = std::get_if<std::string>(&p))
        values.emplace_back(*text);
      else if (const auto* t = std::get_if<Timestamp>(&p))
        values.emplace_back(sqlite_time(*t));
      else
        values.emplace_back(std::get<std::int64_t>(p));
    }
    // A failure names its step: preparing the statement (or taking the connection for it), binding
    // its values, or stepping to and reading a row. The statement is prepared afresh for the call.
    constexpr store::StepNames steps{"list_federation_keys prepare", "list_federation_keys query",
                                     "list_federation_keys row", true};
    auto session = store::SqliteSession<ReadError>::lock(backend, steps.prepare);
    if (!session) return fail(std::move(session.error()));
    return session->all(steps, s.sql, rows::sqlite_row_to_key_record, values);
  }
};

template <>
struct Listing<engine::PostgresDialect> {
  static constexpr const Dialect& kSql = kPostgres;
  static constexpr std::string_view kCursorRefused = " unsupported; v0.5.5 ships v1";

  static Result<std::vector<KeyRecord>, ReadError> run(pg::PostgresBackend& backend, const Statement& s) {
    std::vector<pg::PgParam> params;
    for (const auto& p : s.params) {
      if (const auto* text = std::get_if<std::string>(&p))
        params.push_back(pg::text(*text));
      else if (const auto* t = std::get_if<Timestamp>(&p))
        params.push_back(pg::timestamptz(t->to_sys_micros()));
      else
        params.push_back(pg::int8(std::get<std::int64_t>(p)));
    }
    auto session = pg::PgSession<ReadError>::checkout(backend);
    if (!session) return fail(std::move(session.error()));
    return session->all(
        "list_federation_keys", s.sql,
        [](const pg::PgRow& row) -> Result<KeyRecord, ReadError> {
          auto decoded = rows::pg_row_to_key_record(row);
          if (!decoded) return fail(ReadError::backend("decode KeyRecord: " + decoded.error().display()));
          return std::move(*decoded);
        },
        params);
  }
};

Result<std::optional<std::string>, std::string> opt_text(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(std::string(name) + ": invalid type, expected a string");
  return std::optional<std::string>(*v->if_string());
}

Result<std::optional<bool>, std::string> opt_bool(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return fail(std::string(name) + ": invalid type, expected a boolean");
  return v->as_bool();
}

}  // namespace

Result<FederationKeyFilter, std::string> federation_key_filter_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error().message());
  const json::Object* o = v->if_object();
  if (!o) return fail(std::string("invalid type, expected a FederationKeyFilter object"));
  FederationKeyFilter f;
  auto agent = opt_text(*o, "agent_id_hash");
  if (!agent) return fail(std::move(agent.error()));
  auto algorithm = opt_text(*o, "algorithm");
  if (!algorithm) return fail(std::move(algorithm.error()));
  auto revoked = opt_bool(*o, "revoked");
  if (!revoked) return fail(std::move(revoked.error()));
  auto pqc = opt_bool(*o, "pqc_completed");
  if (!pqc) return fail(std::move(pqc.error()));
  auto cohort = opt_text(*o, "cohort_scope");
  if (!cohort) return fail(std::move(cohort.error()));
  f.agent_id_hash = std::move(*agent);
  f.algorithm = std::move(*algorithm);
  f.revoked = *revoked;
  f.pqc_completed = *pqc;
  f.cohort_scope = std::move(*cohort);
  return f;
}

Result<FederationKeyCursor, std::string> federation_key_cursor_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error().message());
  const json::Object* o = v->if_object();
  if (!o) return fail(std::string("invalid type, expected a FederationKeyCursor object"));
  FederationKeyCursor c;
  for (std::string_view name : {"version", "last_valid_from", "last_key_id"}) {
    const json::Value* m = o->find(name);
    if (!m) return fail("missing field `" + std::string(name) + "`");
    if (!m->is_string()) return fail(std::string(name) + ": invalid type, expected a string");
  }
  c.version = *o->find("version")->if_string();
  c.last_key_id = *o->find("last_key_id")->if_string();
  auto t = json::parse_rfc3339(*o->find("last_valid_from")->if_string());
  if (!t) return fail("last_valid_from: " + t.error());
  c.last_valid_from = t->truncated_to_micros();
  return c;
}

namespace {
constexpr std::size_t kMostPageReserve = std::size_t{64} << 20;
}  // namespace

std::string federation_key_list_page_to_json(const FederationKeyListPage& page) {
  // The records are written straight into the page. A page of wide records runs to megabytes:
  // after the first record the page is sized once for that many more of its size (and a margin),
  // so it is not regrown and copied again and again as it fills; never by more than
  // kMostPageReserve, whatever the first record holds (past that the text grows as it goes).
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i) out.push_back(',');
    const std::size_t before = out.size();
    write_key_record(out, page.items[i]);
    if (i == 0) out.reserve(out.size() + std::min(kMostPageReserve, (out.size() - before + 1) * (page.items.size() - 1) * 5 / 4 + 256));
  }
  out += "],\"next_cursor\":";
  if (!page.next_cursor) {
    out += "null}";
    return out;
  }
  json::Object cursor;
  out += "{\"version\":" + json::to_text(json::Value(page.next_cursor->version)) +
         ",\"last_valid_from\":" + json::to_text(json::Value(json::format_rfc3339(page.next_cursor->last_valid_from))) +
         ",\"last_key_id\":" + json::to_text(json::Value(page.next_cursor->last_key_id)) + "}}";
  return out;
}

Result<FederationKeyListPage, ReadError> list_federation_keys(const engine::BackendDispatch& backend,
                                                              const FederationKeyFilter& filter,
                                                              const std::optional<FederationKeyCursor>& cursor,
                                                              std::int64_t limit) {
  if (limit < 1 || limit > 10000) {
    return fail(ReadError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit)));
  }
  // A text parameter would be cut at U+0000 on PostgreSQL: refused alike on both backends.
  if (has_nul(filter.agent_id_hash) || has_nul(filter.algorithm) || has_nul(filter.cohort_scope) ||
      (cursor && (cursor->last_key_id.find('\0') != std::string::npos ||
                  cursor->version.find('\0') != std::string::npos))) {
    return fail(ReadError::invalid_argument("text holds U+0000"));
  }
  // A cursor of another version is the caller's mistake, refused before any statement runs.
  auto listed = engine::with_dialect(backend, [&]<class D>(D, auto& b) -> Result<std::vector<KeyRecord>, ReadError> {
    if (cursor && cursor->version != "v1") {
      return fail(ReadError::invalid_cursor("FederationKeyCursor version " + cursor->version +
                                            std::string(Listing<D>::kCursorRefused)));
    }
    return Listing<D>::run(b, build(Listing<D>::kSql, filter, cursor, limit));
  });
  if (!listed) return fail(std::move(listed.error()));
  std::vector<KeyRecord> rows = std::move(*listed);
  FederationKeyListPage page;
  if (rows.size() == static_cast<std::size_t>(limit)) {
    page.next_cursor = FederationKeyCursor{"v1", rows.back().valid_from, rows.back().key_id};
  }
  page.items = std::move(rows);
  return page;
}

}  // namespace quarn::federation
