/*
 * Writes JSON values as compact text with one fixed byte form, so that signatures and hashes made
 * over the same value agree. The value writer recurses through arrays and objects and sends member
 * names and string values through the string writer, whose output is pure ASCII. The writers
 * append to a buffer the caller owns and add no whitespace. The signing and row-hash functions at
 * the end reuse the object writer but leave out the top-level members that hold the signature or
 * the hash itself.
 */
#include "quarn/verify/canonical.hpp"

#include <cstdint>
#include <variant>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/encoding.hpp"

namespace quarn::verify {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes one UTF-16 unit; bits above the low 16 are masked away, so larger code points must be
// split into surrogates first. The digits are lower case, and changing their case would change the
// signed bytes.
void append_u_escape(std::string& out, std::uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; advances i. Values read from JSON text are valid UTF-8; a
// value built in code that is not comes out as U+FFFD rather than as bytes a verifier cannot match.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte k places on, or -1 when the text ends first or the byte
  // is not a continuation byte, so a truncated sequence is never read past its end.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
      // Values below 0x800 are overlong, and the range D800 to DFFF is reserved for surrogates;
      // both fall through to the replacement character.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        i += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  // Only one byte is skipped, so decoding resumes at the very next one: E2 82 followed by 'A'
  // gives U+FFFD twice and then a plain 'A'.
  ++i;
  return 0xFFFD;
}

}  // namespace

void write_canonical_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain printable ASCII are copied in one piece.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      // The decoder reads text[i] unconditionally, so a run that reaches the end must leave the
      // loop here.
      if (i >= text.size()) break;
    }
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case 0x08: out.append("\\b"); continue;
      case 0x09: out.append("\\t"); continue;
      case 0x0A: out.append("\\n"); continue;
      case 0x0C: out.append("\\f"); continue;
      case 0x0D: out.append("\\r"); continue;
      case 0x22: out.append("\\\""); continue;
      case 0x5C: out.append("\\\\"); continue;
      default: break;
    }
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

void write_canonical_value(std::string& out, const json::Value& value) {
  const auto& r = value.repr();
  // The case numbers are positions in the variant behind json::Value, with 2 to 4 being the number
  // alternatives; reordering that variant means renumbering here.
  switch (r.index()) {
    case 0: out.append("null"); return;
    case 1: out.append(std::get<bool>(r) ? "true" : "false"); return;
    case 2:
    case 3:
    case 4: value.append_number_text(out); return;
    case 5: write_canonical_string(out, std::get<std::string>(r)); return;
    case 6: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : std::get<json::Array>(r)) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical_value(out, e);
      }
      out.push_back(']');
      return;
    }
    default: write_canonical_object(out, std::get<json::Object>(r)); return;
  }
}

namespace {

// Objects keep their members in bytewise key order already; `drop` names top-level members left out.
void write_object_members(std::string& out, const json::Object& object,
                          std::initializer_list<std::string_view> drop = {}) {
  out.push_back('{');
  bool first = true;
  for (const auto& m : object) {
    bool skip = false;
    for (auto d : drop) skip = skip || m.key == d;
    if (skip) continue;
    // The flag is cleared only once a member is really written, so dropping the first one leaves
    // no leading comma.
    if (!first) out.push_back(',');
    first = false;
    write_canonical_string(out, m.key);
    out.push_back(':');
    write_canonical_value(out, m.value);
  }
  out.push_back('}');
}

}  // namespace

void write_canonical_object(std::string& out, const json::Object& object) { write_object_members(out, object); }

std::string canonical_bytes(const json::Value& value) {
  std::string out;
  out.reserve(256);
  write_canonical_value(out, value);
  return out;
}

namespace {

// Writes an object leaving out the named top-level members, without copying the value.
std::string canonical_without(const json::Value& value, std::initializer_list<std::string_view> drop) {
  const json::Object* o = value.if_object();
  // Only an object has members to drop; any other value is written whole.
  if (!o) return canonical_bytes(value);
  std::string out;
  out.reserve(256);
  write_object_members(out, *o, drop);
  return out;
}

}  // namespace

// Only top-level members are left out; a "signature" nested deeper stays part of the signed bytes.
std::string canonicalize_envelope_for_signing(const json::Value& envelope) {
  return canonical_without(envelope, {"signature", "signature_pqc"});
}

// Hashes the body exactly as given, without parsing or reordering it.
crypto::Sha256Digest body_sha256(std::string_view body) { return crypto::sha256(crypto::as_bytes(body)); }

// The row's own hash member is left out, so the result is the same before and after the hash has
// been stored in the row.
std::string dizoziz_row_hash(const json::Value& row) {
  const std::string bytes = canonical_without(row, {kRowHashMember});
  return crypto::sha256_hex(crypto::as_bytes(bytes));
}

}  // namespace quarn::verify
