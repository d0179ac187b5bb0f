// A strict reader of padded standard Base64 (RFC 4648: A-Z a-z 0-9 + /, "=" padding).
//
// Only the canonical text of some bytes is accepted: no white space or other characters, padding
// present and exact, and the spare low bits of the last symbol zero. (The crypto library's decoder
// is lenient and is not used where these rules hold.) Failure messages:
//   "Invalid symbol {}, offset {}."       a byte outside the alphabet (its value in decimal)
//   "Invalid input length: {}"            a number of symbols that no byte string encodes to
//   "Invalid last symbol {}, offset {}."  the last symbol carries bits that no byte uses
//   "Invalid padding"                     padding missing, surplus or misplaced
#pragma once

#include <string>
#include <string_view>

#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

namespace quarn::secrets {

// How a failure shows an offending symbol: its byte value, or "?" when the text is key material
// (the last symbol of a key carries key bits, and a message must not leak them).
enum class SymbolEcho { Value, Masked };

Result<crypto::SecretBytes, std::string> decode_base64_strict(std::string_view text, SymbolEcho echo = SymbolEcho::Value);

}  // namespace quarn::secrets
