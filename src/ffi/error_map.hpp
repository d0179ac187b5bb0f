// Error mappers: each error family onto the Python exception the binding frame raises.
//
// A mapper consumes the error, logs its WARN event (target log::kBinding) where its family has one,
// and returns the class and message as a PyErrRecord. No Python API is touched, so mappers run
// while the interpreter lock is released.
//
//   family               class                                            message
//   table stores,        NotFound / Conflict / Transient / Permanent      display text (no log)
//   secrets, graph
//   blob, read, audit,   ValueError (caller's fault) or RuntimeError      bare kind token
//   federation, derived
//   fountain store       ValueError (token) or RuntimeError (display text)
//   emission, signer     ValueError or RuntimeError                       display text
//   trust-grant reads    KeyError (display text) or the audit mapping
//   engine core          ValueError, RuntimeError, EngineConfigMismatch       display text (no log)
//                        or EngineClosed; a local-signer failure through the
//                        local-signer mapping
//   ingest               ValueError or RuntimeError with (token[, detail]); Transient for a
//                        write given up for a lock fault ("store_transient")
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/audit.hpp"
#include "errors/blob.hpp"
#include "errors/engine.hpp"
#include "errors/federation.hpp"
#include "errors/graph.hpp"
#include "errors/ingest.hpp"
#include "errors/outbound.hpp"
#include "errors/read.hpp"
#include "errors/secrets.hpp"
#include "errors/signer.hpp"
#include "errors/store.hpp"
#include "errors/table_store.hpp"
#include "errors/telemetry.hpp"
#include "errors/incident.hpp"
#include "ffi/pyerr.hpp"
#include "util/result.hpp"

