// Fountain and aggregation records: the exact-number JSON value, Base64 members, the narrowing of
// stored rows and the JSON answers.
#include "fountain/records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"

namespace quarn::json {

namespace {

// Reads one value with its number literals kept verbatim. Everything else is read as the plain
// value reader does: objects sorted, a repeated key keeping its last value.
bool read_exact(Reader& r, Value& out) {
  // Numbers are handled here because their text must survive, and arrays and objects because a
  // number may sit at any depth inside them, so the recursion has to stay in this function.
  // Strings, booleans and null hold no numbers and go to the plain reader.
  switch (r.peek()) {
    case Token::Number: {
      std::string_view text;
      bool integer = false;
      if (!r.read_number_text(text, integer, "a number")) return false;
      if (text == "-0") {
        // The one integer literal the plain value would rewrite; held as its text instead.
        out.repr() = RawNumber{std::string(text)};
        return true;
      }
      auto v = Value::number(text);
      if (!v) return r.fail_invalid_type("a number");
      out = std::move(*v);
      return true;
    }
    case Token::Array: {
      if (!r.enter_array()) return false;
      Array items;
      bool first = true;
      for (;;) {
        // The answer is three-way: negative means the reader failed, zero means the closing
        // bracket was reached, and anything else means an element follows. The object loop below
        // reads its keys by the same convention.
        int e = r.next_element(first);
        if (e < 0) return false;
        if (e == 0) break;
        Value item;
        if (!read_exact(r, item)) return false;
        items.push_back(std::move(item));
      }
      out = Value(std::move(items));
      return true;
    }
    case Token::Object: {
      if (!r.enter_object()) return false;
      std::vector<Member> members;
      bool first = true;
      std::string scratch;
      for (;;) {
        std::string_view key;
        int k = r.next_key(first, key, scratch);
        if (k < 0) return false;
        if (k == 0) break;
        // The key is copied before the value is read, because the view may point into scratch,
        // which the next key reuses.
        Member m{std::string(key), Value{}};
        if (!read_exact(r, m.value)) return false;
        members.push_back(std::move(m));
      }
      // Members are handed over in document order, which is what lets the later of two equal keys
      // win: {"b":1,"a":2,"b":3} becomes a=2, b=3.
      out = Value(Object::from_unsorted(std::move(members)));
      return true;
    }
    default: return r.read_value(out);
  }
}

}  // namespace

// This specialization is what makes json::decode<ExactJson>, and so parse_exact, go through
// read_exact instead of the plain value reader.
bool Codec<fountain::ExactJson>::read(Reader& r, fountain::ExactJson& out) { return read_exact(r, out.value); }
void Codec<fountain::ExactJson>::write(std::string& out, const fountain::ExactJson& v) { write_value(out, v.value); }

}  // namespace quarn::json

