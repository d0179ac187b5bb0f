// Connection strings: which backend one names. The scheme is read here and nowhere else; each
// backend reads the rest in its own way.
//
//   "postgresql://<rest>", "postgres://<rest>"   PostgreSQL (libpq reads the whole URI)
//   "sqlite::memory:", "sqlite://:memory:",
//   "sqlite:///:memory:"                          SQLite, a private in-memory database
//   "sqlite://<rest>"                             SQLite, the database <rest> (possibly empty, which
//                                                 the SQLite opener refuses)
// Anything else names no backend: "sqlite:x.db", "sqlite::memory" and "SQLITE://x.db" included.
#pragma once

#include <optional>
#include <string_view>

namespace quarn::store {

enum class BackendKind : int { Postgres = 0, Sqlite = 1 };

struct ParsedDsn {
  BackendKind kind;
  // What follows the scheme; ":memory:" for the three in-memory forms.
  std::string_view rest;
  bool in_memory = false;
};

// The backend `dsn` names and the rest of it (a view into `dsn`), or nothing for an unknown scheme.
constexpr std::optional<ParsedDsn> parse_dsn(std::string_view dsn) {
  constexpr std::string_view kMemory = ":memory:";
  for (std::string_view scheme : {std::string_view("postgresql://"), std::string_view("postgres://")}) {
    if (dsn.starts_with(scheme)) return ParsedDsn{BackendKind::Postgres, dsn.substr(scheme.size())};
  }
  if (dsn == "sqlite::memory:") return ParsedDsn{BackendKind::Sqlite, kMemory, true};
  constexpr std::string_view kSqlite = "sqlite://";
  if (dsn.starts_with(kSqlite)) {
    std::string_view rest = dsn.substr(kSqlite.size());
    // "sqlite:///:memory:" would otherwise be the file "/:memory:".
    if (rest == kMemory || rest == "/:memory:") return ParsedDsn{BackendKind::Sqlite, kMemory, true};
    return ParsedDsn{BackendKind::Sqlite, rest};
  }
  return std::nullopt;
}

}  // namespace quarn::store
