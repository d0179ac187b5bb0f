// Engine methods granting and revoking trust grants through the audit chain, and the conversion of
// key-trust rows into such grants.
#include "audit/backfill.hpp"
#include "audit/emission.hpp"
#include "audit/trust_grant_shapes.hpp"
#include "engine/engine.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/time.hpp"
#include "util/quoted.hpp"

namespace quarn::ffi {
namespace {

// Shared by the grant, revoke and backfill methods below, so a missing signer raises the same
// ValueError text from each of them.
constexpr const char* kNoLocal =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";

// Bad arguments and a missing signer become Python ValueErrors through here, while failures
// reported by the audit calls go through the error mappers.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }

// Turns the caller's word into the enum before the store is asked for, so an unknown word such as
// "admin" fails without anything being written. Granting and revoking share it and refuse the same
// words with the same message.
Result<audit::TrustPurpose, PyErrRecord> read_purpose(std::string_view word) {
  auto p = audit::trust_purpose_from_word(word);
  if (!p) return fail(value_error("unknown TrustPurpose (expected technical|deferral|contribution|service)"));
  return *p;
}

// The required argument that may be None.
Param<OptConv<StrConv>> required_opt_str(const char* name) { return {name, false, std::nullopt}; }

}  // namespace

// The table is a function-local static, built on the first call and alive until the program ends,
// which keeps the returned span valid. In each entry the argument list must follow the order of
// the lambda's parameters after the engine, since the names appear only in that list.
std::span<const MethodDef> trust_emission_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "grant_trust",
          "grant_trust($self, tenant_id, grantee_key, purpose, scope, expires_at, rationale)\n--\n\n"
          "Emit a trust grant from this engine's local identity to grantee_key for one purpose (technical, "
          "deferral, contribution or service) within scope, until expires_at (an RFC 3339 text, or None for no "
          "expiry). The grant is appended as a signed entry to the tenant's audit chain, logged in the tenant's "
          "Merkle log under a new signed tree head, and projected into federation_trust_grants.\n\n"
          "Returns the JSON text of the TrustGrantReceipt with grant_id, chain_event_id, chain_event_hash, "
          "tenant_id, tree_size_at_emit and sth (the signed tree head covering the entry). The engine must be "
          "constructed with local_key_id and local_key_path.\n\n"
          "Raises ValueError for a missing local signing key, a malformed purpose or expires_at, or a self-grant; "
          "RuntimeError for backend or signer faults.",
          params(str_arg("tenant_id"), str_arg("grantee_key"), str_arg("purpose"), str_arg("scope"),
                 required_opt_str("expires_at"), str_arg("rationale")),
          [](engine::Engine& e, std::string_view tenant_id, std::string_view grantee_key, std::string_view purpose,
             std::string_view scope, std::optional<std::string_view> expires_at,
             std::string_view rationale) -> Result<std::string, PyErrRecord> {
            // Purpose and expiry are checked before the signer, so a call with a misspelt purpose
            // on an engine without a key reports the purpose. All three checks come before the
            // store is asked for.
            auto p = read_purpose(purpose);
            if (!p) return fail(std::move(p.error()));
            // Stays empty when the caller passes None, and is handed on that way as a grant
            // without expiry.
            std::optional<json::Timestamp> until;
            if (expires_at) {
              auto t = audit::emit::parse_grant_expiry(*expires_at);
              // The message quotes the caller's text and adds the parser's own reason, so both the
              // bad value and what was wrong with it reach Python.
              if (!t)
                return fail(value_error("expires_at must be ISO-8601 (got " + text::quoted(*expires_at) +
                                        "): " + std::string(t.error())));
              until = *t;
            }
            const auto signer = e.local_signer();
            // The signer is dereferenced further down, so this test has to come before the emit
            // call.
            if (!signer) return fail(value_error(kNoLocal));
            // Fields are set by name because several of them are texts that could be swapped
            // unnoticed in a positional call. The purpose and expiry are the parsed values, not
            // the caller's words.
            audit::emit::GrantRequest request;
            request.tenant_id = tenant_id;
            request.grantee_key = grantee_key;
            request.purpose = *p;
            request.scope = scope;
            request.expires_at = until;
            request.rationale = rationale;
            // The signer passed here is the granting identity; the method takes no granter
            // argument, so a caller cannot name another one.
            auto receipt = audit::emit::grant_trust(audit::audit_store_for(e), *signer, request);
            // Emission errors have their own mapper, which picks the Python exception type; the
            // lambda does not choose one itself.
            if (!receipt) return fail(emit_error_to_pyerr(std::move(receipt.error())));
            return audit::serialize_trust_grant_receipt(*receipt);
          }),
      engine_method<kStorageCall>(
          "revoke_trust_grant",
          "revoke_trust_grant($self, tenant_id, grantee_key, purpose, scope)\n--\n\n"
          "Revoke this engine's trust grant to grantee_key for purpose within scope by re-issuing it with an "
          "expiry of the present moment and the rationale \"revocation\"; the projected row is marked revoked. "
          "Every call appends a new signed entry, whether or not a grant existed. Returns the JSON text of the "
          "TrustGrantReceipt of the revocation entry.",
          params(str_arg("tenant_id"), str_arg("grantee_key"), str_arg("purpose"), str_arg("scope")),
          [](engine::Engine& e, std::string_view tenant_id, std::string_view grantee_key, std::string_view purpose,
             std::string_view scope) -> Result<std::string, PyErrRecord> {
            // The same checks as for a grant, minus the expiry: the caller supplies neither an
            // expiry nor a rationale, because the revocation fixes both.
            auto p = read_purpose(purpose);
            if (!p) return fail(std::move(p.error()));
            const auto signer = e.local_signer();
            if (!signer) return fail(value_error(kNoLocal));
            // The target is named by grantee, purpose and scope together with the signer, not by a
            // grant id. A revocation with scope "*" therefore addresses the wildcard grant, not
            // the grants for single scopes.
            auto receipt =
                audit::emit::revoke_trust_grant(audit::audit_store_for(e), *signer, tenant_id, grantee_key, *p, scope);
            if (!receipt) return fail(emit_error_to_pyerr(std::move(receipt.error())));
            return audit::serialize_trust_grant_receipt(*receipt);
          }),
  };
  return k;
}

