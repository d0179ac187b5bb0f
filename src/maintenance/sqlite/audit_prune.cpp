// The audit-chain prune on SQLite: no entry is removed, and the connection is not taken.
#include "maintenance/prune.hpp"

namespace quarn::maintenance::sqlite_body {

PruneReport prune_audit_chain(std::string_view, const UtcNanos&) { return PruneReport{}; }

}  // namespace quarn::maintenance::sqlite_body