namespace quarn::fountain {

Result<ExactJson, json::Error> parse_exact(std::string_view text) { return json::decode<ExactJson>(text); }

// The position of the word is cast straight to the enum, so kNames must stay in the order of the
// FountainTier values; "t2" is found at index 1 and becomes the tier with value 1. The match is
// exact, so "T2" or an empty word gives nullopt.
std::optional<FountainTier> parse_tier(std::string_view word) {
  static constexpr std::string_view kNames[] = {"full", "t2", "t3", "t4", "t5"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (word == kNames[i]) return static_cast<FountainTier>(i);
  }
  return std::nullopt;
}

// A word outside the three gives nullopt, which is not the same as Unknown: that value stands for
// the literal word "unknown".
std::optional<DescentConsent> parse_consent(std::string_view word) {
  if (word == "active") return DescentConsent::Active;
  if (word == "withdrawn") return DescentConsent::Withdrawn;
  if (word == "unknown") return DescentConsent::Unknown;
  return std::nullopt;
}

// Gives the number of symbols a content keeps at a tier. With 10 source symbols, 4 repair symbols
// and a floor of 6, Full keeps 14, T2 10, T3 8, T4 6 and T5 none.
std::uint64_t tier_keep_count(FountainTier tier, std::uint32_t n_source, std::uint32_t k_repair,
                              std::uint32_t min_viable_symbols) {
  // Widened to 64 bits before any arithmetic, so that n + k cannot wrap when both counts are near
  // the 32-bit limit.
  const std::uint64_t n = n_source, k = k_repair, m = min_viable_symbols;
  switch (tier) {
    case FountainTier::Full: return n + k;
    case FountainTier::T2: return n;
    case FountainTier::T3:
      // Halfway between the source count and the viability floor, never below the floor; n >= 1 here.
      if (m >= n) return n;
      // Here m is below n, so n - m cannot wrap. Half the gap is rounded down: n=10, m=6 gives 10
      // - 2 = 8. With a gap of one the half is zero, and the cap at n - 1 still makes this tier
      // drop a source symbol: n=10, m=9 gives 9, not 10.
      return std::max(m, std::min(n - 1, n - (n - m) / 2));
    // A floor above the source count is cut to n, so this tier does not keep more than T2.
    case FountainTier::T4: return std::min(n, m);
    case FountainTier::T5: return 0;
  }
  return 0;
}

namespace {

StoreError backend(std::string text) { return StoreError::backend(std::move(text)); }

// Stored integers arrive as signed 64-bit values, and this is the checked way down to a narrower
// unsigned type. The sign is tested first, so the cast in the comparison sees no negative value.
// For a 16-bit target 65535 passes, while 65536 and -1 give nullopt.
template <class To>
std::optional<To> narrow(std::int64_t v) {
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<To>::max()) return std::nullopt;
  return static_cast<To>(v);
}

}  // namespace

// Keeps the order of the stored array and moves each string out of the parsed value, which is
// dropped on return. An empty array gives an empty list, and a single element that is not a string
// fails the whole list.
Result<std::vector<std::string>, StoreError> parse_hash_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(backend("parse symbol_hashes: " + value.error().message()));
  json::Array* items = value->if_array();
  if (items == nullptr) return fail(backend("symbol_hashes not a JSON array"));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (json::Value& v : *items) {
    std::string* s = v.if_string();
    if (s == nullptr) return fail(backend("symbol_hashes element not a string"));
    out.push_back(std::move(*s));
  }
  return out;
}

// Relies on the formatter ending its text in a one-letter zone, which is swapped for a numeric
// offset: a text ending in "30Z" then ends in "30+00:00". The PostgreSQL decoder of held rows uses
// it for admitted_at.
std::string stored_time_text(json::Timestamp t) {
  std::string s = json::format_rfc3339(t.truncated_to_micros());
  s.pop_back();  // the "Z"
  s += "+00:00";
  return s;
}

// All parsing and range checks run before the first field is moved, so a bad row yields an error
// and no half-filled manifest. The order of the checks decides which error is reported when
// several columns are bad: hashes, then envelope, then the integers. The row is taken by value so
// that its strings can be moved out.
Result<FountainManifestV1, StoreError> narrow_manifest(RawManifestRow raw) {
  auto hashes = parse_hash_list(raw.symbol_hashes);
  if (!hashes) return fail(std::move(hashes.error()));
  // Parsed with parse_exact, unlike the hash list, because the envelope may hold numbers whose
  // literals must be the same when append_manifest writes them out again.
  auto envelope = parse_exact(raw.envelope);
  if (!envelope) return fail(backend("parse envelope: " + envelope.error().message()));
  FountainManifestV1 m;
  auto version = narrow<std::uint16_t>(raw.manifest_version);
  if (!version) return fail(backend("manifest_version out of u16 range"));
  auto n = narrow<std::uint32_t>(raw.n_source);
  if (!n) return fail(backend("n_source out of u32 range"));
  auto k = narrow<std::uint32_t>(raw.k_repair);
  if (!k) return fail(backend("k_repair out of u32 range"));
  auto size = narrow<std::uint32_t>(raw.symbol_size);
  if (!size) return fail(backend("symbol_size out of u32 range"));
  // A non-negative signed 64-bit value always fits an unsigned one, so the sign is the whole range
  // check.
  if (raw.original_content_length < 0) return fail(backend("original_content_length out of u64 range"));
  auto viable = narrow<std::uint32_t>(raw.min_viable_symbols);
  if (!viable) return fail(backend("min_viable_symbols out of u32 range"));
  m.content_id = std::move(raw.content_id);
  m.corpus_kind = std::move(raw.corpus_kind);
  m.manifest_version = *version;
  m.n_source = *n;
  m.k_repair = *k;
  m.symbol_size = *size;
  m.original_content_length = static_cast<std::uint64_t>(raw.original_content_length);
  m.min_viable_symbols = *viable;
  m.symbol_hashes = std::move(*hashes);
  m.envelope = std::move(*envelope);
  m.signature = std::move(raw.signature);
  m.signature_ml_dsa_65 = std::move(raw.signature_ml_dsa_65);
  m.pqc_key_id = std::move(raw.pqc_key_id);
  return m;
}

