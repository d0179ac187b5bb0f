// The backfill's error: its display texts, and how each variant reaches Python (the emission and
// audit mappings it hands on to, each with its own WARN event after the backfill's).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/error_map.hpp"
#include "util/log.hpp"

namespace quarn::ffi {
namespace {

using errors::AuditError;
using errors::BackfillError;
using errors::EmitError;

// Checks what a backfill error shows in its text, its token, its Python exception and the log. The
// table pairs each error with its expected results, and the first test maps it under a log
// capture. A wrapped error is handed on to the mapping of its own family, so the events run from
// the outermost error to the innermost.
struct BackfillCase {
  const char* label;
  BackfillError error;
  PyExc cls;
  std::string message;
  std::vector<std::string> events;  // messages of the WARN events, in order
  std::string first_error;          // the "error" field of the backfill's own event
};

// The message Python sees and the logged text differ for wrapped errors. An audit failure raises
// just its token, audit_backend, while the detail "row v020 rows: disk" stays in the log; an
// emission failure raises its own text without the "emit: " prefix.
std::vector<BackfillCase> backfill_cases() {
  return {
      {"invalid_argument", BackfillError::invalid_argument("tenant_id must be non-empty"), PyExc::ValueError,
       "invalid argument: tenant_id must be non-empty", {"federation backfill error"},
       "invalid argument: tenant_id must be non-empty"},
      {"audit_backend", BackfillError::audit(AuditError::backend("row v020 rows: disk")), PyExc::RuntimeError,
       "audit_backend", {"federation backfill error", "audit error"}, "audit: backend: row v020 rows: disk"},
      {"audit_caller", BackfillError::audit(AuditError::invalid_argument("local_pubkey must be non-empty")),
       PyExc::ValueError, "audit_invalid_argument", {"federation backfill error", "audit error"},
       "audit: invalid argument: local_pubkey must be non-empty"},
      {"emit_invalid", BackfillError::emit(EmitError::invalid_argument("scope must be non-empty")), PyExc::ValueError,
       "invalid argument: scope must be non-empty", {"federation backfill error", "federation emit error"},
       "emit: invalid argument: scope must be non-empty"},
      {"emit_sth", BackfillError::emit(EmitError::sth_missing("t")), PyExc::RuntimeError,
       "post-emit STH missing for tenant t \u2014 Merkle hook may be disabled",
       {"federation backfill error", "federation emit error"},
       "emit: post-emit STH missing for tenant t \u2014 Merkle hook may be disabled"},
      {"emit_audit", BackfillError::emit(EmitError::audit(AuditError::chain_integrity("sequence gap"))),
       PyExc::ValueError, "audit_chain_integrity",
       {"federation backfill error", "federation emit error", "audit error"},
       "emit: audit: chain integrity: sequence gap"},
  };
}

TEST(BackfillErrorMap, EachVariantReachesItsMapping) {
  for (auto& c : backfill_cases()) {
    SCOPED_TRACE(c.label);
    // Made afresh for each row and before the mapping runs, so the events counted below belong to
    // this row alone.
    log::ScopedCapture cap;
    EXPECT_EQ(c.error.display(), c.first_error);
    const auto rec = backfill_error_to_pyerr(c.error);
    EXPECT_EQ(rec.cls, c.cls);
    EXPECT_EQ(rec.message(), c.message);
    const auto events = cap.events();
    // Stops the test on a different count, since the loop and events[0] index without a check.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].message, c.events[i]);
    EXPECT_EQ(*events[0].field("error"), c.first_error);
    // field() gives a null pointer for a field the event does not carry.
    EXPECT_EQ(events[0].field("kind"), nullptr);
  }
}

// A wrapper adds nothing to the token, even two deep: emit around audit around conflict gives
// audit_conflict.
TEST(BackfillErrorMap, TokensComeFromTheNestedError) {
  EXPECT_EQ(BackfillError::audit(AuditError::merkle("x")).kind(), "audit_merkle");
  EXPECT_EQ(BackfillError::emit(EmitError::audit(AuditError::conflict("x"))).kind(), "audit_conflict");
  EXPECT_EQ(BackfillError::emit(EmitError::signing("x")).kind(), "emit_signing");
  EXPECT_EQ(BackfillError::invalid_argument("x").kind(), "backfill_invalid_argument");
}

}  // namespace
}  // namespace quarn::ffi
