// Engine methods of the Merkle log and the trust-grant proofs.
#include "audit/proofs.hpp"
#include "audit/trust_grant_shapes.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/writer.hpp"
#include "quarn/verify/sth.hpp"

namespace quarn::ffi {

// Exposes the Merkle log's heads and proofs and the audit-lineage walk as Python-callable engine
// methods. Each table entry ties a name, docstring and parameter list to a lambda that checks its
// input where needed, calls the audit function on the engine's backend, and turns the result into
// JSON text or the failure into an error value. Two tables are kept so that the methods can be
// listed under separate headings. The constants after them hand over the table functions and the
// JSON shapes, which refer to methods by name, so a renamed method must be renamed in both places.
std::span<const MethodDef> merkle_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "current_sth",
          "current_sth($self, tenant_id)\n--\n\n"
          "Fetch the current signed tree head of the tenant's Merkle log and return it serialized as JSON, or None "
          "if no signed tree head has been published for tenant_id yet (the audit chain may be empty, or the Merkle "
          "hook may be disabled).",
          params(str_arg("tenant_id")),
          [](engine::Engine& e, std::string_view tenant_id) -> Result<std::optional<std::string>, errors::AuditError> {
            // The result has two layers: the outer one tells whether the read failed, the inner
            // one whether a head exists.
            auto head = audit::current_sth(e.backend(), tenant_id);
            if (!head) return fail(std::move(head.error()));
            // No head is a normal outcome, returned as an empty optional that Python sees as None,
            // not as an error. It must be tested before the double dereference below.
            if (!*head) return std::optional<std::string>{};
            return std::optional<std::string>(verify::serialize_signed_tree_head(**head));
          }),
      engine_method<kStorageCall>(
          "trust_grant_inclusion_proof",
          "trust_grant_inclusion_proof($self, grant_id)\n--\n\n"
          "Generate the full inclusion-proof bundle for a trust grant and return the JSON text of a "
          "TrustGrantInclusionProof (sth, merkle_proof and leaf_canonical_bytes). The proof is computed at the "
          "returned head's tree size, so its root equals the head's root_hash. Raises KeyError when the grant id has "
          "no projection row, when the tenant has no signed tree head (or none covering the grant's leaf), or when "
          "the Merkle leaf is gone; ValueError for a grant_id that is no UUID or a grant without a Merkle leaf.",
          params(str_arg("grant_id")),
          [](engine::Engine& e, std::string_view grant_id) -> Result<std::string, PyErrRecord> {
            // Parsing comes before the backend call, so a malformed id raises ValueError without a
            // lookup.
            auto id = audit::parse_uuid(grant_id);
            if (!id) return fail(PyErrRecord::make(PyExc::ValueError, "grant_id must be UUID: " + id.error()));
            auto proof = audit::trust_grant_inclusion_proof(e.backend(), *id);
            // The lambda returns PyErrRecord because it has two sources of failure: the ValueError
            // made above and the store's read error, which is mapped here to the Python exception
            // that fits its cause.
            if (!proof) return fail(trust_grant_read_error_to_pyerr(std::move(proof.error())));
            std::string out;
            // Only a starting capacity; the string grows as the writer appends.
            out.reserve(128);
            json::write_value(out, audit::inclusion_proof_to_value(*proof));
            return out;
          }),
      engine_method<kStorageCall>(
          "trust_grant_consistency_proof",
          "trust_grant_consistency_proof($self, tenant_id, old_size, new_size)\n--\n\n"
          "Generate an RFC 6962 consistency proof between two tree sizes of the tenant's Merkle log and return the "
          "JSON text of a ConsistencyProof; the verifier combines it with the two signed tree heads.",
          params(str_arg("tenant_id"), int_arg<std::uint64_t>("old_size"), int_arg<std::uint64_t>("new_size")),
          [](engine::Engine& e, std::string_view tenant_id, std::uint64_t old_size,
             std::uint64_t new_size) -> Result<std::string, errors::TrustGrantReadError> {
            // Both sizes go through as given, with no order or range check at this level; a
            // refusal comes back as the proof function's error.
            auto proof = audit::trust_grant_consistency_proof(e.backend(), tenant_id, old_size, new_size);
            // Unlike the inclusion proof, this passes on the typed read error, so the choice of
            // Python exception is made outside the lambda.
            if (!proof) return fail(std::move(proof.error()));
            return verify::consistency_proof_to_json(*proof);
          }),
  };
  return k;
}

// Stores the function and not its table, which is built on the first call. A const at namespace
// scope has internal linkage, so other source files can use the name kRegistered in this namespace
// too.
const EngineMethodTables kRegistered{"audit", "trust-grant log and proofs", merkle_methods};

// The methods of this file that the README lists under "Merkle store".
std::span<const MethodDef> merkle_methods_merkle_store() {
  // Static because the returned span only points at the array; a plain local would be gone once
  // the function returns.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "audit_chain_proof",
          "audit_chain_proof($self, trace_id)\n--\n\n"
          "Audit-lineage walk for a trace id: locate the audit-log row whose subject id equals the trace id, walk "
          "back to genesis on the matching tenant's chain and return the JSON form of AuditChainProof. "
          "head_signature carries the tenant's current signed tree head, serialized as JSON, when one has been "
          "stored, and is left out otherwise; entries is [] when no audit row references the trace. The call takes "
          "no caller identity: it is not scoped to a tenant and answers for whichever tenant's row it finds.",
          params(str_arg("trace_id")),
          [](engine::Engine& e, std::string_view trace_id) -> Result<std::string, PyErrRecord> {
            // The view carries its own length, so a NUL in the middle of the id is found here and
            // not taken for its end. The id is refused before the walk starts, and as a
            // ValueError, which sets bad input apart from a failed walk.
            if (trace_id.find('\0') != std::string_view::npos)
              return fail(PyErrRecord::make(PyExc::ValueError, "audit_chain_proof: trace_id must not contain U+0000"));
            auto proof = audit::walk_audit_chain(e.backend(), trace_id);
            // The walk reports failure as plain text with no kind, so each such failure becomes a
            // RuntimeError. A trace that no row references is not a failure: it gives a proof with
            // empty entries.
            if (!proof) return fail(PyErrRecord::make(PyExc::RuntimeError, "audit_chain_proof: " + proof.error()));
            return audit::audit_chain_proof_to_json(*proof);
          }),
  };
  return k;
}

const EngineMethodTables kRegisteredMerkleStore{"audit.merkle_store", "Merkle store", merkle_methods_merkle_store};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
void audit_shapes(MethodShapes& s) {
  // Covers the methods of both tables above, including audit_chain_proof, though that one is
  // registered under another group. The shape for current_sth describes only the JSON case, not
  // None.
  s.returns<verify::SignedTreeHead>("current_sth")
      .returns<audit::shapes::TrustGrantInclusionProof>("trust_grant_inclusion_proof")
      .returns<verify::ConsistencyProof>("trust_grant_consistency_proof")
      .returns<audit::AuditChainProof>("audit_chain_proof");
}
}  // namespace
const EngineShapeTables kShapes{"audit", audit_shapes};

}  // namespace quarn::ffi
