// Bytes carried in JSON as one string of standard Base64 with "=" padding. Reading is strict
// (canonical padding, zero bits after the last byte, no white space) and fails with the decoder's
// text ("Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid last symbol {}, offset
// {}.", "Invalid padding"); writing pads. Header-only: its users link quarn_crypto themselves,
// quarn_json does not depend on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "quarn/crypto/encoding.hpp"

namespace quarn::json {

struct Base64Bytes {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Base64Bytes&) const = default;
};

template <>
struct Codec<Base64Bytes> {
  static bool read(Reader& r, Base64Bytes& out) {
    if (r.peek() != Token::String) return r.fail_invalid_type("a string");
    std::string scratch;
    std::string_view text;
    if (!r.read_string_view(text, scratch)) return false;
    auto bytes = crypto::base64_decode(text);
    if (!bytes) return r.fail(std::move(bytes.error().message));
    out.bytes = std::move(*bytes);
    return true;
  }
  static void write(std::string& out, const Base64Bytes& v) {
    out.push_back('"');
    crypto::append_base64(out, v.bytes);
    out.push_back('"');
  }
};

}  // namespace quarn::json