namespace quarn::ffi {

// Table-store tokens: a listed "<domain>_not_found" gives NotFound, "<domain>_conflict" Conflict,
// "<domain>_backend" Transient; every other token Permanent. Exact, case-sensitive comparison.
PyErrRecord pyerr_from_kind(std::string_view token, std::string message);
PyErrRecord table_store_error_to_pyerr(errors::TableStoreError e);
// Secrets: the kind token through pyerr_from_kind, the display text as the message (no log).
PyErrRecord secrets_error_to_pyerr(errors::SecretsError e);
// Graph store: the kind token through pyerr_from_kind, the display text as the message (no log).
PyErrRecord graph_store_error_to_pyerr(errors::GraphStoreError e);
// Telemetry and time-series summaries: the kind token through pyerr_from_kind (backend Transient,
// the rest Permanent), the display text as the message (no log).
PyErrRecord telemetry_error_to_pyerr(errors::TelemetryError e);
// Incident store: the kind token through pyerr_from_kind (not found NotFound, backend Transient,
// every other kind Permanent), the display text as the message.
PyErrRecord incident_error_to_pyerr(errors::IncidentError e);

PyErrRecord blob_error_to_pyerr(errors::BlobError e);
PyErrRecord read_error_to_pyerr(errors::ReadError e);
// A scoped read's failure: a failed admission is ValueError with its own text, the rest the read
// mapping.
PyErrRecord read_failure_to_pyerr(errors::ReadFailure f);
// The outbound queue; logs "outbound error". Backend raises RuntimeError, the other kinds ValueError.
PyErrRecord outbound_error_to_pyerr(errors::OutboundError e);
PyErrRecord audit_error_to_pyerr(errors::AuditError e);
PyErrRecord federation_error_to_pyerr(errors::FederationError e);
PyErrRecord emit_error_to_pyerr(errors::EmitError e);
// Logs "federation backfill error"; Emit goes through the emission mapping, Audit through the
// audit mapping, InvalidArgument raises ValueError with the display text.
PyErrRecord backfill_error_to_pyerr(errors::BackfillError e);
PyErrRecord local_signer_error_to_pyerr(errors::LocalSignerError e);
// Local goes through the local-signer mapping; NoLocalSigner raises RuntimeError with its text.
PyErrRecord engine_sign_error_to_pyerr(errors::EngineSignError e);
// Logs "federation read error"; NotFound raises KeyError with the whole display text, Audit goes
// through the audit mapping.
PyErrRecord trust_grant_read_error_to_pyerr(errors::TrustGrantReadError e);
// Fountain content, aggregation tiers and trace schemas; logs "fountain store error". A lock fault
// the database gave up on (store_transient) raises Transient.
PyErrRecord store_error_to_pyerr(errors::StoreError e);
// Derived detection records; logs "derived error".
PyErrRecord derived_error_to_pyerr(errors::DerivedError e);
// Trace ingest; logs "ingest rejected" and raises with the kind token and, for some kinds, a
// detail built from the fields (two arguments).
PyErrRecord ingest_error_to_pyerr(errors::IngestError e);

// Construction, settings, trust threshold and registries of the engine; see the table in the body.
PyErrRecord engine_error_to_pyerr(errors::EngineError e);

// Reads a SHA-256 given as 64 hexadecimal digits (either case). ValueError texts:
// "sha256 hex decode: Odd number of digits", "sha256 hex decode: Invalid character 'z' at position 0",
// "sha256 must be 32 bytes (64 hex chars), got 31 bytes".
Result<std::array<std::uint8_t, 32>, PyErrRecord> parse_sha256_hex(std::string_view text);

// A family whose kind token picks the class by the table-store rule above and whose display text is
// the message (no log): such a new family is its kind table (errors/<family>.hpp) and one
// QUARN_PYERR_BY_KIND line below.
template <class E>
PyErrRecord by_kind_to_pyerr(E e) {
  return pyerr_from_kind(e.kind(), e.display());
}

#define QUARN_PYERR_BY_KIND(Type)                                                        \
  template <>                                                                            \
  struct PyErrMapper<errors::Type> {                                                     \
    static PyErrRecord map(errors::Type&& e) { return by_kind_to_pyerr(std::move(e)); } \
  }
#define QUARN_PYERR_MAPPER(Type, fn)                                      \
  template <>                                                             \
  struct PyErrMapper<errors::Type> {                                      \
    static PyErrRecord map(errors::Type&& e) { return fn(std::move(e)); } \
  }
QUARN_PYERR_MAPPER(TableStoreError, table_store_error_to_pyerr);
QUARN_PYERR_MAPPER(BlobError, blob_error_to_pyerr);
QUARN_PYERR_BY_KIND(SecretsError);
QUARN_PYERR_MAPPER(ReadError, read_error_to_pyerr);
QUARN_PYERR_MAPPER(OutboundError, outbound_error_to_pyerr);
QUARN_PYERR_MAPPER(AuditError, audit_error_to_pyerr);
QUARN_PYERR_MAPPER(FederationError, federation_error_to_pyerr);
QUARN_PYERR_MAPPER(EmitError, emit_error_to_pyerr);
QUARN_PYERR_MAPPER(BackfillError, backfill_error_to_pyerr);
QUARN_PYERR_MAPPER(LocalSignerError, local_signer_error_to_pyerr);
QUARN_PYERR_MAPPER(EngineSignError, engine_sign_error_to_pyerr);
QUARN_PYERR_MAPPER(TrustGrantReadError, trust_grant_read_error_to_pyerr);
QUARN_PYERR_MAPPER(StoreError, store_error_to_pyerr);
QUARN_PYERR_MAPPER(DerivedError, derived_error_to_pyerr);
QUARN_PYERR_MAPPER(IngestError, ingest_error_to_pyerr);
QUARN_PYERR_MAPPER(EngineError, engine_error_to_pyerr);
QUARN_PYERR_BY_KIND(GraphStoreError);
QUARN_PYERR_MAPPER(TelemetryError, telemetry_error_to_pyerr);
QUARN_PYERR_MAPPER(IncidentError, incident_error_to_pyerr);
#undef QUARN_PYERR_MAPPER
#undef QUARN_PYERR_BY_KIND

}  // namespace quarn::ffi
