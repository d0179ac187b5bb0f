// Engine methods listing, verifying and canonicalizing audit entries, and the audit-chain prune.
#include "audit/chain.hpp"
#include "audit/entry.hpp"
#include "audit/shapes.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "maintenance/prune.hpp"

namespace quarn::ffi {
namespace {

// The audit methods raise NotFound / Conflict / Transient / Permanent with the display text.
PyErrRecord audit_kind_error(const errors::AuditError& e) { return pyerr_from_kind(e.token(), e.display()); }

// A parameter that must be passed but may be None.
template <class C>
Param<OptConv<C>> required_opt(const char* name) {
  // None reaches the method's lambda as an empty optional, so a missing cursor or end sequence can
  // be told apart from a given value.
  return {name, false, std::nullopt};
}

// Selects what canonicalize empties besides the signature: ForHash also drops entry_hash, while
// ForSigning keeps it.
enum class Emptied { ForHash, ForSigning };

// Decodes the entry, empties the fields that the result must not cover, and serializes what is
// left; the caller's JSON text is not altered. Bad input raises ValueError, a serialization
// failure RuntimeError. An entry is prepared in two passes: ForHash first, then ForSigning with
// the computed entry_hash filled in.
Result<OwnedBytes, PyErrRecord> canonicalize(std::string_view entry_json, Emptied which) {
  auto entry = audit::audit_entry_from_json(entry_json);
  if (!entry) return fail(PyErrRecord::make(PyExc::ValueError, "AuditEntry JSON decode: " + entry.error().message()));
  // A digest cannot cover itself, so the field is emptied before hashing. Whatever the caller put
  // there has no effect on the bytes.
  if (which == Emptied::ForHash) entry->entry_hash.bytes.clear();
  // Done in both modes, since the signature does not exist yet when either set of bytes is needed.
  // An entry that is already signed therefore gives the same bytes as it did before signing.
  entry->signature.clear();
  auto bytes = audit::audit_entry_canonical_bytes(*entry);
  if (!bytes) return fail(PyErrRecord::make(PyExc::RuntimeError, "canonicalize: " + bytes.error().display()));
  return OwnedBytes{std::move(*bytes)};
}

}  // namespace

std::span<const MethodDef> audit_chain_methods() {
  // Must be static, as the caller receives a span that points into this array.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "audit_list_entries",
          "audit_list_entries($self, filter_json, cursor_json, limit)\n--\n\n"
          "v0.8.1 \xE2\x80\x94 List audit entries scoped to one tenant. Returns\n"
          "JSON `AuditListPage`. AV-51: filter MUST name a tenant.",
          params(str_arg("filter_json"), required_opt<StrConv>("cursor_json"), int_arg("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // The filter is decoded before the cursor, so when both are malformed the caller hears
            // about the filter. Both are decoded before the store is read.
            auto filter = audit::audit_filter_from_json(filter_json);
            if (!filter)
              return fail(PyErrRecord::make(PyExc::ValueError, "AuditFilter decode: " + filter.error().message()));
            std::optional<audit::AuditCursor> cursor;
            // None skips decoding and leaves the cursor empty, which asks for the listing without
            // a resume point. Any text that is passed, even an empty string, has to decode as a
            // cursor.
            if (cursor_json) {
              auto c = audit::audit_cursor_from_json(*cursor_json);
              if (!c) return fail(PyErrRecord::make(PyExc::ValueError, "AuditCursor decode: " + c.error().message()));
              cursor = std::move(*c);
            }
            // The limit is signed and goes through unchecked, so its treatment is up to
            // list_entries.
            auto page = audit::list_entries(e.backend(), *filter, cursor, limit);
            if (!page) return fail(audit_kind_error(page.error()));
            // The page is already JSON text and is moved out, with no conversion step as in the
            // methods below.
            return std::move(*page);
          }),
      engine_method<kStorageCall>(
          "audit_verify_chain",
          "audit_verify_chain($self, tenant_id, from_sequence, to_sequence)\n--\n\n"
          "Walk one tenant's audit chain from from_sequence to to_sequence (None: the tenant's tail) and return "
          "JSON `ChainVerification`: every walked entry intact, or a typed break diagnostic on the first observed "
          "integrity violation (sequence gap, prev_hash link, genesis prev_hash, entry hash, signature, and, when "
          "the engine or the tenant keeps a Merkle log, an entry whose leaf is missing or is not the entry's).",
          params(str_arg("tenant_id"), int_arg("from_sequence"), required_opt<IntConv<std::int64_t>>("to_sequence")),
          [](engine::Engine& e, std::string_view tenant_id, std::int64_t from_sequence,
             std::optional<std::int64_t> to_sequence) -> Result<std::string, PyErrRecord> {
            // An empty to_sequence is passed on to mean the tenant's tail. The options derived
            // from the engine matter to the outcome: they carry what the walk needs to know about
            // the engine, and verify_all_chains is given the same ones.
            auto v = audit::verify_chain(e.backend(), tenant_id, from_sequence, to_sequence, audit::walk_options_for(e));
            // Only a walk that could not be carried out raises. A broken chain is a successful
            // call whose JSON describes the break, so callers must read the result and not rely on
            // an exception.
            if (!v) return fail(audit_kind_error(v.error()));
            return audit::chain_verification_to_json(*v);
          }),
      engine_method<kStorageCall>(
          "audit_verify_all_chains",
          "audit_verify_all_chains($self)\n--\n\n"
          "v2.0.5 \xE2\x80\x94 verify ALL tenants' audit chains in one call. The check is independent of any "
          "external registry: the store validates its own chain integrity. Returns a JSON summary with "
          "`tenants_checked`, `total_entries_walked`, `all_ok` and `breaks`.",
          params(), [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
            auto s = audit::verify_all_chains(e.backend(), audit::walk_options_for(e));
            // The error here is plain text without a kind, hence one fixed exception class,
            // whereas audit_verify_chain picks the class from the error's kind.
            if (!s) return fail(PyErrRecord::make(PyExc::RuntimeError, "audit self-verify: " + s.error()));
            return audit::all_chains_summary_to_json(*s);
          }),
      engine_method<kLocalCall>(
          "audit_canonicalize_for_hash",
          "audit_canonicalize_for_hash($self, entry_json)\n--\n\n"
          "The bytes whose SHA-256 digest is the entry's entry_hash: the entry's canonical bytes with entry_hash "
          "and signature emptied.",
          params(str_arg("entry_json")), [](engine::Engine&, std::string_view entry_json) {
            // The engine parameter is unnamed because the bytes depend on the JSON alone; no
            // stored state is consulted.
            return canonicalize(entry_json, Emptied::ForHash);
          }),
      engine_method<kLocalCall>(
          "audit_canonicalize_for_signing",
          "audit_canonicalize_for_signing($self, entry_json)\n--\n\n"
          "The bytes the entry's signature covers: the entry's canonical bytes with its entry_hash as given and "
          "signature emptied.",
          params(str_arg("entry_json")), [](engine::Engine&, std::string_view entry_json) {
            // The entry_hash is covered exactly as given and is not recomputed or compared here.
            // The caller must fill it in before this call, or the signature will cover the wrong
            // value.
            return canonicalize(entry_json, Emptied::ForSigning);
          }),
      engine_method<kStorageCall>(
          "maintenance_prune_audit_chain",
          "maintenance_prune_audit_chain($self, tenant, before)\n--\n\n"
          "Prune a tenant's audit chain before an RFC 3339 instant. Entries of a hash chain are never removed "
          "without a signed anchor, so the call removes nothing and returns the JSON `PruneReport` "
          "{\"entries_removed\":0,\"new_anchor_id\":null}.",
          params(str_arg("tenant"), str_arg("before")),
          [](engine::Engine& e, std::string_view tenant, std::string_view before) -> Result<std::string, PyErrRecord> {
            // The instant is parsed although nothing is removed, so a malformed value raises
            // ValueError and does not pass unnoticed.
            auto at = parse_rfc3339_exact(before);
            if (!at)
              return fail(PyErrRecord::make(
                  PyExc::ValueError,
                  "maintenance_prune_audit_chain: `before` must be RFC 3339: " + std::string(at.error())));
            return maintenance::prune_audit_chain(e.backend(), tenant, *at);
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"audit.chain", "audit chain", audit_chain_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
void audit_chain_shapes(MethodShapes& s) {
  // Method and argument names are plain strings that have to match the table above.
  // audit_list_entries takes two JSON arguments and so appears twice before its return shape. The
  // two canonicalize methods have no return shape because they give raw bytes, not a JSON
  // document.
  s.takes<audit::AuditFilter>("audit_list_entries", "filter_json")
      .takes<audit::AuditCursor>("audit_list_entries", "cursor_json")
      .returns<audit::shapes::AuditListPage>("audit_list_entries")
      .returns<audit::shapes::ChainVerification>("audit_verify_chain")
      .returns<audit::AllChainsSummary>("audit_verify_all_chains")
      .note<audit::SummaryBreak>(
          "One tenant whose walk broke or failed. `reason` is the name of the break's kind (such as "
          "PrevHashMismatch), a colon, a blank and the break's detail; a walk that failed gives \"verify_chain "
          "error: \" and the failure's text, at sequence 0.")
      .takes<audit::AuditEntry>("audit_canonicalize_for_hash", "entry_json")
      .takes<audit::AuditEntry>("audit_canonicalize_for_signing", "entry_json")
      .returns<maintenance::PruneReport>("maintenance_prune_audit_chain");
}
}  // namespace
// Uses the same "audit.chain" key as the method table's registration.
const EngineShapeTables kShapes{"audit.chain", audit_chain_shapes};

}  // namespace quarn::ffi
