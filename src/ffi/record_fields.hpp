// A record's members as the frame reads them into a Python dict: each record type lists its
// members once (name and reader), and the frame builds the dicts straight from the records once
// the interpreter lock is held again, with no value tree between (record_rows.hpp). Free of
// Python.h, so a feature's record file can describe itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::ffi {

// One member's value. Texts and bytes point into the record, or into the scratch text the reader
// was handed (read before the next member is).
struct FieldValue {
  enum class Kind : std::uint8_t { None, Bool, Int, Str, Bytes };
  Kind kind = Kind::None;
  std::int64_t i = 0;
  std::string_view s;

  static FieldValue none() { return {}; }
  static FieldValue boolean(bool b) { return {Kind::Bool, b ? 1 : 0, {}}; }
  static FieldValue integer(std::int64_t v) { return {Kind::Int, v, {}}; }
  static FieldValue str(std::string_view v) { return {Kind::Str, 0, v}; }
  static FieldValue bytes(std::string_view v) { return {Kind::Bytes, 0, v}; }
};

template <class Row>
struct Field {
  std::string_view name;
  FieldValue (*read)(const Row& row, std::string& scratch);
};

// The result kinds the frame converts: a list of dicts, or one dict (None when absent). `Row` names
// its members through `std::span<const Field<Row>> record_fields(const Row*)`, found by argument
// lookup.
template <class Row>
struct RecordList {
  std::vector<Row> rows;
};
template <class Row>
struct OptionalRecord {
  std::optional<Row> row;
};

}  // namespace quarn::ffi
