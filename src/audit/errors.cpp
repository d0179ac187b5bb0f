/*
 * Sorts database failures into three audit errors: conflict, invalid argument and backend. The two
 * map functions decide the class from the database's error code and prefix the text with a
 * context. The session mappers unwrap a failed step and pass its name as that context, while the
 * read mappers skip the sorting and keep only the text.
 */
#include "audit/errors.hpp"

#include "util/fmt.hpp"

namespace quarn::audit {

AuditError map_pg_audit_error(const store::pg::PgError& e, std::string_view context) {
  // A server error without an SQLSTATE cannot be classed, so it is treated like a client failure:
  // display text, backend error.
  const bool server = e.kind == store::pg::PgError::Kind::Server && !e.sqlstate.empty();
  const std::string& text = server ? e.message : e.display;
  if (server && e.sqlstate == "23505") return AuditError::conflict(fmt::fill("{}: {}", context, text));
  if (server && e.sqlstate == "23514") return AuditError::invalid_argument(fmt::fill("{} CHECK: {}", context, text));
  return AuditError::backend(fmt::fill("{}: {}", context, text));
}

AuditError map_sqlite_audit_error(const store::SqliteError& e, std::string_view context) {
  // Has to come before is_constraint: the extended code 275 has primary code 19 (275 = 256 + 19),
  // so a CHECK failure would otherwise be reported as a conflict.
  if (e.extended_code == SQLITE_CONSTRAINT_CHECK)
    return AuditError::invalid_argument(fmt::fill("{} CHECK: {}", context, e.display()));
  if (e.is_constraint()) return AuditError::conflict(fmt::fill("{}: {}", context, e.display()));
  return AuditError::backend(fmt::fill("{}: {}", context, e.display()));
}

AuditError pg_audit_failure(const store::StepFailure<store::pg::PgError>& f) {
  return map_pg_audit_error(f.cause, f.op);
}

AuditError sqlite_audit_failure(const store::StepFailure<store::SqliteError>& f) {
  return map_sqlite_audit_error(f.cause, f.op);
}

AuditError sqlite_read_failure(const store::StepFailure<store::SqliteError>& f) {
  return AuditError::backend(sqlite_text_failure(f));
}

std::string sqlite_text_failure(const store::StepFailure<store::SqliteError>& f) {
  return fmt::fill("{}: {}", f.op, f.cause.display());
}

Result<Uuid16, AuditError> parse_entry_id(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) return fail(AuditError::invalid_argument("entry_id parse: " + id.error()));
  return *id;
}

}  // namespace quarn::audit
