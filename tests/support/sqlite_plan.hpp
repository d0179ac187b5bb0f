// The query plans of the statements a store operation actually ran on SQLite: the connection keeps
// every statement it prepared in its cache, so after the operation a test finds them by a piece of
// their text (statements prepared for one run are caught by a StatementLog while they run) and
// asks SQLite how it runs each one (EXPLAIN QUERY PLAN; parameters left unbound,
// which does not change the plan). Plan texts are deterministic for one SQLite build.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/backend.hpp"

namespace quarn::testing {

struct PlanLine {
  int id = 0;
  int parent = 0;
  std::string detail;
};

struct StatementPlan {
  std::string sql;
  std::vector<PlanLine> lines;

  bool mentions(std::string_view text) const {
    for (const auto& l : lines)
      if (l.detail.find(text) != std::string::npos) return true;
    return false;
  }

  // A step that reads the whole table row by row: "SCAN <table or alias>" with no index.
  bool scans_table() const {
    for (const auto& l : lines)
      if (l.detail.starts_with("SCAN ") && l.detail.find(" INDEX ") == std::string::npos &&
          l.detail.find("SUBQUERY") == std::string::npos && l.detail.find("CONSTANT") == std::string::npos)
        return true;
    return false;
  }

  // A sort into a temporary B-tree, anywhere in the plan.
  bool sorts() const { return mentions("TEMP B-TREE"); }

  std::string text() const {
    std::string out = sql + "\n";
    for (const auto& l : lines) out += "  " + std::to_string(l.id) + "<" + std::to_string(l.parent) + " " + l.detail + "\n";
    return out;
  }
};

// How SQLite runs `sql` on the connection `db`.
inline StatementPlan explain_on(sqlite3* db, const std::string& sql) {
  StatementPlan plan{sql, {}};
  sqlite3_stmt* explain = nullptr;
  const std::string text = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &explain, nullptr) != SQLITE_OK) {
    plan.lines.push_back({-1, -1, std::string("prepare failed: ") + sqlite3_errmsg(db)});
  } else {
    while (sqlite3_step(explain) == SQLITE_ROW) {
      plan.lines.push_back({sqlite3_column_int(explain, 0), sqlite3_column_int(explain, 1),
                            reinterpret_cast<const char*>(sqlite3_column_text(explain, 3))});
    }
  }
  sqlite3_finalize(explain);
  return plan;
}

// How SQLite runs `sql` on the backend's connection.
inline StatementPlan sqlite_plan_of(store::SqliteBackend& backend, const std::string& sql) {
  auto lease = backend.lock();
  if (!lease) return StatementPlan{sql, {{-1, -1, "no connection"}}};
  return explain_on(lease->handle(), sql);
}

// The plans of every statement in the connection's cache whose text contains `fragment`.
inline std::vector<StatementPlan> sqlite_plans_of(store::SqliteBackend& backend, std::string_view fragment) {
  std::vector<StatementPlan> out;
  auto lease = backend.lock();
  if (!lease) return out;
  sqlite3* db = lease->handle();
  std::vector<std::string> texts;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    const char* sql = sqlite3_sql(s);
    if (sql != nullptr && std::string_view(sql).find(fragment) != std::string_view::npos) texts.emplace_back(sql);
  }
  for (const auto& sql : texts) out.push_back(explain_on(db, sql));
  return out;
}

// Records the text of every statement that starts running on the backend's connection while it
// lives, cached or prepared for one run alike (a statement finalised after its run is gone from
// the connection by the time a test could look for it). One log at a time per connection.
class StatementLog {
 public:
  explicit StatementLog(store::SqliteBackend& backend) : backend_(backend) {
    auto lease = backend_.lock();
    if (lease) sqlite3_trace_v2(lease->handle(), SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() {
    auto lease = backend_.lock();
    if (lease) sqlite3_trace_v2(lease->handle(), 0, nullptr, nullptr);
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // The plans of the logged statements whose text contains `fragment`, each text once.
  std::vector<StatementPlan> plans_of(std::string_view fragment) {
    std::vector<StatementPlan> out;
    auto lease = backend_.lock();
    if (!lease) return out;
    for (const auto& sql : texts_)
      if (sql.find(fragment) != std::string::npos) out.push_back(explain_on(lease->handle(), sql));
    return out;
  }

 private:
  static int record(unsigned, void* self, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql == nullptr || std::string_view(sql).starts_with("EXPLAIN ")) return 0;  // the log's own
    auto& texts = static_cast<StatementLog*>(self)->texts_;
    for (const auto& t : texts)
      if (t == sql) return 0;
    texts.emplace_back(sql);
    return 0;
  }

  store::SqliteBackend& backend_;
  std::vector<std::string> texts_;
};

// Runs SQL text on the backend's own connection, behind the store's back (rows a test plants as
// another writer could have left them): the error text, or empty when it ran.
inline std::string run_sql_text(store::SqliteBackend& backend, const std::string& text) {
  auto lease = backend.lock();
  if (!lease) return "the connection could not be locked";
  char* message = nullptr;
  const int rc = sqlite3_exec(lease->handle(), text.c_str(), nullptr, nullptr, &message);
  std::string error = rc == SQLITE_OK ? "" : (message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return error;
}

}  // namespace quarn::testing
