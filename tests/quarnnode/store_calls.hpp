// The node store's members run on an engine backend, as the Engine methods run them
// (engine::with_store), under the names the tests call them by.
#pragma once

#include <utility>

#include "engine/backend.hpp"
#include "quarnnode/store.hpp"

namespace quarn::quarnnode::testing_calls {

#define QUARN_NODE_STORE_CALL(member)                                                                       \
  template <class... A>                                                                                     \
  auto member(const engine::BackendDispatch& b, A&&... args) {                                              \
    return engine::with_store<Store>(b, [&](auto& s) { return s.member(std::forward<A>(args)...); });       \
  }

QUARN_NODE_STORE_CALL(put_contribution)
QUARN_NODE_STORE_CALL(list_contributions)
QUARN_NODE_STORE_CALL(list_contributions_json)
QUARN_NODE_STORE_CALL(list_votes)
QUARN_NODE_STORE_CALL(list_votes_json)
QUARN_NODE_STORE_CALL(put_moderation_event)
QUARN_NODE_STORE_CALL(put_slashing_attestation)

#undef QUARN_NODE_STORE_CALL

}  // namespace quarn::quarnnode::testing_calls
