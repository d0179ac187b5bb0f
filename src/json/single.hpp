// Single-precision numbers that must read back after they are stored.
//
// A JSON number read into a 32-bit float can become something no JSON text holds or no reader takes
// back: beyond the float range it is an infinity (written as null, which the readers refuse), and
// a nonzero value below the smallest float becomes 0 (a value the producer did not give, and which
// a positive-only column refuses). Single refuses both at reading, as an invalid value, so every
// stored Single reads back as the number it is. Any other number keeps the nearest float; integers
// are taken too. Written as the shortest decimal of the float (append_float).
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace quarn::json {

struct Single {
  float value = 0;
  friend bool operator==(const Single&, const Single&) = default;
};

// The float a double becomes, or none when it is outside what a float keeps (beyond its range, or
// nonzero and below its smallest value). Shared by the JSON reader and the stores' row readers.
inline std::optional<float> exact_enough_f32(double d) {
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  const float f = static_cast<float>(d);
  if (f == 0.0f && d != 0.0) return std::nullopt;
  return f;
}

template <>
struct Codec<Single> {
  static bool read(Reader& r, Single& out) {
    std::string_view text;
    bool integer = false;
    if (!r.read_number_text(text, integer, "f32")) return false;
    auto d = number_text_to_f64(text);
    auto f = d ? exact_enough_f32(*d) : std::nullopt;
    if (!f) return r.fail_invalid_value("floating point `" + std::string(text) + "`", "a number single precision keeps");
    out.value = *f;
    return true;
  }
  static void write(std::string& out, Single v) { append_float(out, v.value); }
};

// A JSON value that may be anything but null (a required free-form document).
struct Document {
  Value value;
};

template <>
struct Codec<Document> {
  static bool read(Reader& r, Document& out) {
    if (r.peek() == Token::Null) return r.fail_invalid_type("a JSON value other than null");
    return r.read_value(out.value);
  }
  static void write(std::string& out, const Document& v) { write_value(out, v.value); }
};

}  // namespace quarn::json