// The stored priority column is wider than the field, so a value such as 256 can be read from a
// row but is refused here; 0 to 255 pass.
Result<FountainSymbolV1, StoreError> narrow_symbol(RawSymbolRow raw) {
  auto id = narrow<std::uint32_t>(raw.symbol_id);
  if (!id) return fail(backend("symbol_id out of u32 range"));
  auto priority = narrow<std::uint8_t>(raw.retention_priority);
  if (!priority) return fail(backend("retention_priority out of u8 range"));
  return FountainSymbolV1{std::move(raw.content_id), *id, *priority, std::move(raw.symbol_bytes)};
}

// Fails with a bare text where the other narrowing functions return a StoreError, which leaves it
// to the caller how a bad row is reported.
Result<FountainHeldMeta, std::string> narrow_held(RawHeldRow raw) {
  FountainHeldMeta h;
  if (raw.original_content_length < 0) return fail(std::string("original_content_length out of u64 range"));
  auto n = narrow<std::uint32_t>(raw.n_source);
  if (!n) return fail(std::string("n_source out of u32 range"));
  auto k = narrow<std::uint32_t>(raw.k_repair);
  if (!k) return fail(std::string("k_repair out of u32 range"));
  auto viable = narrow<std::uint32_t>(raw.min_viable_symbols);
  if (!viable) return fail(std::string("min_viable_symbols out of u32 range"));
  auto size = narrow<std::uint32_t>(raw.symbol_size);
  if (!size) return fail(std::string("symbol_size out of u32 range"));
  auto held = narrow<std::uint32_t>(raw.held);
  if (!held) return fail(std::string("held_symbols out of u32 range"));
  h.content_id = std::move(raw.content_id);
  h.corpus_kind = std::move(raw.corpus_kind);
  h.pqc_key_id = std::move(raw.pqc_key_id);
  h.original_content_length = static_cast<std::uint64_t>(raw.original_content_length);
  h.n_source = *n;
  h.k_repair = *k;
  h.min_viable_symbols = *viable;
  h.symbol_size = *size;
  h.held_symbols = *held;
  // Compares counts and nothing else: with a floor of 6, holding 6 is recoverable and holding 5 is
  // not. A floor of 0 makes a content recoverable even with no symbols held.
  h.recoverable = *held >= *viable;
  h.admitted_at = std::move(raw.admitted_at);
  return h;
}

// The sign tests repeat those of the PostgreSQL decoder, so the casts to unsigned below hold
// whatever filled the row. The timestamp stays signed and is carried over without a range test.
Result<AggregationRecordV1, StoreError> narrow_aggregation(RawAggregationRow raw) {
  if (raw.aggregation_level < 0) return fail(backend("aggregation_level out of u64 range"));
  if (raw.fan_in < 0) return fail(backend("fan_in out of u64 range"));
  AggregationRecordV1 r;
  r.aggregate_content_id = std::move(raw.aggregate_content_id);
  r.source_corpus_kind = std::move(raw.source_corpus_kind);
  r.aggregation_level = static_cast<std::uint64_t>(raw.aggregation_level);
  r.fan_in = static_cast<std::uint64_t>(raw.fan_in);
  r.member_commitment = std::move(raw.member_commitment);
  r.aggregation_meta.bytes = std::move(raw.aggregation_meta);
  r.aggregated_at_unix_ms = raw.aggregated_at_unix_ms;
  return r;
}

