/*
 * Turns C++ values into statement parameters in PostgreSQL's binary format, and converts UUIDs to
 * and from text. Each factory function tags a PgParam with a kind and stores the value in the
 * field that suits it: text and raw bytes, an integer, a double or a list of elements. From then
 * on the kind alone selects the branch: accepts() matches it against the placeholder's type,
 * check_content() looks for U+0000, and encode() writes the bytes. encode() repeats neither check,
 * so both have to come before it.
 */
#include "store/postgres/types.hpp"

#include <bit>
#include <cstring>

namespace quarn::store::pg {
namespace {

// Microseconds from the Unix epoch to PostgreSQL's epoch (2000-01-01 00:00:00 UTC).
constexpr std::int64_t kPgEpochOffsetUs = 946'684'800'000'000;

// Appends the most significant byte first, as the wire format wants. Shifting makes the result
// independent of the host's byte order: 0x01020304 appends 01 02 03 04.
void put_be32(std::string& out, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  // The length is explicit because the four bytes have no terminator and may themselves be zero.
  out.append(b, 4);
}
void put_be64(std::string& out, std::uint64_t v) {
  put_be32(out, static_cast<std::uint32_t>(v >> 32));
  put_be32(out, static_cast<std::uint32_t>(v));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A JSON text that holds U+0000: raw, or as the escape \u0000 inside a string.
bool json_has_nul(std::string_view s) {
  if (has_nul(s)) return true;
  // The bound leaves room for the character after a backslash, so a lone backslash at the end is
  // passed over.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    // The escape takes six characters, i to i + 5, so a truncated one at the end of the text does
    // not match.
    if (s[i + 1] == 'u' && i + 5 < s.size() && s.substr(i + 2, 4) == "0000") return true;
    ++i;  // skip the escaped character, so "\\u0000" (an escaped backslash) does not count
  }
  return false;
}

bool is_text_type(Oid t) {
  return t == oid::kText || t == oid::kVarchar || t == oid::kBpchar || t == oid::kName || t == oid::kUnknown;
}

// Builds the binary form of a one-dimensional array: a 12-byte header, then the element count and
// lower bound, then each element behind its length. One text element "ab" gives 12 + 8 + 4 + 2 =
// 26 bytes.
std::string encode_array(Oid elem, std::span<const std::string> items, bool jsonb_elems) {
  std::string out;
  // An empty array has zero dimensions and ends after the 12-byte header; count and lower bound
  // belong to a dimension and are left out.
  put_be32(out, items.empty() ? 0 : 1);  // dimensions
  put_be32(out, 0);                      // no NULL elements
  put_be32(out, elem);
  if (!items.empty()) {
    put_be32(out, static_cast<std::uint32_t>(items.size()));
    put_be32(out, 1);  // lower bound
    for (const auto& s : items) {
      // The length covers the jsonb version byte but not the length field itself: "{}" is
      // announced as 3 bytes for jsonb and 2 for json.
      put_be32(out, static_cast<std::uint32_t>(s.size() + (jsonb_elems ? 1 : 0)));
      if (jsonb_elems) out.push_back('\x01');
      out.append(s);
    }
  }
  return out;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which lets Uuid::parse test both
// digits of a pair by sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string type_name(Oid type) {
  switch (type) {
    case oid::kBool: return "bool";
    case oid::kBytea: return "bytea";
    case oid::kName: return "name";
    case oid::kInt8: return "int8";
    case oid::kInt2: return "int2";
    case oid::kInt4: return "int4";
    case oid::kText: return "text";
    case oid::kOid: return "oid";
    case oid::kJson: return "json";
    case oid::kJsonArray: return "json[]";
    case oid::kFloat4: return "float4";
    case oid::kFloat8: return "float8";
    case oid::kUnknown: return "unknown";
    case oid::kBpchar: return "bpchar";
    case oid::kVarchar: return "varchar";
    case oid::kBpcharArray: return "bpchar[]";
    case oid::kTextArray: return "text[]";
    case oid::kVarcharArray: return "varchar[]";
    case oid::kTimestamp: return "timestamp";
    case oid::kTimestamptz: return "timestamptz";
    case oid::kNumeric: return "numeric";
    case oid::kUuid: return "uuid";
    case oid::kJsonb: return "jsonb";
    case oid::kJsonbArray: return "jsonb[]";
    case oid::kUuidArray: return "uuid[]";
    case oid::kFloat8Array: return "float8[]";
    case oid::kTimestamptzArray: return "timestamptz[]";
    default: return "oid " + std::to_string(type);
  }
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  Uuid u;
  std::size_t n = 0;
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  for (std::size_t i = 0; i < text.size();) {
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23. Every
    // group is even in length, so a pair of digits never straddles a hyphen.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // A hyphen anywhere else yields -1 here and fails the parse, as does a pair cut off by the end
    // of the text.
    int hi = hex_value(text[i]), lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || n >= 16) return std::nullopt;
    u.bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != 16) return std::nullopt;
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the places
    // parse() expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

PgParam null() { return PgParam(); }
PgParam text(std::string_view value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Text;
  // The parameter keeps its own copy, so the caller's buffer may go away before encode() runs.
  p.str_ = value;
  return p;
}
PgParam boolean(bool value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Bool;
  p.int_ = value ? 1 : 0;
  return p;
}
PgParam int4(std::int32_t value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Int4;
  p.int_ = value;
  return p;
}
PgParam int8(std::int64_t value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Int8;
  p.int_ = value;
  return p;
}
PgParam float8(double value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Float8;
  p.float_ = value;
  return p;
}
PgParam timestamptz(Timestamp value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Timestamptz;
  // Stays relative to the Unix epoch here; encode() moves it to PostgreSQL's epoch.
  // timestamptz_array() moves its elements at once, so the two must not be mixed.
  p.int_ = value.time_since_epoch().count();
  return p;
}
PgParam json(std::string_view value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Json;
  p.str_ = value;
  return p;
}
PgParam jsonb(std::string_view value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Jsonb;
  p.str_ = value;
  return p;
}
PgParam bytea(std::span<const std::uint8_t> value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Bytea;
  p.str_.assign(reinterpret_cast<const char*>(value.data()), value.size());
  return p;
}
PgParam uuid(const Uuid& value) {
  PgParam p;
  p.kind_ = PgParam::Kind::Uuid;
  p.str_.assign(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size());
  return p;
}
PgParam text_array(std::span<const std::string> values) {
  PgParam p;
  p.kind_ = PgParam::Kind::TextArray;
  p.list_.assign(values.begin(), values.end());
  return p;
}
PgParam jsonb_array(std::span<const std::string> values) {
  PgParam p;
  p.kind_ = PgParam::Kind::JsonbArray;
  // Elements are kept as plain text without a version byte, since only encode() knows whether the
  // placeholder is json[] or jsonb[].
  p.list_.assign(values.begin(), values.end());
  return p;
}

PgParam uuid_array(std::span<const Uuid> values) {
  PgParam p;
  p.kind_ = PgParam::Kind::UuidArray;
  p.list_.reserve(values.size());
  // Each element is the 16 raw bytes; the explicit length keeps zero bytes among them.
  for (const Uuid& u : values) p.list_.emplace_back(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
  return p;
}
PgParam float8_array(std::span<const double> values) {
  PgParam p;
  p.kind_ = PgParam::Kind::Float8Array;
  p.list_.reserve(values.size());
  for (double v : values) {
    std::string e;
    // The bit pattern is copied unchanged, so NaN and negative zero keep their exact form.
    put_be64(e, std::bit_cast<std::uint64_t>(v));
    p.list_.push_back(std::move(e));
  }
  return p;
}
PgParam timestamptz_array(std::span<const Timestamp> values) {
  PgParam p;
  p.kind_ = PgParam::Kind::TimestamptzArray;
  p.list_.reserve(values.size());
  for (Timestamp t : values) {
    std::string e;
    // encode() only wraps the list, so elements must already be in wire form. One second past
    // 2000-01-01 00:00:00 UTC is stored as 1,000,000.
    put_be64(e, static_cast<std::uint64_t>(t.time_since_epoch().count() - kPgEpochOffsetUs));
    p.list_.push_back(std::move(e));
  }
  return p;
}

std::string_view PgParam::kind_name() const {
  switch (kind_) {
    case Kind::Null: return "NULL";
    case Kind::Text: return "text";
    case Kind::Bool: return "bool";
    case Kind::Int4: return "int4";
    case Kind::Int8: return "int8";
    case Kind::Float8: return "float8";
    case Kind::Timestamptz: return "timestamptz";
    case Kind::Json: return "json";
    case Kind::Jsonb: return "jsonb";
    case Kind::Bytea: return "bytea";
    case Kind::Uuid: return "uuid";
    case Kind::TextArray: return "text[]";
    case Kind::JsonbArray: return "jsonb[]";
    case Kind::UuidArray: return "uuid[]";
    case Kind::Float8Array: return "float8[]";
    case Kind::TimestamptzArray: return "timestamptz[]";
  }
  return "?";
}

// Matches are by wire form, with no widening: an Int4 is refused for an int8 placeholder because
// it encodes to 4 bytes where 8 are expected.
bool PgParam::accepts(Oid t) const {
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Text: return is_text_type(t);
    case Kind::Bool: return t == oid::kBool;
    case Kind::Int4: return t == oid::kInt4;
    case Kind::Int8: return t == oid::kInt8;
    case Kind::Float8: return t == oid::kFloat8;
    // Both are the same count of microseconds on the wire; a timestamp column then holds the UTC wall time.
    case Kind::Timestamptz: return t == oid::kTimestamptz || t == oid::kTimestamp;
    case Kind::Json:
    case Kind::Jsonb: return t == oid::kJson || t == oid::kJsonb;
    case Kind::Bytea: return t == oid::kBytea;
    case Kind::Uuid: return t == oid::kUuid;
    case Kind::TextArray: return t == oid::kTextArray || t == oid::kVarcharArray;
    case Kind::JsonbArray: return t == oid::kJsonbArray || t == oid::kJsonArray;
    case Kind::UuidArray: return t == oid::kUuidArray;
    case Kind::Float8Array: return t == oid::kFloat8Array;
    case Kind::TimestamptzArray: return t == oid::kTimestamptzArray;
  }
  return false;
}

std::string PgParam::check_content() const {
  switch (kind_) {
    case Kind::Text:
      return has_nul(str_) ? "text contains U+0000" : "";
    case Kind::Json:
    case Kind::Jsonb:
      return json_has_nul(str_) ? "JSON contains U+0000" : "";
    case Kind::TextArray:
      for (const auto& s : list_)
        if (has_nul(s)) return "text array element contains U+0000";
      return "";
    case Kind::JsonbArray:
      for (const auto& s : list_)
        if (json_has_nul(s)) return "JSON array element contains U+0000";
      return "";
    default:
      return "";
  }
}

std::string PgParam::encode(Oid t) const {
  std::string out;
  switch (kind_) {
    // NULL gives an empty string, just as empty text does, so the caller has to tell them apart
    // with is_null().
    case Kind::Null: break;
    case Kind::Text:
    case Kind::Bytea:
    case Kind::Uuid: out = str_; break;
    case Kind::Bool: out.push_back(int_ ? '\x01' : '\x00'); break;
    case Kind::Int4: put_be32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(int_))); break;
    case Kind::Int8: put_be64(out, static_cast<std::uint64_t>(int_)); break;
    case Kind::Float8: put_be64(out, std::bit_cast<std::uint64_t>(float_)); break;
    // Instants before 2000 become negative and travel as two's complement; the Unix epoch itself
    // is sent as -946,684,800,000,000.
    case Kind::Timestamptz: put_be64(out, static_cast<std::uint64_t>(int_ - kPgEpochOffsetUs)); break;
    case Kind::Json:
    case Kind::Jsonb:
      if (t == oid::kJsonb) out.push_back('\x01');  // jsonb's binary format version
      out.append(str_);
      break;
    case Kind::TextArray:
      // The element type in the header has to agree with the placeholder's array type, so
      // varchar[] names varchar rather than text.
      out = encode_array(t == oid::kVarcharArray ? oid::kVarchar : oid::kText, list_, false);
      break;
    case Kind::JsonbArray:
      out = t == oid::kJsonArray ? encode_array(oid::kJson, list_, false) : encode_array(oid::kJsonb, list_, true);
      break;
    case Kind::UuidArray: out = encode_array(oid::kUuid, list_, false); break;
    case Kind::Float8Array: out = encode_array(oid::kFloat8, list_, false); break;
    case Kind::TimestamptzArray: out = encode_array(oid::kTimestamptz, list_, false); break;
  }
  return out;
}

}  // namespace quarn::store::pg
