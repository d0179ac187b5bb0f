// What the telemetry and time-series methods share: the error answer, the level and time
// arguments and the consolidation request's reader. Included by the methods files alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/pyerr.hpp"
#include "store/common/time.hpp"
#include "telemetry/records.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

// A telemetry answer with its error raised as telemetry_error_to_pyerr gives it.
template <class T>
Result<T, PyErrRecord> telemetry_answer(Result<T, errors::TelemetryError> r) {
  if (!r) return fail(telemetry_error_to_pyerr(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The JSON readers take any offset, so a year-9999 time west of UTC lands in year 10000, which no
// backend or text form holds: refused as the time reader refuses a field out of range.
inline std::optional<PyErrRecord> telemetry_time_out_of_range(std::string_view what, json::Timestamp t) {
  constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  if (t.seconds <= kLastSecond) return std::nullopt;
  return PyErrRecord::make(PyExc::ValueError, fmt::concat(what, " decode: input is out of range"));
}

inline Result<telemetry::ConsolidationRequest, PyErrRecord> decode_consolidation_request(std::string_view text) {
  auto req = decode_json_arg<telemetry::ConsolidationRequest>("ConsolidationRequest", text);
  if (!req) return fail(std::move(req.error()));
  for (json::Timestamp t : {req->period_start, req->period_end}) {
    if (auto bad = telemetry_time_out_of_range("ConsolidationRequest", t)) return fail(std::move(*bad));
  }
  return std::move(*req);
}

// The level, byte for byte one of the four tokens.
inline Result<telemetry::ConsolidationLevel, PyErrRecord> level_arg(std::string_view text) {
  auto level = telemetry::parse_level(text);
  if (!level) return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat("unknown level: ", text)));
  return *level;
}

// An RFC 3339 time argument with its offset, cut to microseconds; `name` heads the ValueError
// ("from parse: premature end of input").
inline Result<json::Timestamp, PyErrRecord> time_arg(std::string_view name, std::string_view text) {
  auto t = quarn::parse_rfc3339(text);
  if (!t) return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat(name, " parse: ", t.error())));
  const json::Timestamp ts = json::Timestamp::from_sys_micros(*t);
  if (ts.seconds > 253402300799) {
    return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat(name, " parse: input is out of range")));
  }
  return ts;
}

}  // namespace quarn::ffi
