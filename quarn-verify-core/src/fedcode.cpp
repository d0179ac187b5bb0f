#include "quarn/verify/fedcode.hpp"

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"

namespace quarn::verify {
namespace {

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Decodes one UTF-8 sequence (invalid bytes read as U+FFFD, which only ever acts as a separator).
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (b0 >= 0x80 && b0 < 0xC2) len = 1;
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return len == 1 && b0 >= 0x80 ? 0xFFFD : cp;
}

// Lower-case mapping, as far as it matters for a slug: only ASCII letters and digits survive, and
// the only non-ASCII characters whose lower-case form holds an ASCII letter are U+0130 (i and a
// combining dot) and U+212A KELVIN SIGN (k). Everything else non-ASCII is a separator as it is.
void lower_into(char32_t c, std::u32string& out) {
  if (c >= 'A' && c <= 'Z') {
    out.push_back(c + 32);
  } else if (c == 0x0130) {
    out.push_back('i');
    out.push_back(0x0307);
  } else if (c == 0x212A) {
    out.push_back('k');
  } else {
    out.push_back(c);
  }
}

}  // namespace

std::string fedcode_slug(std::string_view display_name) {
  std::u32string lowered;
  for (std::size_t i = 0; i < display_name.size();) lower_into(next_cp(display_name, i), lowered);
  std::string slug;
  bool separated = false;
  for (char32_t c : lowered) {
    if (ascii_alnum(c)) {
      slug.push_back(static_cast<char>(c));
      separated = false;
    } else if (!separated && !slug.empty()) {
      slug.push_back('-');
      separated = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  return slug;
}

std::string derive_fedcode(std::string_view display_name, crypto::ByteView key_bytes) {
  const auto digest = crypto::sha256(key_bytes);
  std::string code = crypto::base32_encode(crypto::ByteView(digest.data(), digest.size()), false).substr(0, 10);
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const std::string slug = fedcode_slug(display_name);
  return slug.empty() ? "id-" + code : slug + "-" + code;
}

Result<crypto::SecretBytes, VerifyError> derive_symmetric_key(const keyring::SecureBlobStorage& storage,
                                                              std::string_view name, crypto::ByteView context) {
  auto blob = storage.load(name);
  if (!blob) return fail(VerifyError::keyring(blob.error().display()));
  auto key = crypto::hkdf_sha256(*blob, crypto::as_bytes(kFedcodeKdfLabel), context, 32);
  // One expansion block of HKDF-SHA-256 cannot fail.
  if (!key) return fail(VerifyError::crypto(std::move(key.error())));
  return std::move(*key);
}

}  // namespace quarn::verify
