// Federation codes (a readable slug of a display name plus ten base32 characters fingerprinting a
// key, such as alice-s-agent-xj4bnp4pah) and named symmetric keys derived from a stored secret.
#pragma once

#include <string>
#include <string_view>

#include "quarn/crypto/bytes.hpp"
#include "quarn/keyring/blob_storage.hpp"
#include "quarn/verify/error.hpp"
#include "util/result.hpp"

namespace quarn::verify {

// "{slug}-{code}", or "id-{code}" when the name gives no slug. The code is the first ten characters
// of the lower-case RFC 4648 base32 of SHA-256(key bytes). Never fails.
std::string derive_fedcode(std::string_view display_name, crypto::ByteView key_bytes);

// The slug alone: lower-case ASCII letters and digits, runs of anything else as one hyphen, no
// hyphen at either end.
std::string fedcode_slug(std::string_view display_name);

// The HKDF salt of derive_symmetric_key (25 bytes).
inline constexpr std::string_view kFedcodeKdfLabel = "QUARN-fedcode-kdf-tag-v02";

// HKDF-SHA-256 (salt kFedcodeKdfLabel, key material the blob `name`, info `context`), 32 bytes. A
// blob the storage cannot deliver is VerifyError Keyring with the key store's text.
Result<crypto::SecretBytes, VerifyError> derive_symmetric_key(const keyring::SecureBlobStorage& storage,
                                                              std::string_view name, crypto::ByteView context);

}  // namespace quarn::verify
