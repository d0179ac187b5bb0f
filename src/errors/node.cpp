/*
 * Supplies the descriptive table for the node store's error kinds and converts graph store errors
 * into that family.
 */
#include "errors/node.hpp"

namespace quarn::errors {

std::span<const VariantSpec> NodeStoreError::table() {
  // One placeholder per row matches the constructor, which stores exactly one message whatever the
  // kind.
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "quarnnode_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"NotAuthorized", "quarnnode_not_authorized", "not authorized: {}", "(message)", "0p"},
      {"Signature", "quarnnode_signature", "signature: {}", "(message)", "0p"},
      {"Conflict", "quarnnode_conflict", "conflict: {}", "(message)", "0p"},
      {"NotFound", "quarnnode_not_found", "not found: {}", "(message)", "0p"},
      {"Backend", "quarnnode_backend", "backend: {}", "(message)", "0p"},
      {"NotImplemented", "quarnnode_not_implemented", "not implemented: {}", "(message)", "0p"},
      {"Internal", "quarnnode_internal", "internal: {}", "(message)", "0p"},
      {"DelegatedScopeUnauthorized", "quarnnode_delegated_scope_unauthorized",
       "delegated-duty emission not admitted: {}", "(message)", "0p"},
      {"FederationAnnouncementAuthorityMismatch", "quarnnode_federation_announcement_authority_mismatch",
       "federation announcement authority mismatch: {}", "(message)", "0p"},
  };
  return kTable;
}

// Passes on detail(), not the display text, so the prefix is not doubled: a graph conflict with
// detail "x" becomes a node conflict reading "conflict: x".
NodeStoreError NodeStoreError::from_graph(const GraphStoreError& e) {
  switch (e.variant()) {
    case GraphStoreErrorKind::InvalidArgument: return invalid_argument(e.detail());
    case GraphStoreErrorKind::Conflict: return conflict(e.detail());
    // Also catches any graph kind added later, without a compile error, so a kind that should keep
    // its meaning needs its own case above.
    default: return backend(e.detail());
  }
}

}  // namespace quarn::errors
