// The handshake messages the key-exchange responders read: what the initiators give as
// "message", a version (only 1 is taken) and the Base64 halves. Unknown members are refused.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.hpp"

namespace quarn::keywrap {

struct HybridHandshakeMsgB64 {
  std::uint64_t version = 0;
  std::string x25519_b64;
  std::string ml_kem_768_ciphertext_b64;
};
struct ClassicalHandshakeMsgB64 {
  std::uint64_t version = 0;
  std::string x25519_b64;
};

}  // namespace quarn::keywrap

template <>
struct quarn::json::Describe<quarn::keywrap::HybridHandshakeMsgB64> {
  using T = quarn::keywrap::HybridHandshakeMsgB64;
  static constexpr auto def =
      json::record<T>("HybridHandshakeMsgB64", json::field("version", &T::version),
                      json::field("x25519_b64", &T::x25519_b64),
                      json::field("ml_kem_768_ciphertext_b64", &T::ml_kem_768_ciphertext_b64))
          .deny_unknown_fields();
};
template <>
struct quarn::json::Describe<quarn::keywrap::ClassicalHandshakeMsgB64> {
  using T = quarn::keywrap::ClassicalHandshakeMsgB64;
  static constexpr auto def = json::record<T>("ClassicalHandshakeMsgB64", json::field("version", &T::version),
                                              json::field("x25519_b64", &T::x25519_b64))
                                  .deny_unknown_fields();
};
