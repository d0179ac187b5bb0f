// Engine methods of attestation emission and delegation: the emissions in the engine's own name,
// the grant, owner-binding and withdrawal ceremonies, and the read views over the grants.
#include <memory>

#include "federation/directory/backends.hpp"
#include "federation/directory/delegation/delegation.hpp"
#include "federation/directory/delegation/emit_signer.hpp"
#include "federation/directory/delegation/shapes.hpp"
#include "federation/directory/emission/emission.hpp"
#include "federation/records/attestation.hpp"
#include "federation/rules/owner_binding.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "quarn/verify/fedcode.hpp"
#include "signing/engine_signing.hpp"
#include "signing/local_signer.hpp"

namespace quarn::ffi {

namespace fed = ::quarn::federation;
using errors::FederationError;

namespace {

// The message of emit_with_local alone, so it can name its method.
constexpr std::string_view kEmitNeedsSigner =
    "emit_attestation requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
    "local_pqc_key_path)";
// Shared by the ceremonies that go through require_emit_signer, so it names no single method.
constexpr std::string_view kCeremonyNeedsSigner =
    "this emit ceremony requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
    "local_pqc_key_path)";

// The local identity as emitter: the federation code of its key id and Ed25519 public key. The
// emission holds its own reference, so the identity outlives the call even if the engine closes.
fed::Emitter local_emitter(std::shared_ptr<const signing::LocalSigner> local) {
  fed::Emitter emitter;
  // This must come before the closure below: the closure moves `local` away, and the pointer is
  // empty afterwards.
  emitter.key_id = verify::derive_fedcode(local->key_id(), local->public_key());
  emitter.sign = [local = std::move(local)](crypto::ByteView bytes)
      -> Result<keyring::HybridSignature, std::string> {
    auto sig = local->sign_hybrid(bytes);
    // The emitter's signing function reports failure as plain text, so the signer's error is
    // turned into its display string here.
    if (!sig) return fail(sig.error().display());
    return std::move(*sig);
  };
  return emitter;
}

// The common last step of the emissions: the new attestation id passes through unchanged, and a
// directory error becomes the Python error record that federation_error_to_pyerr chooses for it.
Result<std::string, PyErrRecord> emitted(fed::DirResult<std::string> id) {
  if (!id) return fail(federation_error_to_pyerr(std::move(id.error())));
  return std::move(*id);
}

// Text that does not decode is a ValueError made here, with the decoder's own message after the
// prefix; it does not pass through the federation error mapping.
Result<fed::EmitAttestationInput, PyErrRecord> read_input(std::string_view text) {
  auto in = fed::emit_input_from_json(text);
  if (!in) return fail(PyErrRecord::make(PyExc::ValueError, "EmitAttestationInput JSON decode: " + in.error()));
  return std::move(*in);
}

// The checks run from cheapest to dearest: the text is decoded, then the signer is looked for, and
// only then is the directory obtained. Malformed input is therefore reported as a decode error
// even when the engine has no local signer.
Result<std::string, PyErrRecord> emit_with_local(engine::Engine& e, std::string_view text) {
  auto in = read_input(text);
  if (!in) return fail(std::move(in.error()));
  if (!e.local_signer()) return fail(PyErrRecord::make(PyExc::ValueError, std::string(kEmitNeedsSigner)));
  auto dir = fed::engine_directory(e);
  return emitted(fed::emit_federation_attestation(*dir, *in, local_emitter(e.local_signer())));
}

// The engine's composed identity: the key id from the composed classical signer, the signature
// from the engine's hybrid signing (its local identity).
Result<std::string, PyErrRecord> emit_self(engine::Engine& e, std::string_view text) {
  // Decoded first, as in emit_with_local, so bad input is reported before any key id is derived.
  auto in = read_input(text);
  if (!in) return fail(std::move(in.error()));
  auto key_id = signing::local_derived_key_id(*e.signer());
  if (!key_id) {
    // A key id that cannot be derived is reported as a backend error, with the step named in the
    // text, and ends the call before an emitter or directory exists.
    return fail(federation_error_to_pyerr(
        FederationError::backend("emit_attestation_self derive key_id: " + key_id.error().display())));
  }
  fed::Emitter emitter;
  emitter.key_id = std::move(*key_id);
  // local_emitter leaves these two fields at their defaults. Here the context names this method
  // and the note is emptied.
  emitter.sign_context = "emit_attestation_self";
  emitter.sign_note = {};
  // The closure holds its own shared reference to the local signer, taken when the emitter is
  // built. engine_sign_hybrid works on that reference when the emission asks for a signature, and
  // its error comes back as plain text.
  emitter.sign = [local = e.local_signer()](crypto::ByteView bytes) -> Result<keyring::HybridSignature, std::string> {
    auto sig = signing::engine_sign_hybrid(local, bytes);
    if (!sig) return fail(sig.error().display());
    return std::move(*sig);
  };
  auto dir = fed::engine_directory(e);
  return emitted(fed::emit_federation_attestation(*dir, *in, emitter));
}


// The shared body of grant_delegation and owner_bind, which differ only in how they set
// `sub_delegation`. The signer is required before the directory is obtained, so an engine that
// cannot sign does no directory work.
Result<std::string, PyErrRecord> grant(engine::Engine& e, std::string_view delegate, const std::vector<std::string>& scopes,
                                       bool sub_delegation) {
  auto emitter = require_emit_signer(e);
  if (!emitter) return fail(std::move(emitter.error()));
  auto dir = fed::engine_directory(e);
  return emitted(fed::emit_delegates_to(*dir, *emitter, scopes, delegate, sub_delegation));
}

// `op` is called with the directory and the key id and gives a list of key ids or an error. The
// list is written in the order `op` returned it, which callers rely on: the chain query puts its
// anchor first, so sorting here would break it. Errors stay FederationError, whereas the emission
// helpers convert theirs to PyErrRecord themselves.
template <class Op>
Result<std::string, FederationError> key_list_json(engine::Engine& e, std::string_view key_id, Op op) {
  auto dir = fed::engine_directory(e);
  auto keys = op(*dir, key_id);
  if (!keys) return fail(std::move(keys.error()));
  return fed::key_id_array_json(*keys);
}

}  // namespace

// Defined outside the unnamed namespace because emit_signer.hpp declares it for other callers. The
// ceremonies call it first and stop on its error, before they touch the directory.
Result<fed::Emitter, PyErrRecord> require_emit_signer(engine::Engine& e) {
  const auto& local = e.local_signer();
  // Both halves of the hybrid signature are needed: a local identity without its ML-DSA-65 key
  // would sign rows the federation tier refuses, or store them classical-only.
  if (!local || !local->pqc_signer()) {
    return fail(PyErrRecord::make(PyExc::ValueError, std::string(kCeremonyNeedsSigner)));
  }
  // `local` is a reference to the engine's pointer; passing it by value makes the copy that the
  // emitter's closure then owns.
  return local_emitter(local);
}

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned span stays valid. In each entry the lambda's parameters after the engine follow
// the order of `params`; change the two together. A lambda may return a PyErrRecord or a
// FederationError as its error, and both forms occur below.
std::span<const MethodDef> delegation_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "emit_attestation",
          "emit_attestation($self, input_json)\n--\n\nSign an EmitAttestationInput with the local hybrid identity "
          "(Ed25519 + ML-DSA-65 over the RFC 8785 bytes of its envelope) and store it as a federation-tier "
          "attestation attested by the identity's derived key id. Returns the attestation_id.",
          params(str_arg("input_json")),
          [](engine::Engine& e, std::string_view text) { return emit_with_local(e, text); }),
      engine_method<kStorageCall>(
          "emit_attestation_self",
          "emit_attestation_self($self, input_json)\n--\n\nAs emit_attestation, attested by the derived key id of the "
          "engine's composed signer and signed through the engine's hybrid signing. Returns the attestation_id.",
          params(str_arg("input_json")),
          [](engine::Engine& e, std::string_view text) { return emit_self(e, text); }),
      engine_method<kStorageCall>(
          "grant_delegation",
          "grant_delegation($self, delegate_key_id, scopes, sub_delegation)\n--\n\nEmit a delegates_to attestation "
          "from this engine's key to `delegate_key_id` carrying `scopes`; `sub_delegation` lets the delegate pass "
          "the scopes on. Returns the attestation_id.",
          params(key_id_arg("delegate_key_id"), str_list_arg("scopes"), bool_arg("sub_delegation")),
          [](engine::Engine& e, std::string_view delegate, const std::vector<std::string>& scopes, bool sub) {
            // The caller decides whether the delegate may pass the scopes on.
            return grant(e, delegate, scopes, sub);
          }),
      engine_method<kStorageCall>(
          "owner_bind",
          "owner_bind($self, node_or_agent_key_id, infra_scopes)\n--\n\nBind a node or agent key to this engine's "
          "identity: a delegates_to with `infra_scopes` and no sub-delegation. Returns the attestation_id.",
          params(key_id_arg("node_or_agent_key_id"), str_list_arg("infra_scopes")),
          [](engine::Engine& e, std::string_view delegate, const std::vector<std::string>& scopes) {
            // The flag is fixed at false, so a caller of owner_bind has no way to ask for
            // sub-delegation. Any change to grant affects both methods.
            return grant(e, delegate, scopes, false);
          }),
      engine_method<kStorageCall>(
          "revoke_delegation",
          "revoke_delegation($self, target_attestation_id, delegate_key_id)\n--\n\nWithdraw this engine's "
          "delegates_to `target_attestation_id` to `delegate_key_id` with a signed withdraws attestation. Returns the "
          "attestation_id of the withdrawal.",
          params(str_arg("target_attestation_id"), key_id_arg("delegate_key_id")),
          [](engine::Engine& e, std::string_view target, std::string_view delegate) -> Result<std::string, PyErrRecord> {
            // The signer comes first, as in grant: without one the method ends here with a
            // ValueError and no directory is obtained.
            auto emitter = require_emit_signer(e);
            if (!emitter) return fail(std::move(emitter.error()));
            auto dir = fed::engine_directory(e);
            return emitted(fed::emit_withdraws(*dir, *emitter, target, delegate));
          }),
      engine_method<kStorageCall>(
          "delegates_to_graph",
          "delegates_to_graph($self, from_key, max_depth)\n--\n\nThe breadth-first graph of the federation-tier "
          "delegates_to grants from `from_key`, at most min(max_depth, 16) deep, with each grant's retraction by its "
          "issuer attached. Returns DelegationGraph JSON.",
          params(str_arg("from_key"), int_arg<std::uint64_t>("max_depth")),
          [](engine::Engine& e, std::string_view from, std::uint64_t depth) -> Result<std::string, FederationError> {
            // The pointer from engine_directory is a temporary that lives until the end of this
            // statement, which covers the whole walk. The graph owns its strings, so it can be
            // written out afterwards. An empty `from` is refused inside build_delegation_graph,
            // and the depth is capped there too.
            auto graph = fed::build_delegation_graph(*fed::engine_directory(e), from, depth);
            if (!graph) return fail(std::move(graph.error()));
            return fed::delegation_graph_json(*graph);
          }),
      engine_method<kStorageCall>(
          "reachable_under_scope",
          "reachable_under_scope($self, issuer_key_id, target_key_id, scope, max_depth)\n--\n\nWhether the issuer "
          "reaches the target through live delegates_to grants all carrying `scope`, each narrowing the one before, "
          "through delegates allowed to sub-delegate, at most min(max_depth, 16) grants long.",
          params(key_id_arg("issuer_key_id"), key_id_arg("target_key_id"), str_arg("scope"),
                 int_arg<std::uint64_t>("max_depth")),
          [](engine::Engine& e, std::string_view issuer, std::string_view target, std::string_view scope,
             std::uint64_t depth) -> Result<bool, FederationError> {
            // The result is handed back as a plain bool, not as JSON text, so this method has no
            // entry among the shapes below.
            return fed::reachable_under_scope(*fed::engine_directory(e), issuer, target, scope, depth);
          }),
      engine_method<kStorageCall>(
          "is_owner_bound_json",
          "is_owner_bound_json($self, key_id)\n--\n\nIs `key_id` owner-bound (resolves to a `user`-role human "
          "identity directly, via a live occurrence binding or via a live delegates_to from a user-role granter)? "
          "Returns JSON true or false; fail-closed.",
          params(key_id_arg("key_id")),
          [](engine::Engine& e, std::string_view key_id) -> Result<std::string, FederationError> {
            auto dir = fed::engine_directory(e);
            auto bound = fed::rules::is_owner_bound(*dir, key_id);
            // A failed lookup is returned as an error and is not turned into "false", so a caller
            // can tell "not bound" from "could not be determined".
            if (!bound) return fail(std::move(bound.error()));
            // The method promises JSON text, so the answer is the word itself and not a bool.
            return std::string(*bound ? "true" : "false");
          }),
      engine_method<kStorageCall>(
          "owner_bindings_of_json",
          "owner_bindings_of_json($self, key_id)\n--\n\nThe `user`-role key(s) that owner-bind `key_id`: a JSON array "
          "of key ids, sorted, empty when not owner-bound.",
          params(key_id_arg("key_id")),
          [](engine::Engine& e, std::string_view key_id) {
            // The lambda gives owner_bindings_of the form key_list_json expects; the JSON keeps
            // the order that the rule returns.
            return key_list_json(e, key_id, [](fed::FederationDirectory& d, std::string_view k) {
              return fed::rules::owner_bindings_of(d, k);
            });
          }),
      engine_method<kStorageCall>(
          "owner_binding_chain_json",
          "owner_binding_chain_json($self, key_id)\n--\n\nThe owner-binding path of `key_id`, anchor first, for "
          "audit: a JSON array of key ids, empty when not owner-bound.",
          params(key_id_arg("key_id")),
          [](engine::Engine& e, std::string_view key_id) {
            // The same path as owner_bindings_of_json with another rule. Here the order carries
            // meaning, since position in the array is position in the chain.
            return key_list_json(e, key_id, [](fed::FederationDirectory& d, std::string_view k) {
              return fed::rules::owner_binding_chain(d, k);
            });
          }),
      engine_method<kStorageCall>(
          "delegations_to_json",
          "delegations_to_json($self, key_id)\n--\n\nThe federation-tier delegates_to attestations naming `key_id` as "
          "delegate, newest first, retracted and expired ones included. Returns a JSON array of attestations.",
          params(key_id_arg("key_id")),
          [](engine::Engine& e, std::string_view key_id) -> Result<std::string, FederationError> {
            // As in delegates_to_graph, the directory pointer is a temporary that ends with this
            // statement; the rows are held in `rows` and serialized from there.
            auto rows = fed::engine_directory(e)->delegations_to(key_id);
            if (!rows) return fail(std::move(rows.error()));
            return fed::serialize_attestation_list(*rows);
          }),
  };
  return k;
}

