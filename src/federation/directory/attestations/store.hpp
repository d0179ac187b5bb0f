// The attestation reads whose argument checks are made once, by the directory's members
// (store.cpp); each backend's file defines the read over its own backend.
#pragma once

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

// The same step inside the caller's write transaction on `lease` (BEGIN IMMEDIATE held): false when
// an equal retraction absorbed the row, true when it was inserted.
Result<bool, store::SqliteError> write_prepared_in(store::SqliteLease& lease, const PreparedAttestation& prepared);

// On PostgreSQL: in one transaction and one round trip, each row's write step (none for a null row)
// followed by the caller's statement `after[i]` (as many as rows). The rows each such statement
// changed; on any failure nothing is stored.
Result<std::vector<std::uint64_t>, store::pg::PgError> write_prepared_then(
    store::pg::PostgresBackend& backend, std::span<const PreparedAttestation* const> rows,
    std::span<const store::pg::PgPipelineStatement> after);

}  // namespace quarn::federation::attestation_rows
