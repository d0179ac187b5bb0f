// Values that cross the PostgreSQL wire: statement parameters and the value types column reads produce.
//
// Parameters are built with the factory functions below (pg::text, pg::int8, ...). Each one names its PostgreSQL
// type; the client compares it with the type the server inferred for the placeholder and refuses a mismatch before
// the statement runs. Values travel in binary format.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::store::pg {

using Oid = unsigned int;

// Type OIDs of the built-in types the client knows.
namespace oid {
inline constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
                     kJson = 114, kJsonArray = 199, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042,
                     kVarchar = 1043, kBpcharArray = 1014, kTextArray = 1009, kVarcharArray = 1015,
                     kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950, kJsonb = 3802,
                     kJsonbArray = 3807, kUuidArray = 2951, kFloat8Array = 1022,
                     kTimestamptzArray = 1185;
}

// Name of a type OID for messages ("int4", "text[]", or "oid 12345").
std::string type_name(Oid type);

// An instant in UTC with microsecond resolution, the precision PostgreSQL keeps.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

using Bytes = std::vector<std::uint8_t>;

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts the canonical 8-4-4-4-12 form (either case) and the 32-digit form without hyphens.
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;  // lower-case, hyphenated
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A JSON document as text: what the server sends back is kept exactly (numbers keep their digits).
struct Json {
  std::string text;
  friend bool operator==(const Json&, const Json&) = default;
};

// A json or jsonb column's text as a view into the result (jsonb without its version byte): valid
// while the rows are.
struct JsonView {
  std::string_view text;
};

// A numeric column as decimal text ("12.50", "-3", "NaN").
struct Numeric {
  std::string text;
  friend bool operator==(const Numeric&, const Numeric&) = default;
};

class PgParam {
 public:
  enum class Kind : std::uint8_t {
    Null, Text, Bool, Int4, Int8, Float8, Timestamptz, Json, Jsonb, Bytea, Uuid, TextArray, JsonbArray, UuidArray,
    Float8Array, TimestamptzArray
  };

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  std::string_view kind_name() const;

  // Whether a value of this kind may be sent for a placeholder of `server_type`.
  bool accepts(Oid server_type) const;
  // The binary wire form for `server_type` (accepts() must hold; not called for NULL).
  std::string encode(Oid server_type) const;
  // Empty when the value may be sent; otherwise why not (U+0000 in text or JSON).
  std::string check_content() const;

 private:
  friend PgParam null();
  friend PgParam text(std::string_view);
  friend PgParam boolean(bool);
  friend PgParam int4(std::int32_t);
  friend PgParam int8(std::int64_t);
  friend PgParam float8(double);
  friend PgParam timestamptz(Timestamp);
  friend PgParam json(std::string_view);
  friend PgParam jsonb(std::string_view);
  friend PgParam bytea(std::span<const std::uint8_t>);
  friend PgParam uuid(const Uuid&);
  friend PgParam text_array(std::span<const std::string>);
  friend PgParam jsonb_array(std::span<const std::string>);
  friend PgParam uuid_array(std::span<const Uuid>);
  friend PgParam float8_array(std::span<const double>);
  friend PgParam timestamptz_array(std::span<const Timestamp>);

  Kind kind_ = Kind::Null;
  std::string str_;                // text, JSON, bytea, uuid bytes
  std::int64_t int_ = 0;           // bool, int4, int8, timestamptz (microseconds since the Unix epoch)
  double float_ = 0;               // float8
  std::vector<std::string> list_;  // array elements (the fixed-size kinds: each element's binary form)
};

// SQL NULL, accepted for a placeholder of any type.
PgParam null();
PgParam text(std::string_view value);
PgParam boolean(bool value);
PgParam int4(std::int32_t value);
PgParam int8(std::int64_t value);
PgParam float8(double value);
PgParam timestamptz(Timestamp value);
// JSON text; sent to json or jsonb placeholders alike (jsonb normalises it on the server).
PgParam json(std::string_view value);
PgParam jsonb(std::string_view value);
PgParam bytea(std::span<const std::uint8_t> value);
PgParam uuid(const Uuid& value);
PgParam text_array(std::span<const std::string> values);
// Each element is one JSON document as text.
PgParam jsonb_array(std::span<const std::string> values);
// Arrays of fixed-size values without NULL elements, for one statement that sends many rows (UNNEST).
PgParam uuid_array(std::span<const Uuid> values);
PgParam float8_array(std::span<const double> values);
PgParam timestamptz_array(std::span<const Timestamp> values);

// A system_clock time, truncated (floor) to whole microseconds.
inline PgParam timestamptz(std::chrono::system_clock::time_point value) {
  return timestamptz(std::chrono::floor<std::chrono::microseconds>(value));
}
inline PgParam bytea(std::string_view value) {
  return bytea(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// NULL when absent, else make(*value): pg::opt(maybe_name, pg::text).
template <class T, class F>
PgParam opt(const std::optional<T>& value, F make) {
  return value ? make(*value) : null();
}

}  // namespace quarn::store::pg
