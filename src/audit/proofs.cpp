// The trust-grant proofs, their JSON value form, and the audit chain walk (the store's lineage and
// the tenant's current head) with its JSON.
#include "audit/proofs.hpp"

#include "audit/store.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "util/fmt.hpp"

namespace quarn::audit {

// ---- inclusion proof ------------------------------------------------------------------------------

Result<TrustGrantInclusionProof, TrustGrantReadError> trust_grant_inclusion_proof(
    const engine::BackendDispatch& backend, const Uuid16& grant_id) {
  using E = TrustGrantReadError;
  // The grant row supplies the tenant and chain event that the later lookups are keyed by. The
  // steps run in sequence and the first failure returns, so the error tells how far the proof got.
  auto grant = get_trust_grant(backend, grant_id);
  if (!grant) return fail(E::audit(std::move(grant.error())));
  if (!*grant) return fail(E::not_found("grant " + uuid_text(grant_id)));
  // The tenant is moved out of the row, so the grant's own tenant_id must not be used after this
  // line.
  const std::string tenant = std::move((*grant)->tenant_id);
  const std::int64_t chain_event_id = (*grant)->chain_event_id;

  // The head is fetched before the leaf index because its tree size decides which leaves can be
  // proven.
  auto head = current_sth(backend, tenant);
  if (!head) return fail(E::audit(std::move(head.error())));
  if (!*head) return fail(E::not_found("STH for tenant " + tenant));

  auto index = leaf_index_for_chain_event(backend, tenant, chain_event_id);
  if (!index) return fail(E::audit(std::move(index.error())));
  // A missing leaf row is wrapped as an audit error here, while the missing grant, head and
  // canonical bytes use the read error's own not_found. Callers that tell these apart depend on
  // the difference.
  if (!*index)
    return fail(E::audit(AuditError::not_found(
        fmt::fill("no merkle_leaves row for tenant={} chain_event_id={}", tenant, chain_event_id))));
  // Checked before the cast: -1 would turn into the largest 64-bit value and be reported below as
  // a missing head instead of a bad stored index.
  if (**index < 0) return fail(E::audit(AuditError::backend("leaf_index negative")));
  const auto leaf_index = static_cast<std::uint64_t>(**index);

  // The path is taken at the head's size, so its root is the head's root even when appends have
  // landed since; a leaf the head does not cover has no head to be proven against.
  const std::uint64_t size = (*head)->tree_size;
  // Indexes count from 0, so a head of size 8 covers leaves 0 to 7 and a leaf at index 8 is
  // refused.
  if (leaf_index >= size) return fail(E::not_found("STH for tenant " + tenant));
  // The size is passed explicitly so that the path does not depend on how many leaves the store
  // holds by now.
  auto proof = engine::with_store<merkle::Store>(
      backend, [&](auto& s) { return s.inclusion_proof_at(tenant, leaf_index, size); });
  if (!proof) return fail(E::audit(AuditError::merkle("inclusion_proof: " + proof.error().display())));

  auto bytes = leaf_canonical_bytes_for_chain_event(backend, tenant, chain_event_id);
  if (!bytes) return fail(E::audit(std::move(bytes.error())));
  if (!*bytes)
    return fail(E::not_found(fmt::fill("merkle leaf for tenant={} chain_event_id={}", tenant, chain_event_id)));
  // The double dereference goes through the Result and then the optional; the checks above have
  // established that both hold a value.
  return TrustGrantInclusionProof{std::move(**head), std::move(*proof), std::move(**bytes)};
}

namespace {

// Widening to a signed 64-bit integer makes the elements JSON numbers, so the bytes 0x0a and 0xff
// become [10,255]. Empty input gives an empty array.
json::Value byte_array(std::span<const std::uint8_t> bytes) {
  json::Array a;
  a.reserve(bytes.size());
  for (std::uint8_t b : bytes) a.emplace_back(static_cast<std::int64_t>(b));
  return json::Value(std::move(a));
}

// The classical and the pqc signature share this shape, so a member added here appears in both
// halves.
json::Value signature_half(std::string_view algorithm, std::span<const std::uint8_t> signature,
                           std::span<const std::uint8_t> public_key) {
  json::Object o;
  o.insert_or_assign("algorithm", json::Value(algorithm));
  o.insert_or_assign("signature", byte_array(signature));
  o.insert_or_assign("public_key", byte_array(public_key));
  return json::Value(std::move(o));
}

}  // namespace

// Used for the tree head and for each witness, so both carry the same signature layout.
// insert_or_assign replaces a "signature" member the object already has.
void hybrid_signature_field_to_value(json::Object& object, const verify::HybridSignature& sig) {
  json::Object o;
  o.insert_or_assign("crypto_kind", byte_array(sig.crypto_kind));
  o.insert_or_assign("classical", signature_half(verify::classical_algorithm_name(sig.classical.algorithm),
                                                 sig.classical.signature, sig.classical.public_key));
  o.insert_or_assign(
      "pqc", signature_half(verify::pqc_algorithm_name(sig.pqc.algorithm), sig.pqc.signature, sig.pqc.public_key));
  o.insert_or_assign("mode", json::Value(verify::signature_mode_name(sig.mode)));
  object.insert_or_assign("signature", json::Value(std::move(o)));
}

json::Value inclusion_proof_to_value(const TrustGrantInclusionProof& p) {
  const auto& h = p.sth;
  json::Object sth;
  sth.insert_or_assign("log_id", json::Value(h.log_id));
  sth.insert_or_assign("tree_size", json::Value(h.tree_size));
  sth.insert_or_assign("root_hash", byte_array(h.root_hash));
  sth.insert_or_assign("timestamp", json::Value(json::format_rfc3339(h.timestamp)));
  hybrid_signature_field_to_value(sth, h.signature);
  json::Array witnesses;
  // Witnesses keep the order of the head. Each has its own signature and a consistency proof from
  // its prior size and root; with no witnesses the member is still written, as an empty array.
  for (const auto& w : h.witness_signatures) {
    json::Object wo;
    wo.insert_or_assign("witness_id", json::Value(w.witness_id));
    hybrid_signature_field_to_value(wo, w.signature);
    json::Object cp;
    cp.insert_or_assign("prior_tree_size", json::Value(w.consistency_proof.prior_tree_size));
    cp.insert_or_assign("prior_root_hash", byte_array(w.consistency_proof.prior_root_hash));
    json::Array path;
    for (const auto& x : w.consistency_proof.consistency_path) path.push_back(byte_array(x));
    cp.insert_or_assign("consistency_path", json::Value(std::move(path)));
    wo.insert_or_assign("consistency_proof", json::Value(std::move(cp)));
    witnesses.emplace_back(std::move(wo));
  }
  sth.insert_or_assign("witness_signatures", json::Value(std::move(witnesses)));

  const auto& m = p.merkle_proof;
  json::Object proof;
  proof.insert_or_assign("entry_index", json::Value(m.entry_index));
  proof.insert_or_assign("leaf_hash", byte_array(m.leaf_hash));
  json::Array siblings;
  // The siblings' order is kept, as a verifier hashes along it from the leaf to the root. The flag
  // gives the side: a right-hand sibling becomes [true,[...]], a left-hand one [false,[...]].
  for (const auto& s : m.siblings) {
    json::Array step;
    step.emplace_back(s.sibling_on_right);
    step.push_back(byte_array(s.hash));
    siblings.emplace_back(std::move(step));
  }
  proof.insert_or_assign("siblings", json::Value(std::move(siblings)));
  proof.insert_or_assign("root", byte_array(m.root));

  json::Object out;
  out.insert_or_assign("sth", json::Value(std::move(sth)));
  out.insert_or_assign("merkle_proof", json::Value(std::move(proof)));
  out.insert_or_assign("leaf_canonical_bytes", json::Value(crypto::base64_encode(p.leaf_canonical_bytes)));
  return json::Value(std::move(out));
}

// ---- consistency proof ------------------------------------------------------------------------------

Result<merkle::ConsistencyProof, TrustGrantReadError> trust_grant_consistency_proof(
    const engine::BackendDispatch& backend, std::string_view tenant_id, std::uint64_t old_size,
    std::uint64_t new_size) {
  // The tenant is checked here because this path goes straight to the Merkle store; the inclusion
  // proof gets the same check through current_sth.
  if (auto ok = check_tenant_id(tenant_id); !ok) return fail(TrustGrantReadError::audit(std::move(ok.error())));
  auto proof = engine::with_store<merkle::Store>(
      backend, [&](auto& s) { return s.consistency_proof(tenant_id, old_size, new_size); });
  if (!proof)
    return fail(TrustGrantReadError::audit(AuditError::merkle("consistency_proof: " + proof.error().display())));
  return std::move(*proof);
}

// ---- audit chain walk -------------------------------------------------------------------------------

Result<AuditChainProof, std::string> walk_audit_chain(const engine::BackendDispatch& backend,
                                                      std::string_view trace_id) {
  // Filled by the lineage walk through the reference, so it is meaningful only once entries have
  // come back.
  std::string tenant;
  auto walked = engine::with_store<Store>(backend, [&](auto& s) { return s.walk_lineage(trace_id, tenant); });
  if (!walked) return walked;
  // An unknown trace has no located tenant, and the head lookup would refuse an empty tenant id,
  // so the proof returns here without a head.
  if (walked->entries.empty()) return walked;
  // A head that cannot be read leaves the member out; the walk itself stands.
  auto head = current_sth(backend, tenant);
  if (head && *head) walked->head_signature = verify::serialize_signed_tree_head(**head);
  return walked;
}

std::string audit_chain_proof_to_json(const AuditChainProof& p) {
  std::string out;
  // A rough size guess to save reallocations; longer text still fits because the string grows as
  // needed.
  out.reserve(64 + p.entries.size() * 256);
  out.append("{\"trace_id\":");
  json::write_string(out, p.trace_id);
  out.append(",\"entries\":[");
  for (std::size_t i = 0; i < p.entries.size(); ++i) {
    const auto& e = p.entries[i];
    if (i) out.push_back(',');
    out.append("{\"sequence_number\":");
    out.append(std::to_string(e.sequence_number));
    out.append(",\"tenant_id\":");
    json::write_string(out, e.tenant_id);
    out.append(",\"action_type\":");
    json::write_string(out, e.action_type);
    // The quotes are written by hand around the timestamp, whereas write_string supplies them for
    // the other text members.
    out.append(",\"timestamp\":\"");
    json::append_rfc3339(out, e.timestamp);
    out.append("\",\"row_hash\":");
    json::write_string(out, e.row_hash);
    // The member is left out when unset, not written as null, so the entry at sequence 1 goes from
    // row_hash straight to its closing brace.
    if (e.prev_hash) {
      out.append(",\"prev_hash\":");
      json::write_string(out, *e.prev_hash);
    }
    out.push_back('}');
  }
  out.push_back(']');
  if (p.head_signature) {
    out.append(",\"head_signature\":");
    // The head is itself JSON text but goes in as a string with its quotes escaped, so a reader
    // has to parse this member a second time.
    json::write_string(out, *p.head_signature);
  }
  out.push_back('}');
  return out;
}

}  // namespace quarn::audit
