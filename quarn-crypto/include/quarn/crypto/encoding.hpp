// Text encodings of bytes: hexadecimal, Base64 (RFC 4648 sections 4 and 5) and Base32 (section 6).
//
// Decoders are strict: Base64 wants canonical "=" padding and zero bits after the last byte, and no
// whitespace. Their failures carry the decoder's own texts, which callers embed in theirs.
#pragma once

#include <string>
#include <string_view>

#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

namespace quarn::crypto {

struct DecodeError {
  std::string message;
  const std::string& display() const { return message; }
};

// Lower-case hexadecimal.
std::string hex_encode(ByteView data);
// Digits of either case, an even number of them. Texts: "Odd number of digits" (checked first),
// "Invalid character '{}' at position {}".
quarn::Result<Bytes, DecodeError> hex_decode(std::string_view text);

enum class Base64Alphabet { Standard, UrlSafe };

// Padded Base64.
std::string base64_encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard);
// The same text appended to `out`: a writer puts it in place, with no string of its own.
void append_base64(std::string& out, ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard);
// The length of that text, and the text stored from `out` (which has room for it): the end.
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }
char* put_base64(char* out, ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard);
// The same text by the general encoder of every radix (one symbol at a time through a bit buffer):
// what put_base64's faster forms are held to in the shadow-check build, and their benchmark's bound.
std::string base64_encode_by_bits(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard);
// Padded Base64, strict. Texts: "Invalid symbol {}, offset {}." (byte value, position),
// "Invalid input length: {}", "Invalid last symbol {}, offset {}.", "Invalid padding".
quarn::Result<Bytes, DecodeError> base64_decode(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard);

// RFC 4648 Base32 (A-Z, 2-7), padded with "=" unless pad is false.
std::string base32_encode(ByteView data, bool pad = true);
// Upper-case Base32; padding optional, but when present it must be complete; the unused bits of
// the last symbol must be zero. Same texts as the Base64 decoder.
quarn::Result<Bytes, DecodeError> base32_decode(std::string_view text);

}  // namespace quarn::crypto
