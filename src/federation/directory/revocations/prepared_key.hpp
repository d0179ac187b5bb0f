// The local Ed25519 key prepared once for the many rows of a sweep: each row's completion message
// is checked under it without decoding the key and setting up a verification for every row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "federation/directory/revocations/revocations.hpp"
#include "quarn/crypto/ed25519_verifier.hpp"

namespace quarn::federation {

// An Ed25519 key given as Base64 text, prepared for verification; none when the text does not
// decode (such a key verifies nothing).
std::optional<crypto::Ed25519StrictVerifier> prepared_ed25519_key(std::string_view ed25519_pubkey_b64);

// revocation_signed_bytes under a prepared key (none: the key's text did not decode): the same
// bytes, or none, for the same key text.
std::optional<std::string> revocation_signed_bytes(const json::Value& envelope, std::string_view classical_b64,
                                                   const crypto::Ed25519StrictVerifier* key);

// local_completion_message under a prepared local key: the same message, or the same error text,
// for the same key text.
Result<crypto::Bytes, std::string> local_completion_message(const crypto::Ed25519StrictVerifier* local_key,
                                                            const json::Value& envelope,
                                                            std::string_view scrub_signature_classical);

}  // namespace quarn::federation
