// The attestation steps whose checks and decisions are made once, by the directory's members
// (store.cpp); each backend's file defines the step over its own backend. Only this folder calls
// them: other features reach these writes through the directory's operations.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::attestation_rows {

// The federation-tier `scores` attestations whose envelope lists the content hash among its
// evidence_refs, newest asserted_at first.
DirResult<std::vector<Attestation>> binding_content(store::SqliteBackend& backend, std::string_view content_hash);
DirResult<std::vector<Attestation>> binding_content(store::pg::PostgresBackend& backend,
                                                    std::string_view content_hash);

// The write step of put_attestation, after every gate and the signature check: with a reference,
// the repeated-reference check and the insert under one lock (nothing is stored when the attester
// already holds a retraction of the same type naming it); without one, the insert.
DirResult<void> write_prepared(store::SqliteBackend& backend, const PreparedAttestation& prepared);
DirResult<void> write_prepared(store::pg::PostgresBackend& backend, const PreparedAttestation& prepared);

// In one transaction (on PostgreSQL one round trip), in order: each item's write step (none for an
// item without a row), then `follow_up` (the dialect's text) with the item's key as its one
// parameter. The rows each follow-up changed; on any failure nothing is stored, and the failure is
// the backend's "<operation>: <the client's message>".
DirResult<std::vector<std::uint64_t>> write_prepared_then(store::SqliteBackend& backend,
                                                          std::span<const AttestationBatchItem> items,
                                                          std::string_view operation, std::string_view follow_up);
DirResult<std::vector<std::uint64_t>> write_prepared_then(store::pg::PostgresBackend& backend,
                                                          std::span<const AttestationBatchItem> items,
                                                          std::string_view operation, std::string_view follow_up);

}  // namespace quarn::federation::attestation_rows
