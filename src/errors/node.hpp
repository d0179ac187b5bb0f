// NodeStoreError: the error of the consensus-substrate stores (contributions, votes, the moderation
// gate, the ledgers). Ten kinds, each with a message text. The display text is the kind's template
// around the message and is the exception's whole message; the kind token ("quarnnode_<kind>")
// picks the exception class through the table-store token rule (pyerr_from_kind): not_found
// NotFound, conflict Conflict, backend Transient, every other kind Permanent.
//
// SQL failures are classified by the graph store's two mappers (store/common/error_map.hpp); their
// three outcomes (invalid_argument, conflict, backend) keep their kind here (from_graph).
#pragma once

#include "errors/error_value.hpp"
#include "errors/graph.hpp"

namespace quarn::errors {

enum class NodeStoreErrorKind : std::uint8_t {
  InvalidArgument,
  NotAuthorized,
  Signature,
  Conflict,
  NotFound,
  Backend,
  NotImplemented,
  Internal,
  DelegatedScopeUnauthorized,
  FederationAnnouncementAuthorityMismatch,
};

class NodeStoreError : public ErrorFamily<NodeStoreError, NodeStoreErrorKind> {
  using S = std::string;

 public:
  static NodeStoreError invalid_argument(S m) { return {Kind::InvalidArgument, std::move(m)}; }
  static NodeStoreError not_authorized(S m) { return {Kind::NotAuthorized, std::move(m)}; }
  static NodeStoreError signature(S m) { return {Kind::Signature, std::move(m)}; }
  static NodeStoreError conflict(S m) { return {Kind::Conflict, std::move(m)}; }
  static NodeStoreError not_found(S m) { return {Kind::NotFound, std::move(m)}; }
  static NodeStoreError backend(S m) { return {Kind::Backend, std::move(m)}; }
  // A fixed text known when the program is built.
  static NodeStoreError not_implemented(std::string_view what) { return {Kind::NotImplemented, S(what)}; }
  static NodeStoreError internal(S m) { return {Kind::Internal, std::move(m)}; }
  static NodeStoreError delegated_scope_unauthorized(S m) { return {Kind::DelegatedScopeUnauthorized, std::move(m)}; }
  static NodeStoreError federation_announcement_authority_mismatch(S m) {
    return {Kind::FederationAnnouncementAuthorityMismatch, std::move(m)};
  }
  // The graph mappers' outcome under the same kind and message (invalid_argument, conflict and
  // backend; any other graph kind, which the mappers never give, becomes backend).
  static NodeStoreError from_graph(const GraphStoreError& e);

  std::string message() const {
    const std::string* t = text_field(0);
    return t ? *t : std::string();
  }

  static std::span<const VariantSpec> table();

 private:
  NodeStoreError(Kind k, S m) : ErrorFamily(k, {Value{std::move(m)}}) {}
};

}  // namespace quarn::errors
