#include "json/writer.hpp"

#include "json/reader.hpp"
#include "json/reparse.hpp"
#include "json/word_scan.hpp"
#include "json/write_to.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>
#include <vector>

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


// Stores the byte `c` of a text as written: itself, or its escape.
inline char* put_escaped(char* o, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc = kEscape[static_cast<unsigned char>(c)];
  if (esc == 0) {
    *o = c;
    return o + 1;
  }
  if (esc == 'u') {
    const auto u = static_cast<unsigned char>(c);
    const char text[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
    std::memcpy(o, text, 6);
    return o + 6;
  }
  o[0] = '\\';
  o[1] = esc;
  return o + 2;
}

// The quoted, escaped text stored from `o`, which has room for max_written_string(s.size()).
char* put_string(char* o, std::string_view s) {
  *o++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // Long texts (Base64 signatures, payloads) are mostly clean: they go a word at a time, and
  // only a word holding a byte to escape is written byte by byte.
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (!word_scan::needs_escape(w)) {
      std::memcpy(o, &w, 8);
      o += 8;
      p += 8;
      continue;
    }
    for (const char* stop = p + 8; p < stop; ++p) o = put_escaped(o, *p);
  }
  // A short rest (ids, names, words) of four to seven bytes is tested as two overlapping halves
  // and, when clean, copied as them.
  if (const std::size_t n = static_cast<std::size_t>(end - p); n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, end - 4, 4);
    if (!word_scan::needs_escape(static_cast<std::uint64_t>(head) | (static_cast<std::uint64_t>(tail) << 32))) {
      std::memcpy(o, &head, 4);
      std::memcpy(o + n - 4, &tail, 4);
      *(o + n) = '"';
      return o + n + 1;
    }
  }
  for (; p < end; ++p) o = put_escaped(o, *p);
  *o++ = '"';
  return o;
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
      if (word_scan::needs_escape(w)) break;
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

char* write_string_to(char* dst, std::string_view s) { return put_string(dst, s); }

void write_string(TextBuffer& out, std::string_view s) {
  out.reserve_more(max_written_string(s.size()));
  out.commit(put_string(out.cursor(), s));
}

void TextBuffer::grow(std::size_t n) {
  const std::size_t used = size();
  const std::size_t capacity = static_cast<std::size_t>(end_ - data_);
  std::size_t next = capacity < 256 ? 256 : capacity * 2;
  if (next - used < n) next = used + n;
  char* data = static_cast<char*>(std::realloc(data_, next));
  if (data == nullptr) throw std::bad_alloc();
  data_ = data;
  cur_ = data_ + used;
  end_ = data_ + next;
}

namespace {

// A number literal with its exponent marker lower-cased and its exponent signed ("1E2" as "1e+2").
void append_signed_exponent(std::string& out, std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, e));
  out.push_back('e');
  const std::string_view exponent = text.substr(e + 1);
  if (exponent.empty() || (exponent[0] != '+' && exponent[0] != '-')) out.push_back('+');
  out.append(exponent);
}

}  // namespace