// ---- JSON texts ------------------------------------------------------------------------------

std::string symbol_hashes_json(const std::vector<std::string>& hashes) { return json::encode(hashes); }

std::string envelope_json(const ExactJson& envelope) { return json::to_text(envelope.value); }

namespace {

void append_u64(std::string& out, std::uint64_t v) { json::Codec<std::uint64_t>::write(out, v); }

// The manifest with its members in bytewise name order.
void append_manifest(std::string& out, const FountainManifestV1& m) {
  // The order is written out by hand, so a new member must be put in its sorted place. A name that
  // is a prefix of another comes first, as "signature" before "signature_ml_dsa_65".
  out.append("{\"content_id\":");
  json::write_string(out, m.content_id);
  out.append(",\"corpus_kind\":");
  json::write_string(out, m.corpus_kind);
  out.append(",\"envelope\":");
  json::write_value(out, m.envelope.value);
  out.append(",\"k_repair\":");
  append_u64(out, m.k_repair);
  out.append(",\"manifest_version\":");
  append_u64(out, m.manifest_version);
  out.append(",\"min_viable_symbols\":");
  append_u64(out, m.min_viable_symbols);
  out.append(",\"n_source\":");
  append_u64(out, m.n_source);
  out.append(",\"original_content_length\":");
  append_u64(out, m.original_content_length);
  out.append(",\"pqc_key_id\":");
  json::write_string(out, m.pqc_key_id);
  out.append(",\"signature\":");
  json::write_string(out, m.signature);
  out.append(",\"signature_ml_dsa_65\":");
  json::write_string(out, m.signature_ml_dsa_65);
  out.append(",\"symbol_hashes\":");
  out.append(symbol_hashes_json(m.symbol_hashes));
  out.append(",\"symbol_size\":");
  append_u64(out, m.symbol_size);
  out.push_back('}');
}

// The decimal text of every byte value, each padded to four characters, with its length.
struct ByteTexts {
  // The entries have no terminator; unused characters stay zero. The fixed width lets the copy in
  // append_byte_elements always move four characters, with the length telling how many of them
  // count.
  char text[256][4] = {};
  std::uint8_t length[256] = {};
};

constexpr ByteTexts make_byte_texts() {
  ByteTexts t;
  for (int v = 0; v < 256; ++v) {
    char digits[3] = {};
    int n = 0;
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    // Whether a digit is written depends on the size of the value, not on the digit being nonzero,
    // so inner zeros stay: 207 gives 2, then 20 % 10 = 0, then 7.
    if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    for (int i = 0; i < n; ++i) t.text[v][i] = digits[i];
    t.length[v] = static_cast<std::uint8_t>(n);
  }
  return t;
}

// Built at compile time, so it needs no initialization at run time and can be read from any
// thread.
constexpr ByteTexts kByteTexts = make_byte_texts();

// The bytes as the elements of a JSON array of integers ("0,255,7"), as the integer writer writes
// each: one to three digits a byte and a comma between, so at most four characters a byte. Written
// straight into the answer, four characters at a time, then cut to the length used.
void append_byte_elements(std::string& out, std::span<const std::uint8_t> bytes) {
  // Without this return the final resize would find no comma to drop and would cut off a character
  // that was in the answer before the call.
  if (bytes.empty()) return;
  const std::size_t start = out.size();
  // Sized for the worst case up front, because p points into the string's buffer and would dangle
  // if the string grew during the loop.
  out.resize(start + 4 * bytes.size() + 4);
  char* p = out.data() + start;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    // Copies filler along with short numbers; the next write covers it or the final cut removes
    // it. For 7, 255 on an empty string, "7" and its filler go to offset 0, a comma to 1, "255" to
    // 2 and a comma to 5; p ends at 6 and the cut to 5 leaves "7,255".
    std::memcpy(p, kByteTexts.text[b], 4);
    p += kByteTexts.length[b];
    *p++ = ',';
  }
  out.resize(static_cast<std::size_t>(p - out.data()) - 1);  // without the last comma
}

