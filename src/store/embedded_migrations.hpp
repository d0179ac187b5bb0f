// The numbered SQL migrations of each dialect, embedded in the module at build time from
// migrations/sqlite/vorn and migrations/postgres/vorn.
#pragma once

#include <span>
#include <string_view>

namespace quarn::store {

struct EmbeddedMigration {
  int version;                  // NNN of V{NNN}__{name}.sql
  std::string_view name;        // {name}
  std::string_view sql;         // the file's exact bytes
  std::string_view checksum;    // SHA-256 of those bytes, lower-case hex
};

// In ascending version order.
std::span<const EmbeddedMigration> sqlite_migrations();
std::span<const EmbeddedMigration> postgres_migrations();

}  // namespace quarn::store
