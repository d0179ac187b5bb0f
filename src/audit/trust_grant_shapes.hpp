// The JSON of the trust-grant reads and emissions, declared for json/describe.hpp so the method
// reference can say what each text holds. The listing filter's declaration is the one its reader
// uses (trust_grants.cpp); the row and the receipt are written by hand (trust_grants.cpp writes
// their bytes), so their declarations only describe what those writers give (WrittenOnly): every
// member in writing order, an empty optional left out. So are the proofs the audit methods give
// (proofs.cpp; the consistency proof is declared in verify/proof_shapes.hpp). Included by the
// filter's reader and by the methods that name these shapes; tests hold the descriptions to real
// results.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/proofs.hpp"
#include "audit/trust_grants.hpp"
#include "json/base64_bytes.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "quarn/verify/sth.hpp"
#include "quarn/verify/transparency.hpp"
#include "verify/proof_shapes.hpp"

namespace quarn::audit::shapes {

// A projection row (write_trust_grant_row): times in RFC 3339 UTC, the event hash in Base64.
struct TrustGrantRow {
  std::string grant_id;  // UUID text
  std::string grantee_key;
  std::string granter_key;
  TrustPurpose purpose = TrustPurpose::Technical;
  std::string scope;
  json::Timestamp granted_at;
  std::optional<json::Timestamp> expires_at;
  std::optional<json::Timestamp> revoked_at;
  std::optional<std::string> revoked_by;
  std::int64_t chain_event_id = 0;
  json::Base64Bytes chain_event_hash;
  std::string tenant_id;
};

// An emission's receipt (serialize_trust_grant_receipt), its head through the signed-tree-head writer.
struct TrustGrantReceipt {
  std::string grant_id;  // UUID text
  std::int64_t chain_event_id = 0;
  json::Base64Bytes chain_event_hash;
  std::string tenant_id;
  std::uint64_t tree_size_at_emit = 0;
  verify::SignedTreeHead sth;
};

// A grant's inclusion-proof bundle (inclusion_proof_to_value): every object's members in name order,
// hashes as arrays of byte values, a path step as [sibling on the right, hash], the leaf's
// canonical bytes in Base64. Its head is the signed tree head as its writer gives it.
struct TrustGrantMerkleProof {
  std::uint64_t entry_index = 0;
  std::array<std::uint8_t, 32> leaf_hash{};
  std::array<std::uint8_t, 32> root{};
  std::vector<std::pair<bool, std::array<std::uint8_t, 32>>> siblings;
};
struct TrustGrantInclusionProof {
  json::Base64Bytes leaf_canonical_bytes;
  TrustGrantMerkleProof merkle_proof;
  verify::SignedTreeHead sth;
};

}  // namespace quarn::audit::shapes

template <>
struct quarn::json::Describe<quarn::audit::TrustGrantFilter> {
  using T = quarn::audit::TrustGrantFilter;
  static constexpr auto def = json::record<T>(
      "TrustGrantFilter", json::field("grantee_key", &T::grantee_key, kInEveryArray),
      json::field("granter_key", &T::granter_key, kInEveryArray), json::field("purpose", &T::purpose, kInEveryArray),
      json::field("scope_prefix", &T::scope_prefix, kInEveryArray),
      json::field("include_revoked", &T::include_revoked, kDefault),
      json::field("include_expired", &T::include_expired, kDefault));
};

template <>
struct quarn::json::Describe<quarn::audit::shapes::TrustGrantRow> {
  using T = quarn::audit::shapes::TrustGrantRow;
  static constexpr auto def = json::record<T>(
      "TrustGrantRow", json::field("grant_id", &T::grant_id), json::field("grantee_key", &T::grantee_key),
      json::field("granter_key", &T::granter_key), json::field("purpose", &T::purpose),
      json::field("scope", &T::scope), json::field("granted_at", &T::granted_at),
      json::field("expires_at", &T::expires_at), json::field("revoked_at", &T::revoked_at),
      json::field("revoked_by", &T::revoked_by), json::field("chain_event_id", &T::chain_event_id),
      json::field("chain_event_hash", &T::chain_event_hash), json::field("tenant_id", &T::tenant_id));
};
template <>
struct quarn::json::WrittenOnly<quarn::audit::shapes::TrustGrantRow> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::audit::shapes::TrustGrantReceipt> {
  using T = quarn::audit::shapes::TrustGrantReceipt;
  static constexpr auto def = json::record<T>(
      "TrustGrantReceipt", json::field("grant_id", &T::grant_id), json::field("chain_event_id", &T::chain_event_id),
      json::field("chain_event_hash", &T::chain_event_hash), json::field("tenant_id", &T::tenant_id),
      json::field("tree_size_at_emit", &T::tree_size_at_emit), json::field("sth", &T::sth));
};
template <>
struct quarn::json::WrittenOnly<quarn::audit::shapes::TrustGrantReceipt> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::audit::shapes::TrustGrantMerkleProof> {
  using T = quarn::audit::shapes::TrustGrantMerkleProof;
  static constexpr auto def = json::record<T>(
      "TrustGrantMerkleProof", json::field("entry_index", &T::entry_index), json::field("leaf_hash", &T::leaf_hash),
      json::field("root", &T::root), json::field("siblings", &T::siblings));
};
template <>
struct quarn::json::WrittenOnly<quarn::audit::shapes::TrustGrantMerkleProof> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::audit::shapes::TrustGrantInclusionProof> {
  using T = quarn::audit::shapes::TrustGrantInclusionProof;
  static constexpr auto def = json::record<T>(
      "TrustGrantInclusionProof", json::field("leaf_canonical_bytes", &T::leaf_canonical_bytes),
      json::field("merkle_proof", &T::merkle_proof), json::field("sth", &T::sth));
};
template <>
struct quarn::json::WrittenOnly<quarn::audit::shapes::TrustGrantInclusionProof> : std::true_type {};

// The audit-lineage walk (audit_chain_proof_to_json): an entry's prev_hash and the walk's
// head_signature (the head's JSON text) are left out when there is none.
template <>
struct quarn::json::Describe<quarn::audit::AuditChainProofEntry> {
  using T = quarn::audit::AuditChainProofEntry;
  static constexpr auto def = json::record<T>(
      "AuditChainProofEntry", json::field("sequence_number", &T::sequence_number),
      json::field("tenant_id", &T::tenant_id), json::field("action_type", &T::action_type),
      json::field("timestamp", &T::timestamp), json::field("row_hash", &T::row_hash),
      json::field("prev_hash", &T::prev_hash));
};
template <>
struct quarn::json::WrittenOnly<quarn::audit::AuditChainProofEntry> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::audit::AuditChainProof> {
  using T = quarn::audit::AuditChainProof;
  static constexpr auto def =
      json::record<T>("AuditChainProof", json::field("trace_id", &T::trace_id), json::field("entries", &T::entries),
                      json::field("head_signature", &T::head_signature));
};
template <>
struct quarn::json::WrittenOnly<quarn::audit::AuditChainProof> : std::true_type {};
