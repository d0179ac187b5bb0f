/*
 * Supplies the names, tokens and display templates for the graph store's error kinds, as one
 * constant table.
 */
#include "errors/graph.hpp"

namespace quarn::errors {

// Rows stand in the order of the GraphStoreErrorKind enumerators and should be kept so when a kind
// is added. Placeholders follow field order: attributes_too_large(10, 5) reads "attributes too
// large: 10 bytes exceeds cap of 5".
std::span<const VariantSpec> GraphStoreError::table() {
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "quarngraph_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"AttributesTooLarge", "quarngraph_attributes_too_large", "attributes too large: {} bytes exceeds cap of {}",
       "size,cap", "0p1p"},
      {"NotAuthorized", "quarngraph_not_authorized", "not authorized: {}", "(message)", "0p"},
      {"Conflict", "quarngraph_conflict", "conflict: {}", "(message)", "0p"},
      {"NotFound", "quarngraph_not_found", "not found: {}", "(message)", "0p"},
      {"Backend", "quarngraph_backend", "backend: {}", "(message)", "0p"},
      {"NotImplemented", "quarngraph_not_implemented", "not implemented: {}", "(message)", "0p"},
      {"Internal", "quarngraph_internal", "internal: {}", "(message)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
