// The emitter of the engine's emit ceremonies: its local hybrid identity, refused (ValueError, no
// work done) when the engine has no local signer or one without its ML-DSA-65 half.
#pragma once

#include <string_view>

#include "engine/engine.hpp"
#include "federation/directory/emission/emission.hpp"
#include "ffi/pyerr.hpp"
#include "util/result.hpp"

namespace quarn::ffi {

Result<federation::Emitter, PyErrRecord> require_emit_signer(engine::Engine& e);

// What the method reference says beside the ceremonies that sign with this emitter: the key id they
// attest with is derived (verify::derive_fedcode of the local key id and the Ed25519 public key), and
// the directory must hold a key under that id, which no registration of the engine makes by itself.
inline constexpr std::string_view kEngineKeyNote =
    "Signed as this engine's key: the key id derived from the local identity, the slug of `local_key_id` "
    "(lower-cased, each run of characters other than ASCII letters and digits one \"-\", none at either end; "
    "\"id\" when nothing is left), \"-\", and the first ten characters of the lower-case Base32 of the SHA-256 "
    "of the identity's Ed25519 public key. A federation key must be registered under that id, once, with the "
    "identity's two public keys: `register_federation_key` with a record the identity signs itself (the "
    "README's \"This engine's key\" shows the call). `register_self_federation_key` registers the identity "
    "under `local_key_id` itself, which is not this id. Until then the call raises "
    "`ValueError('federation_invalid_argument')`, with the WARNING \"attesting_key_id \xE2\x80\xA6 does not exist in "
    "federation_keys\".";

}  // namespace quarn::ffi