// The function is passed, not its result, so the method table need not be built while this object
// is constructed.
const EngineMethodTables kRegistered{"federation.directory.delegation",
                                     "revocations, emitted attestations and delegation", delegation_methods};

// The JSON its methods take, for the method reference (ffi/json_shapes.hpp), and the key the
// emissions in the engine's own name sign as.
namespace {
void federation_directory_delegation_shapes(MethodShapes& s) {
  // emit_attestation_self is left out because the note describes an id derived from the local
  // identity, while that method takes its id from the composed signer.
  for (std::string_view method : {"emit_attestation", "grant_delegation", "owner_bind"}) {
    s.notes(method, kEngineKeyNote);
  }
  // Methods and arguments are named by strings here, so the compiler does not notice a rename;
  // keep them in step with delegation_methods. The listed return types describe the JSON inside
  // the returned text, which is why is_owner_bound_json appears with bool although its lambda
  // returns a string.
  s.takes<fed::EmitAttestationInput>("emit_attestation", "input_json")
      .takes<fed::EmitAttestationInput>("emit_attestation_self", "input_json")
      .returns<fed::DelegationGraph>("delegates_to_graph")
      .returns<bool>("is_owner_bound_json")
      .returns<std::vector<std::string>>("owner_bindings_of_json")
      .returns<std::vector<std::string>>("owner_binding_chain_json")
      .returns<std::vector<fed::Attestation>>("delegations_to_json");
}
}  // namespace
// Carries the same group name as kRegistered; change the two together.
const EngineShapeTables kShapes{"federation.directory.delegation", federation_directory_delegation_shapes};

}  // namespace quarn::ffi
