// Engine method appending one audit entry.
#include <string>
#include <string_view>

#include "audit/append.hpp"
#include "audit/entry.hpp"
#include "engine/engine.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

// Offers one engine method that decodes an audit entry from JSON and appends it to its tenant's
// chain, and supplies the reference text for that entry's format. The lambda only decodes,
// delegates and maps errors; the integrity and signature checks belong to record_entry. The list
// of allowed action types in the reference is generated from the same function the append
// consults, so the two cannot drift apart.
std::span<const MethodDef> audit_append_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "audit_record_entry",
          "audit_record_entry($self, entry_json)\n--\n\n"
          "Verify and insert one audit entry given as AuditEntry JSON, enforcing hash-chain integrity, sequence "
          "monotonicity and the Ed25519 signature. Prepare the entry with audit_canonicalize_for_hash (fill "
          "entry_hash with the SHA-256 of those bytes) and audit_canonicalize_for_signing (fill signature), then "
          "pass the whole entry here. When the engine has a local signing identity the entry also becomes the next "
          "leaf of its tenant's Merkle log under a freshly signed tree head; an entry whose subject_kind is "
          "\"trust_grant\" is projected into the trust-grant table. Returns None.",
          params(str_arg("entry_json")),
          [](engine::Engine& e, std::string_view entry_json) -> Result<std::monostate, PyErrRecord> {
            // A decoding failure ends the call here with ValueError, before the store is touched.
            auto entry = audit::audit_entry_from_json(entry_json);
            if (!entry)
              return fail(PyErrRecord::make(PyExc::ValueError, "AuditEntry decode: " + entry.error().message()));
            // The decoded entry is moved into the append and must not be used afterwards. The
            // target comes from audit_store_for(e), not from the bare backend.
            auto done = audit::record_entry(audit::audit_store_for(e), std::move(*entry));
            // The error's kind selects the Python exception class, so callers can tell a conflict
            // from a transient failure without reading the text.
            if (!done) return fail(pyerr_from_kind(done.error().kind(), done.error().display()));
            return std::monostate{};
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"audit.append", "audit chain", audit_append_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp), with the
// vocabulary of an entry's action_type written from the list the append checks.
namespace {
std::string action_type_note() {
  std::string listed;
  // The separator is empty only while nothing has been listed, so two types a and b come out as
  // "a", "b" with no leading comma.
  for (std::string_view type : audit::action_types()) listed += fmt::concat(listed.empty() ? "" : ", ", '"', type, '"');
  // The count is taken from the list as well, so adding a type changes both the number and the
  // names.
  return fmt::concat("`action_type` is one of these ", audit::action_types().size(), ": ", listed,
                     ". `audit_record_entry` refuses any other text on both backends with "
                     "`Permanent(\"invalid argument: unknown action_type: \xE2\x80\xA6\")`. The entries the engine "
                     "writes for `grant_trust` and `revoke_trust_grant` carry \"trust_granted\".");
}

void audit_append_shapes(MethodShapes& s) {
  // The note is attached to the AuditEntry type and not to the method.
  s.takes<audit::AuditEntry>("audit_record_entry", "entry_json").note<audit::AuditEntry>(action_type_note());
}
}  // namespace
const EngineShapeTables kShapes{"audit.append", audit_append_shapes};

}  // namespace quarn::ffi
