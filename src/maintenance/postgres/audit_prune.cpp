// The audit-chain prune on PostgreSQL: no entry is removed, and no pooled client is taken.
#include "maintenance/prune.hpp"

namespace quarn::maintenance::postgres_body {

PruneReport prune_audit_chain(std::string_view, const UtcNanos&) { return PruneReport{}; }

}  // namespace quarn::maintenance::postgres_body