// Receives the function rather than a finished table. A const object at namespace scope has
// internal linkage, so another source file in this namespace can use the name kRegistered as well.
const EngineMethodTables kRegistered{"audit.emission", "trust grants", trust_emission_methods};

// The methods of this file that the README lists under "trust-grant log and proofs".
std::span<const MethodDef> trust_emission_methods_backfill() {
  // A table of its own, because a registration carries one heading for all its methods and this
  // method belongs under a different one from granting and revoking.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "backfill_v020_trust_rows",
          "backfill_v020_trust_rows($self, tenant_id)\n--\n\n"
          "One-shot conversion, for tenant_id, of the key-trust rows into trust-grant entries. Walks "
          "federation_keys for the rows whose trusted_by equals this engine's local signer public key, expands "
          "each row into one grant (direct, scope \"*\") or N grants (registry, one per domain), all of purpose "
          "deferral, and records them through the trust-grant writer, which appends the Merkle leaf and writes the "
          "projection row inline.\n\n"
          "Returns the JSON text of BackfillReport with rows_scanned, events_emitted and already_present. "
          "Idempotent: a rerun checks the projection for each (grantee, granter, purpose, scope) quad and skips "
          "the pairs this identity has already granted, revoked or expired grants included. Needs local_key_id "
          "and local_key_path on the Engine, since the grants are signed by that identity; raises ValueError "
          "when no signer is configured.",
          params(str_arg("tenant_id")),
          [](engine::Engine& e, std::string_view tenant_id) -> Result<std::string, PyErrRecord> {
            // The signer is needed for more than signing: its public key also selects the rows to
            // convert, so without one there would be nothing to match.
            const auto signer = e.local_signer();
            if (!signer) return fail(value_error(kNoLocal));
            auto report = audit::backfill_v020_trust_rows(audit::audit_store_for(e), *signer, tenant_id);
            // Uses the backfill's own error mapper instead of the one for grant and revoke,
            // because the call reports a different error type.
            if (!report) return fail(backfill_error_to_pyerr(std::move(report.error())));
            return audit::backfill_report_to_json(*report);
          }),
  };
  return k;
}

// Its heading is the one named in the comment above the table. The group name extends
// "audit.emission", but the two groups are registered separately.
const EngineMethodTables kRegisteredBackfill{"audit.emission.backfill", "trust-grant log and proofs",
                                             trust_emission_methods_backfill};

}  // namespace quarn::ffi

// The backfill's report as backfill_report_to_json writes it: its members in name order.
template <>
struct quarn::json::Describe<quarn::audit::BackfillReport> {
  using T = quarn::audit::BackfillReport;
  // The strings are the JSON keys that callers read, while the member pointers tie each key to a
  // field. Renaming a field breaks the build here; changing a string silently changes the output.
  static constexpr auto def = json::record<T>(
      "BackfillReport", json::field("already_present", &T::already_present),
      json::field("events_emitted", &T::events_emitted), json::field("rows_scanned", &T::rows_scanned));
};
// A template specialization must be declared in a namespace that encloses the template. That is
// why quarn::ffi is closed before these two specializations and opened again after them.
template <>
struct quarn::json::WrittenOnly<quarn::audit::BackfillReport> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Shapes are tied to methods by name, so these strings must match the names in the method tables
// exactly. The backfill method is covered here too, although it is registered under another group.
void audit_emission_shapes(MethodShapes& s) {
  s.returns<audit::shapes::TrustGrantReceipt>("grant_trust")
      .returns<audit::shapes::TrustGrantReceipt>("revoke_trust_grant")
      .returns<audit::BackfillReport>("backfill_v020_trust_rows");
}
}  // namespace
const EngineShapeTables kShapes{"audit.emission", audit_emission_shapes};

}  // namespace quarn::ffi