void write_value(std::string& out, const Value& v, NumberText numbers) {
  switch (v.repr().index()) {
    case 0: out.append("null"); return;
    case 1: out.append(*v.as_bool() ? "true" : "false"); return;
    case 2:
    case 3: v.append_number_text(out); return;
    case 4:
      if (numbers == NumberText::SignedExponent) {
        append_signed_exponent(out, std::get<RawNumber>(v.repr()).text);
      } else {
        v.append_number_text(out);
      }
      return;
    case 5: write_string(out, *v.if_string()); return;
    case 6: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e, numbers);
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
        write_value(out, m.value, numbers);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_text(const Value& v, NumberText numbers) {
  std::string out;
  write_value(out, v, numbers);
  return out;
}

namespace {

// The member list of the objects a copy has open, shared by every nesting level (a level's entries
// follow its parent's and are dropped when the level closes). Each entry locates one member's
// written `"key":value` in the output and its decoded key in `keys`.
struct OpenMembers {
  struct Entry {
    std::size_t key_at, key_size;  // in `keys`
    std::size_t begin, end;        // in the output, no separator
  };
  std::vector<Entry> entries;
  std::string keys;
  std::vector<std::uint32_t> order;
  std::string reordered;
  std::string_view key(const Entry& e) const { return std::string_view(keys).substr(e.key_at, e.key_size); }
};

// The two outputs of the reparse writer.
void emit(std::string& out, std::string_view s) { out.append(s); }
void emit(std::string& out, char c) { out.push_back(c); }
void emit(TextBuffer& out, std::string_view s) { out.put(s); }
void emit(TextBuffer& out, char c) { out.put(c); }
std::string_view written(const std::string& out) { return out; }
std::string_view written(const TextBuffer& out) { return out.view(); }
// Drops what was written after the first `n` bytes.
void cut(std::string& out, std::size_t n) { out.resize(n); }
void cut(TextBuffer& out, std::size_t n) { out.truncate(n); }

// A string's written form: a string read without an escape is its text between quotes (the
// reader refuses the raw bytes the writer would escape), any other is escaped again.
template <class Out>
void copy_string(Out& out, std::string_view s, std::string_view text) {
  const bool in_text = s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  if (!in_text) {
    write_string(out, s);
    return;
  }
  emit(out, '"');
  emit(out, s);
  emit(out, '"');
}

// Rewrites the members of the object whose content starts at `content` in `out` (the entries from
// `first` on) in ascending bytewise key order, the last of a repeated key kept, as the parsed value
// holds them.
template <class Out>
void sort_members(Out& out, std::size_t content, OpenMembers& open, std::size_t first) {
  const std::size_t n = open.entries.size() - first;
  auto& order = open.order;
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(first + i);
  const auto less = [&open](std::uint32_t a, std::uint32_t b) {
    return open.key(open.entries[a]) < open.key(open.entries[b]);
  };
  std::stable_sort(order.begin(), order.end(), less);
  std::string& text = open.reordered;
  text.clear();
  const std::string_view all = written(out);
  text.reserve(all.size() - content);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Stable order keeps text order among equal keys: the last of a run is the one that wins.
    if (i + 1 < n && open.key(open.entries[order[i]]) == open.key(open.entries[order[i + 1]])) continue;
    const auto& e = open.entries[order[i]];
    if (any) text.push_back(',');
    any = true;
    text.append(all.substr(e.begin, e.end - e.begin));
  }
  cut(out, content);
  emit(out, std::string_view(text));
}

// One value at the reader's cursor, copied to `out` in the form write_value gives it. Without
// `open`, an object whose keys are not strictly ascending is declined (false); with it, its members
// are put in the parsed value's order.
template <class Out>
bool copy_value(Reader& r, Out& out, std::string& scratch, std::string_view text, OpenMembers* open) {
  switch (r.peek()) {
    case Token::Null:
      if (!r.try_null()) return false;
      emit(out, std::string_view("null"));
      return true;
    case Token::True:
    case Token::False: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      emit(out, b ? std::string_view("true") : std::string_view("false"));
      return true;
    }
    case Token::Number: {
      std::string_view number;
      bool integer = false;
      if (!r.read_number_text(number, integer, "a number")) return false;
      // An integer literal is held as a machine integer, written back as the same decimal text;
      // only a negative zero comes back as "0". Other numbers keep their literal text.
      emit(out, integer && number == "-0" ? std::string_view("0") : number);
      return true;
    }
    case Token::String: {
      std::string_view s;
      if (!r.read_string_view(s, scratch)) return false;
      copy_string(out, s, text);
      return true;
    }
    case Token::Array: {
      if (!r.enter_array()) return false;
      emit(out, '[');
      bool first = true;
      for (;;) {
        const bool was_first = first;
        const int more = r.next_element(first);
        if (more < 0) return false;
        if (more == 0) break;
        if (!was_first) emit(out, ',');
        if (!copy_value(r, out, scratch, text, open)) return false;
      }
      emit(out, ']');
      return true;
    }
    case Token::Object: {
      if (!r.enter_object()) return false;
      emit(out, '{');
      const std::size_t content = out.size();
      const std::size_t first_entry = open ? open->entries.size() : 0;
      const std::size_t first_key = open ? open->keys.size() : 0;
      bool first = true;
      bool ascending = true;
      std::string previous;
      for (;;) {
        const bool was_first = first;
        std::string_view key;
        const int more = r.next_key(first, key, scratch);
        if (more < 0) return false;
        if (more == 0) break;
        if (!was_first) emit(out, ',');
        const std::size_t begin = out.size();
        copy_string(out, key, text);
        emit(out, ':');
        if (open) {
          if (!was_first && ascending) ascending = open->key(open->entries.back()) < key;
          open->entries.push_back({open->keys.size(), key.size(), begin, 0});
          open->keys.append(key);
        } else {
          if (!was_first && !(previous < key)) return false;
          previous.assign(key);
        }
        // The entry is found again by index: the value's own members grow the list.
        const std::size_t entry = open ? open->entries.size() - 1 : 0;
        if (!copy_value(r, out, scratch, text, open)) return false;
        if (open) {
          open->entries.resize(entry + 1);
          open->entries[entry].end = out.size();
        }
      }
      if (open) {
        if (!ascending) sort_members(out, content, *open, first_entry);
        open->entries.resize(first_entry);
        open->keys.resize(first_key);
      }
      emit(out, '}');
      return true;
    }
    default: return false;
  }
}

