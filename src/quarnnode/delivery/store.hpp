// The delivery-attestation store (quarnnode_federation_delivery_attestations /
// quarnnode.federation_delivery_attestations): the checked, verified, idempotent put, and the
// listing and count of one announcement's attestations. `Store<Dialect>` holds the three
// operations: each makes its checks before any storage work, then runs its body over the
// dialect's statements (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), with the same
// results, kinds and texts on both backends. Callers run a member on the engine's backend through
// engine::with_store<delivery::Store>. Errors are NodeStoreError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "quarn/verify/directory.hpp"
#include "quarnnode/delivery/attestation.hpp"

namespace quarn::quarnnode::delivery {

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // In order, the first failure ending the call with nothing written:
  //   1. the hash member (32 bytes) and 2. the classical signature (64 bytes), strict Base64;
  //   3. the post-quantum signature's Base64 when present ("signature_pqc_base64: {}");
  //   4. `announcement_id` as a UUID ("id parse: {} (id={}) — expected UUID");
  //   U+0000 in `peer_key_id` or `peer_pubkey_ed25519_base64` ("{} contains U+0000");
  //   5. the signed bytes, 6. verification under Ed25519Fallback with the key `keys` answers for
  //   `peer_key_id` now (the engine's directory: a key absent, past its window or revoked is
  //   "verify_unknown_key"): kind signature, "delivery_attestation verify: {}";
  //   7. the row hash; 8. one INSERT .. ON CONFLICT (announcement_id, peer_key_id) DO NOTHING in
  //   autocommit. A pair already stored is kept as it is and the call still succeeds; an
  //   announcement that is not stored is invalid_argument, "put_delivery_attestation FK: {}" on
  //   PostgreSQL and "put_delivery_attestation: {}" on SQLite; any other constraint is
  //   invalid_argument, everything else backend.
  // `received_at` is stored cut to the microsecond (the signed milliseconds are unaffected).
  Result<void, NodeStoreError> put(const DeliveryAttestation& a, const verify::KeyLookup& keys);

  // Every attestation of the announcement (any UUID spelling) as the compact JSON array, newest
  // `received_at` first, equal instants by `peer_key_id` bytewise. A stored row that is not a
  // record fails the whole list with kind backend: "stored canonical_hash not 32 bytes", "unknown
  // transport_id from DB: {}", "datetime parse: {} (raw={})", checked in that order on both
  // backends.
  Result<std::string, NodeStoreError> list(std::string_view announcement_id);

  // How many attestations the announcement has.
  Result<std::uint64_t, NodeStoreError> count(std::string_view announcement_id);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::quarnnode::delivery
