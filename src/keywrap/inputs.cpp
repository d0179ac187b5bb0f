/*
 * Turns the text arguments of the key-wrapping functions into bytes of a checked length, and
 * failures into errors that say whose fault they are. The Base64 decoders share one template, and
 * the X25519 decoder adds a small-order check that relies on the length already being right.
 * Refused text is reported through caller with the argument's name in front, while from_crypto
 * sorts the failures of the primitives. Buffers that may hold secrets are wiped on the way.
 */
#include "keywrap/inputs.hpp"

#include <array>
#include <cstring>

#include "quarn/crypto/encoding.hpp"

namespace quarn::keywrap {

// The old text is wiped before the move, which could otherwise release its buffer with the secret
// still in it. Without the self check, assigning a value to itself would wipe it.
SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    crypto::secure_wipe(text);
    text = std::move(o.text);
  }
  return *this;
}
SecretString::~SecretString() { crypto::secure_wipe(text); }

namespace detail {

KeyWrapError caller(std::string message) { return KeyWrapError{true, std::move(message)}; }

KeyWrapError from_crypto(std::string_view arg, const crypto::CryptoError& e) {
  using K = crypto::CryptoErrorKind;
  // The listed kinds mean that an input was refused. Any other kind, including one added later,
  // falls to the default and counts as the system's failure.
  switch (e.kind) {
    case K::InvalidPublicKey:
    case K::InvalidPrivateKey:
    case K::InvalidInput:
    case K::KeyAgreement:
      return caller(std::string(arg) + " decode: " + e.message);
    default:
      return KeyWrapError{false, std::string(arg) + ": " + e.message};
  }
}

namespace {

template <class Out>
KwResult<Out> decode_into(std::string_view arg, std::string_view text, std::size_t length) {
  auto raw = crypto::base64_decode(text);
  if (!raw) return quarn::fail(caller(std::string(arg) + " base64 decode: " + raw.error().message));
  Out out(raw->begin(), raw->end());
  // The plain decode buffer is wiped before the length check, so a secret of the wrong length
  // leaves no copy in it either. The error text gives only the two lengths, not the content.
  crypto::secure_wipe(raw->data(), raw->size());
  if (out.size() != length) {
    return quarn::fail(caller(std::string(arg) + " decode: expected " + std::to_string(length) + " bytes, got " +
                              std::to_string(out.size())));
  }
  return out;
}

// The u-coordinates of small order, top bit cleared (RFC 7748 ignores it): 0, 1, the two points of
// order 8, p - 1, and the non-canonical p and p + 1.
constexpr std::array<std::array<std::uint8_t, 32>, 7> kSmallOrder = {{
    {0},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Reads 32 bytes unconditionally, so the caller must have checked the length.
bool small_order(const crypto::Bytes& u) {
  for (const auto& bad : kSmallOrder) {
    bool same = true;
    for (std::size_t i = 0; i < 32; ++i) {
      // The mask lets one table entry cover both forms of a point: a last byte of 0xff becomes
      // 0x7f and still matches.
      std::uint8_t b = i == 31 ? static_cast<std::uint8_t>(u[i] & 0x7f) : u[i];
      if (b != bad[i]) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

KwResult<crypto::Bytes> decode_b64(std::string_view arg, std::string_view text, std::size_t length) {
  return decode_into<crypto::Bytes>(arg, text, length);
}

KwResult<crypto::SecretBytes> decode_secret_b64(std::string_view arg, std::string_view text, std::size_t length) {
  return decode_into<crypto::SecretBytes>(arg, text, length);
}

KwResult<crypto::Bytes> decode_x25519_public_b64(std::string_view arg, std::string_view text) {
  auto key = decode_b64(arg, text, 32);
  if (!key) return key;
  if (small_order(*key)) return quarn::fail(caller(std::string(arg) + " decode: X25519 public key of small order"));
  return key;
}

KwResult<crypto::Bytes> decode_hash_hex(std::string_view arg, std::string_view text) {
  // Upper case is refused before decoding, so a hash has one accepted spelling. Positions count
  // from 0: "0A" reports position 1. Other bad characters are left to hex_decode.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'F') {
      return quarn::fail(caller(std::string(arg) + " hex decode: upper-case digit at position " + std::to_string(i)));
    }
  }
  auto raw = crypto::hex_decode(text);
  if (!raw) return quarn::fail(caller(std::string(arg) + " hex decode: " + raw.error().message));
  if (raw->size() != 32) {
    return quarn::fail(
        caller(std::string(arg) + " decode: expected 32 bytes, got " + std::to_string(raw->size())));
  }
  return std::move(*raw);
}

// The view carries its length, so a NUL in the middle or at the end is found too; an empty view
// gives false.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace detail
}  // namespace quarn::keywrap