// Two to four characters a byte: the answer's size is known before it is written.
void append_symbol(std::string& out, const FountainSymbolV1& s) {
  out.append("{\"content_id\":");
  json::write_string(out, s.content_id);
  out.append(",\"retention_priority\":");
  append_u64(out, s.retention_priority);
  out.append(",\"symbol_bytes\":[");
  append_byte_elements(out, s.symbol_bytes);
  out.append("],\"symbol_id\":");
  append_u64(out, s.symbol_id);
  out.push_back('}');
}

}  // namespace

// The floor and source count appear both inside the manifest and beside it, and the outer members
// are in bytewise name order too.
std::string content_read_json(const FountainContentRead& read) {
  // An estimate that avoids regrowth for large symbol sets: four characters for each symbol byte
  // plus an allowance for names and numbers. It ignores the length of the envelope and the hashes;
  // if these are long, the string simply grows.
  std::size_t reserve = 512;
  for (const auto& s : read.symbols) reserve += 96 + s.content_id.size() + 4 * s.symbol_bytes.size();
  std::string out;
  out.reserve(reserve);
  out.append("{\"manifest\":");
  append_manifest(out, read.manifest);
  out.append(",\"min_viable_symbols\":");
  append_u64(out, read.manifest.min_viable_symbols);
  out.append(",\"n_source\":");
  append_u64(out, read.manifest.n_source);
  out.append(",\"present\":");
  // An envelope-only answer reports 0 whatever the read counted.
  append_u64(out, read.state == ContentState::EnvelopeOnly ? 0 : read.present);
  out.append(",\"state\":");
  // Indexed by the enum value, so the order must match ContentState. The quotes are part of each
  // text because it is appended as it stands.
  static constexpr std::string_view kStates[] = {"\"full\"", "\"partial\"", "\"envelope_only\""};
  out.append(kStates[static_cast<int>(read.state)]);
  // An envelope-only answer leaves the symbols member out altogether, while a full or partial one
  // has it even when the list is empty.
  if (read.state != ContentState::EnvelopeOnly) {
    out.append(",\"symbols\":[");
    for (std::size_t i = 0; i < read.symbols.size(); ++i) {
      if (i) out.push_back(',');
      append_symbol(out, read.symbols[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

std::string held_list_json(const std::vector<FountainHeldMeta>& items) { return json::encode(items); }

std::string aggregation_record_json(const AggregationRecordV1& r) { return json::encode(r); }

std::string aggregation_records_json(const std::vector<AggregationRecordV1>& rs) { return json::encode(rs); }

// ---- U+0000 ----------------------------------------------------------------------------------

namespace {

// Searches the whole view by its length, so a zero character in the middle is found. PostgreSQL
// text values cannot hold this character.
bool nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool value_nul(const json::Value& v) {
  if (const auto* s = v.if_string()) return nul(*s);
  if (const auto* a = v.if_array()) {
    return std::any_of(a->begin(), a->end(), [](const json::Value& x) { return value_nul(x); });
  }
  if (const auto* o = v.if_object()) {
    return std::any_of(o->begin(), o->end(), [](const json::Member& m) { return nul(m.key) || value_nul(m.value); });
  }
  return false;
}

}  // namespace

// Covers each text member, including the envelope at every depth and each hash; the integer
// members cannot hold the character.
bool has_nul(const FountainManifestV1& m) {
  return nul(m.content_id) || nul(m.corpus_kind) || value_nul(m.envelope.value) || nul(m.signature) ||
         nul(m.signature_ml_dsa_65) || nul(m.pqc_key_id) ||
         std::any_of(m.symbol_hashes.begin(), m.symbol_hashes.end(), [](const std::string& h) { return nul(h); });
}

// The content id is the only text in a symbol. Its bytes are not looked at, since zero is an
// ordinary value in binary data.
bool has_nul(const std::vector<FountainSymbolV1>& symbols) {
  return std::any_of(symbols.begin(), symbols.end(), [](const FountainSymbolV1& s) { return nul(s.content_id); });
}

// The metadata bytes are left out for the same reason as symbol bytes: they are stored as binary,
// not as text.
bool has_nul(const AggregationMetaV1& a) {
  return nul(a.aggregate_content_id) || nul(a.source_corpus_kind) || nul(a.member_commitment);
}

}  // namespace quarn::fountain
