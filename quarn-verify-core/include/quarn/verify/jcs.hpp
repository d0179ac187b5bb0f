// RFC 8785 JSON Canonicalization Scheme (JCS).
//
// Members ordered by the UTF-16 code units of their names, strings escaped only where JSON requires
// (everything else, non-ASCII included, as raw UTF-8), numbers converted to the nearest binary64 and
// written in ECMAScript's Number-to-String form. Used where a record is signed over RFC 8785 bytes
// (membership changes, threshold-signed records, key registrations, attestations, traces of schema
// major version 3 and above); the system's own canonical JSON is canonical.hpp.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "quarn/verify/error.hpp"
#include "util/result.hpp"

namespace quarn::verify {

// The RFC 8785 bytes of any JSON value. A number beyond the binary64 range fails the whole call
// with IntegrityCheck "JCS canonicalization failed: invalid float value".
Result<std::string, VerifyError> jcs_canonicalize(const json::Value& value);

// ECMAScript Number::toString of a finite double (0 for either zero). Appends to out.
void append_ecmascript_number(std::string& out, double d);

}  // namespace quarn::verify