// A scan of a text for the exact form write_value gives the value it parses to, so that the text
// itself is the copy: no white space; numbers as the reader takes them, an integer "-0" excepted
// (written back as "0"); strings of valid UTF-8 without raw control bytes whose escapes are the
// writer's own (\" \\ \b \t \n \f \r, and \u00xx in lower-case hex for the other bytes below
// 0x20); object keys without escapes in strictly ascending bytewise order; nesting within
// kMaxDepth. Any other text is declined, though some (a key with an escape, deeper nesting) would
// be copied unchanged as well: the member-by-member copy then decides.
class WrittenForm {
 public:
  static constexpr int kMaxDepth = 64;

  explicit WrittenForm(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

  bool whole() const {
    const char* p = value(begin_, end_, 0);
    return p != nullptr && p == end_;
  }

 private:
  // Each scan takes the position of what it reads and answers the position just past it, or null
  // when the text there is not of the written form: the position is a value, kept in a register
  // through the nested scans rather than stored and read back at every byte. A scalar is scanned
  // where it stands, in the loop of the object or array that holds it; only a nested object or
  // array is a call.
  [[gnu::always_inline]] static const char* value(const char* p, const char* end, int depth) {
    if (p == end) return nullptr;
    switch (*p) {
      case '{': return object(p, end, depth);
      case '[': return array(p, end, depth);
      case '"': return string<false>(p + 1, end);
      case 't': return literal(p, end, "true");
      case 'f': return literal(p, end, "false");
      case 'n': return literal(p, end, "null");
      default: return number(p, end);
    }
  }

  [[gnu::noinline]] static const char* object(const char* p, const char* end, int depth) {
    if (depth >= kMaxDepth) return nullptr;
    ++p;
    if (p < end && *p == '}') return p + 1;
    std::string_view previous;
    for (bool first = true;; first = false) {
      if (p == end || *p != '"') return nullptr;
      const char* key = ++p;
      p = string<true>(p, end);
      if (p == nullptr) return nullptr;
      const std::string_view name(key, static_cast<std::size_t>(p - 1 - key));
      if (!first && !(previous < name)) return nullptr;
      previous = name;
      if (p == end || *p != ':') return nullptr;
      p = value(p + 1, end, depth + 1);
      if (p == nullptr || p == end) return nullptr;
      if (*p == '}') return p + 1;
      if (*p != ',') return nullptr;
      ++p;
    }
  }

  [[gnu::noinline]] static const char* array(const char* p, const char* end, int depth) {
    if (depth >= kMaxDepth) return nullptr;
    ++p;
    if (p < end && *p == ']') return p + 1;
    for (;;) {
      p = value(p, end, depth + 1);
      if (p == nullptr || p == end) return nullptr;
      if (*p == ']') return p + 1;
      if (*p != ',') return nullptr;
      ++p;
    }
  }

  // After the opening quote, through the closing one. An object key (kKey) is declined at an
  // escape. Plain bytes are passed sixteen or eight at a time, straight to the first byte that is
  // not (a quote, a backslash, a control byte, or the start of a multi-byte sequence); the last few
  // one at a time.
  template <bool kKey>
  [[gnu::always_inline]] static const char* string(const char* p, const char* end) {
    for (;;) {
      p = word_scan::skip_plain(p, end);
      if (p == end) return nullptr;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') return p + 1;
      if (c == '\\') {
        if constexpr (kKey) return nullptr;
        p = escape(p, end);
        if (p == nullptr) return nullptr;
        continue;
      }
      if (c < 0x20) return nullptr;
      if (c < 0x80) {
        ++p;
        continue;
      }
      const std::size_t n = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                  reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return nullptr;
      p += n;
    }
  }

  // An escape as write_string writes one, from its backslash.
  static const char* escape(const char* p, const char* end) {
    if (end - p < 2) return nullptr;
    switch (p[1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r': return p + 2;
      case 'u': break;
      default: return nullptr;
    }
    if (end - p < 6 || p[2] != '0' || p[3] != '0') return nullptr;
    const char hi = p[4], lo = p[5];
    const bool lower_hex = (lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f');
    if ((hi != '0' && hi != '1') || !lower_hex) return nullptr;
    const unsigned byte = (hi == '1' ? 16u : 0u) + static_cast<unsigned>(lo <= '9' ? lo - '0' : lo - 'a' + 10);
    // The bytes with a short escape are never written in the long form.
    if (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') return nullptr;
    return p + 6;
  }

  template <std::size_t N>
  static const char* literal(const char* p, const char* end, const char (&word)[N]) {
    if (static_cast<std::size_t>(end - p) < N - 1 || std::memcmp(p, word, N - 1) != 0) return nullptr;
    return p + N - 1;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, not the integer "-0".
  [[gnu::always_inline]] static const char* number(const char* p, const char* end) {
    const char* start = p;
    auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++p;
      return true;
    };
    if (*p == '-') ++p;
    if (!digit()) return nullptr;
    if (*p == '0') {
      ++p;
      if (digit()) return nullptr;
    } else {
      digits();
    }
    bool integer = true;
    if (p < end && *p == '.') {
      integer = false;
      ++p;
      if (!digits()) return nullptr;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return nullptr;
    }
    if (integer && p - start == 2 && start[0] == '-' && start[1] == '0') return nullptr;
    return p;
  }

  const char* begin_;
  const char* end_;
};

template <class Out>
bool copy_text(Out& out, std::string_view text, OpenMembers* open) {
  // A text already in the written form (what the stores write) is its own copy.
  if (WrittenForm(text).whole()) {
    emit(out, text);
    return true;
  }
  const std::size_t mark = out.size();
  Reader r(text, false);
  std::string scratch;
  if (copy_value(r, out, scratch, text, open) && r.finish()) return true;
  cut(out, mark);
  return false;
}

}  // namespace

bool is_written_form(std::string_view text) { return WrittenForm(text).whole(); }

bool write_reparsed(std::string& out, std::string_view text) { return copy_text(out, text, nullptr); }

bool write_reparsed(TextBuffer& out, std::string_view text) { return copy_text(out, text, nullptr); }

bool write_as_parsed(std::string& out, std::string_view text) {
  thread_local OpenMembers open;
  open.entries.clear();
  open.keys.clear();
  return copy_text(out, text, &open);
}

}  // namespace quarn::json
