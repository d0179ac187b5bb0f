// How database failures become audit errors, and the UUID reader the audit and trust-grant paths
// share.
#pragma once

#include "util/uuid.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/audit.hpp"
#include "store/common/session.hpp"
#include "store/postgres/error.hpp"
#include "store/sqlite/error.hpp"
#include "util/result.hpp"

namespace quarn::audit {

using errors::AuditError;

// Unique violation: Conflict "{ctx}: {msg}"; check violation: InvalidArgument "{ctx} CHECK: {msg}";
// anything else (other codes, client-side failures) Backend "{ctx}: {text}". Server errors
// contribute their primary message only.
AuditError map_pg_audit_error(const store::pg::PgError& e, std::string_view context);
// As PostgreSQL's: a CHECK failure is InvalidArgument "{ctx} CHECK: {msg}", every other constraint
// failure (primary code 19) Conflict "{ctx}: {msg}", everything else Backend "{ctx}: {msg}".
AuditError map_sqlite_audit_error(const store::SqliteError& e, std::string_view context);

// The same, as the mappers of a store session: the failed step's name is the context.
AuditError pg_audit_failure(const store::StepFailure<store::pg::PgError>& f);
AuditError sqlite_audit_failure(const store::StepFailure<store::SqliteError>& f);
// The mapper of the trust-grant reads: Backend "<step>: <SQLite's display text>", whatever failed.
AuditError sqlite_read_failure(const store::StepFailure<store::SqliteError>& f);
// The mapper of a session whose failures are plain texts (the proof walk, the tenant listing):
// "<step>: <SQLite's display text>".
std::string sqlite_text_failure(const store::StepFailure<store::SqliteError>& f);

using util::parse_uuid;
using util::Uuid16;
using util::uuid_text;
// InvalidArgument "entry_id parse: {}".
Result<Uuid16, AuditError> parse_entry_id(std::string_view text);

}  // namespace quarn::audit
