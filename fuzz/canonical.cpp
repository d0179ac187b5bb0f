// Fuzz target: the canonical writers, the system's canonical JSON and RFC 8785.
//
// Invariants, for any text the reader accepts:
//  * canonical bytes are pure ASCII, read back as a value equal to the one written, and are a fixed
//    point (writing what they read gives the same bytes);
//  * the signing form of an object envelope reads back as the envelope without its top-level
//    "signature" and "signature_pqc" members;
//  * RFC 8785 bytes, when the value has them, read back and are a fixed point too; the value they
//    read as has the same shape (kinds, keys, lengths, strings) as the original.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"

namespace json = quarn::json;
namespace verify = quarn::verify;

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Equal apart from number texts (RFC 8785 rewrites numbers as their binary64 value).
bool same_shape(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Number:
      return true;
    case json::Kind::Array: {
      const auto& x = *a.if_array();
      const auto& y = *b.if_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_shape(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::Object: {
      const auto& x = a.if_object()->members();
      const auto& y = b.if_object()->members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !same_shape(x[i].value, y[i].value)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(quarn::fuzz::as_text(data, size));
  if (!value) return 0;

  const std::string canonical = verify::canonical_bytes(*value);
  FUZZ_CHECK(is_ascii(canonical));
  auto back = json::parse(canonical);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *value);
  FUZZ_CHECK(verify::canonical_bytes(*back) == canonical);

  const std::string signing = verify::canonicalize_envelope_for_signing(*value);
  if (value->is_object()) {
    json::Value unsigned_envelope = *value;
    unsigned_envelope.if_object()->erase("signature");
    unsigned_envelope.if_object()->erase("signature_pqc");
    FUZZ_CHECK(signing == verify::canonical_bytes(unsigned_envelope));
  } else {
    FUZZ_CHECK(signing == canonical);
  }
  FUZZ_CHECK(verify::dizoziz_row_hash(*value).size() == 64);

  if (auto jcs = verify::jcs_canonicalize(*value)) {
    auto jcs_back = json::parse(*jcs);
    FUZZ_CHECK(jcs_back.has_value());
    FUZZ_CHECK(same_shape(*jcs_back, *value));
    auto jcs_again = verify::jcs_canonicalize(*jcs_back);
    FUZZ_CHECK(jcs_again.has_value());
    FUZZ_CHECK(*jcs_again == *jcs);
  }
  return 0;
}
