// GraphStoreError: the error of the graph store (nodes, edges, filters, pages, counts, traversal).
// Eight kinds; each carries a detail text except `attributes_too_large` (the encoded size and the
// cap). The display text is the kind's template around the detail and is the exception's whole
// message; the kind token ("quarngraph_<kind>") picks the exception class through the table-store
// token rule (pyerr_from_kind): not_found NotFound, conflict Conflict, backend Transient, every
// other kind Permanent.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

enum class GraphStoreErrorKind : std::uint8_t {
  InvalidArgument,
  AttributesTooLarge,
  NotAuthorized,
  Conflict,
  NotFound,
  Backend,
  NotImplemented,
  Internal,
};

class GraphStoreError : public ErrorFamily<GraphStoreError, GraphStoreErrorKind> {
  using S = std::string;

 public:
  static GraphStoreError invalid_argument(S m) { return {Kind::InvalidArgument, {Value{std::move(m)}}}; }
  static GraphStoreError attributes_too_large(std::uint64_t size, std::uint64_t cap) {
    return {Kind::AttributesTooLarge, {u64(size), u64(cap)}};
  }
  static GraphStoreError not_authorized(S m) { return {Kind::NotAuthorized, {Value{std::move(m)}}}; }
  static GraphStoreError conflict(S m) { return {Kind::Conflict, {Value{std::move(m)}}}; }
  static GraphStoreError not_found(S m) { return {Kind::NotFound, {Value{std::move(m)}}}; }
  static GraphStoreError backend(S m) { return {Kind::Backend, {Value{std::move(m)}}}; }
  // A fixed text known when the program is built.
  static GraphStoreError not_implemented(std::string_view what) {
    return {Kind::NotImplemented, {Value{S(what)}}};
  }
  static GraphStoreError internal(S m) { return {Kind::Internal, {Value{std::move(m)}}}; }

  // The detail text; empty for attributes_too_large.
  std::string detail() const {
    const std::string* t = text_field(0);
    return t ? *t : std::string();
  }

  static std::span<const VariantSpec> table();

 private:
  GraphStoreError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
