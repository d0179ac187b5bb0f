#include "json/writer.hpp"

#include "json/reader.hpp"
#include "json/reparse.hpp"
#include "json/write_to.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace quarn::json {

namespace {

// 0: copy; otherwise the escape letter, or 'u' for the \u00xx form.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// True when one of the eight bytes of `w` needs an escape: a control byte below 0x20, '"' or '\\'.
// Each test is exact about whether such a byte is present (it may not say which one), so a clean
// word is copied as it stands and only a flagged word is looked at byte by byte.
constexpr bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash) & kHigh) != 0;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  out.reserve(out.size() + s.size() + 2);
  for (;;) {
    // Long texts (Base64 signatures, payloads) are mostly clean: skip them a word at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p < stop; ++p) {
      const char esc = kEscape[static_cast<unsigned char>(*p)];
      if (esc == 0) continue;
      out.append(run, p);
      if (esc == 'u') {
        const auto c = static_cast<unsigned char>(*p);
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      } else {
        out.push_back('\\');
        out.push_back(esc);
      }
      run = p + 1;
    }
    if (p == end) break;
  }
  out.append(run, end);
  out.push_back('"');
}

char* write_string_to(char* dst, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *dst++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      std::memcpy(dst, p, 8);
      dst += 8;
      p += 8;
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p < stop; ++p) {
      const char esc = kEscape[static_cast<unsigned char>(*p)];
      if (esc == 0) {
        *dst++ = *p;
      } else if (esc == 'u') {
        const auto c = static_cast<unsigned char>(*p);
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(dst, u, 6);
        dst += 6;
      } else {
        *dst++ = '\\';
        *dst++ = esc;
      }
    }
    if (p == end) break;
  }
  *dst++ = '"';
  return dst;
}

void write_value(std::string& out, const Value& v) {
  switch (v.repr().index()) {
    case 0: out.append("null"); return;
    case 1: out.append(*v.as_bool() ? "true" : "false"); return;
    case 2:
    case 3:
    case 4: v.append_number_text(out); return;
    case 5: write_string(out, *v.if_string()); return;
    case 6: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    default: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : *v.if_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write_value(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

namespace {

// One value at the reader's cursor, copied to `out` in the form write_value gives it.
bool copy_value(Reader& r, std::string& out, std::string& scratch) {
  switch (r.peek()) {
    case Token::Null:
      if (!r.try_null()) return false;
      out.append("null");
      return true;
    case Token::True:
    case Token::False: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out.append(b ? "true" : "false");
      return true;
    }
    case Token::Number: {
      std::string_view text;
      bool integer = false;
      if (!r.read_number_text(text, integer, "a number")) return false;
      // An integer literal is held as a machine integer, written back as the same decimal text;
      // only a negative zero comes back as "0". Other numbers keep their literal text.
      out.append(integer && text == "-0" ? std::string_view("0") : text);
      return true;
    }
    case Token::String: {
      std::string_view s;
      if (!r.read_string_view(s, scratch)) return false;
      write_string(out, s);
      return true;
    }
    case Token::Array: {
      if (!r.enter_array()) return false;
      out.push_back('[');
      bool first = true;
      for (;;) {
        const bool was_first = first;
        const int more = r.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        if (!was_first) out.push_back(',');
        if (!copy_value(r, out, scratch)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Token::Object: {
      if (!r.enter_object()) return false;
      out.push_back('{');
      bool first = true;
      std::string previous;
      for (;;) {
        const bool was_first = first;
        std::string_view key;
        const int more = r.next_key(first, key, scratch);
        if (more < 0) return false;
        if (more == 0) break;
        if (!was_first && !(previous < key)) return false;
        previous.assign(key);
        if (!was_first) out.push_back(',');
        write_string(out, key);
        out.push_back(':');
        if (!copy_value(r, out, scratch)) return false;
      }
      out.push_back('}');
      return true;
    }
    default: return false;
  }
}

}  // namespace

bool write_reparsed(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  Reader r(text, false);
  std::string scratch;
  if (copy_value(r, out, scratch) && r.finish()) return true;
  out.resize(mark);
  return false;
}

}  // namespace quarn::json
