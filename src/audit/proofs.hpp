// What a verifier asks of a tenant's log: the inclusion-proof bundle of a trust grant, consistency
// proofs between two sizes, and the audit lineage of a trace with the tenant's current head.
//
// A composition over the audit store (store.hpp): it runs the store's members through
// engine::with_store and no SQL of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/reads.hpp"
#include "errors/federation.hpp"
#include "json/value.hpp"

namespace quarn::audit {

using errors::TrustGrantReadError;

struct TrustGrantInclusionProof {
  merkle::SignedTreeHead sth;
  merkle::MerkleProof merkle_proof;
  std::vector<std::uint8_t> leaf_canonical_bytes;
};

// The grant's row, the tenant's newest head, and the inclusion proof of the grant's leaf computed
// at that head's tree size (so the proof's root is the head's root_hash), with the leaf's canonical
// bytes. Not found: "grant {}", "STH for tenant {}" (also for a leaf at or past the head's size),
// "merkle leaf for tenant={} chain_event_id={}"; audit errors as the reads give them.
Result<TrustGrantInclusionProof, TrustGrantReadError> trust_grant_inclusion_proof(
    const engine::BackendDispatch& backend, const Uuid16& grant_id);

// The bundle as a JSON value: every object's members sorted by name; hashes and signature bytes as
// arrays of numbers, the canonical bytes as padded standard base64, steps as [side, hash].
json::Value inclusion_proof_to_value(const TrustGrantInclusionProof& p);
// Adds "signature": the hybrid signature object, to `object`.
void hybrid_signature_field_to_value(json::Object& object, const verify::HybridSignature& sig);

// RFC 6962 PROOF(old, D[new]) over the tenant's current leaves; audit_invalid_argument for an
// empty tenant, audit_merkle "consistency_proof: {}" for the store's refusals.
Result<merkle::ConsistencyProof, TrustGrantReadError> trust_grant_consistency_proof(
    const engine::BackendDispatch& backend, std::string_view tenant_id, std::uint64_t old_size, std::uint64_t new_size);

struct AuditChainProofEntry {
  std::int64_t sequence_number = 0;
  std::string tenant_id;
  std::string action_type;
  json::Timestamp timestamp;
  std::string row_hash;
  std::optional<std::string> prev_hash;
};

struct AuditChainProof {
  std::string trace_id;
  std::vector<AuditChainProofEntry> entries;
  std::optional<std::string> head_signature;
};

// The first audit row whose subject is the trace (lowest sequence number, then tenant id bytewise),
// its tenant's chain from 1 up to it, and that tenant's current head as JSON text when one can be
// read. Failures are plain texts ("locate trace: {}", "walk row: {}", "recorded_at parse: {}", ...).
Result<AuditChainProof, std::string> walk_audit_chain(const engine::BackendDispatch& backend,
                                                      std::string_view trace_id);
// Compact, members in declaration order; absent optionals left out.
std::string audit_chain_proof_to_json(const AuditChainProof& p);

}  // namespace quarn::audit
