// The pieces of a delivery listing's text written for every row: padded standard Base64 of the
// byte columns, and the test of a stored transport word.
#pragma once

#include <string_view>

#include "quarn/crypto/bytes.hpp"

namespace quarn::quarnnode::delivery {

// The padded standard Base64 of `data` (the bytes crypto::put_base64 writes), stored at `out`,
// which has room for crypto::base64_length(data.size()) bytes; answers the end. On x86-64 with
// SSSE3 (checked once, at run time) twelve input bytes make sixteen symbols at a time; the rest
// goes as put_listing_base64_words writes it.
char* put_listing_base64(char* out, crypto::ByteView data);
// The same text without vector instructions: six input bytes make eight symbols at a time, from
// one 64-bit load and four two-symbol table entries.
char* put_listing_base64_words(char* out, crypto::ByteView data);

// Whether `text` is the wire word of a transport (parse_delivery_transport's answer is not
// empty); the word listed is then the stored text itself.
bool is_transport_word(std::string_view text);

}  // namespace quarn::quarnnode::delivery
