// The three hybrid-pending listings of the directory, one body for both dialects.
#include "federation/directory/backends.hpp"
#include "federation/directory/pending/pending.hpp"

namespace quarn::federation {
namespace pending {

std::string_view operation(PendingTable table) {
  switch (table) {
    case PendingTable::Keys:
      return "list_hybrid_pending_keys";
    case PendingTable::Attestations:
      return "list_hybrid_pending_attestations";
    case PendingTable::Revocations:
      return "list_hybrid_pending_revocations";
  }
  return "list_hybrid_pending";
}

namespace {

template <class Backend>
DirResult<std::vector<HybridPendingRow>> checked_read(Backend& backend, PendingTable table, std::int64_t limit) {
  // A negative limit would mean "all rows" to SQLite but is refused by PostgreSQL; both refuse it.
  if (limit < 0) return fail(FederationError::invalid_argument("limit must not be negative"));
  return read(backend, table, limit);
}

}  // namespace
}  // namespace pending

template <class Dialect>
DirResult<std::vector<HybridPendingRow>> DialectDirectory<Dialect>::list_hybrid_pending_keys(std::int64_t limit) {
  return pending::checked_read(*backend_, pending::PendingTable::Keys, limit);
}

template <class Dialect>
DirResult<std::vector<HybridPendingRow>> DialectDirectory<Dialect>::list_hybrid_pending_attestations(
    std::int64_t limit) {
  return pending::checked_read(*backend_, pending::PendingTable::Attestations, limit);
}

template <class Dialect>
DirResult<std::vector<HybridPendingRow>> DialectDirectory<Dialect>::list_hybrid_pending_revocations(
    std::int64_t limit) {
  return pending::checked_read(*backend_, pending::PendingTable::Revocations, limit);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<std::vector<HybridPendingRow>> DialectDirectory<SqliteDialect>::list_hybrid_pending_keys(std::int64_t);
template DirResult<std::vector<HybridPendingRow>> DialectDirectory<PostgresDialect>::list_hybrid_pending_keys(std::int64_t);
template DirResult<std::vector<HybridPendingRow>> DialectDirectory<SqliteDialect>::list_hybrid_pending_attestations(
    std::int64_t);
template DirResult<std::vector<HybridPendingRow>> DialectDirectory<PostgresDialect>::list_hybrid_pending_attestations(
    std::int64_t);
template DirResult<std::vector<HybridPendingRow>> DialectDirectory<SqliteDialect>::list_hybrid_pending_revocations(
    std::int64_t);
template DirResult<std::vector<HybridPendingRow>> DialectDirectory<PostgresDialect>::list_hybrid_pending_revocations(
    std::int64_t);

}  // namespace quarn::federation
