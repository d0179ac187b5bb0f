// UUID text as the secrets store reads and writes it.
//
// Accepted: 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form (36 characters), that form in
// braces (38) and the URN form "urn:uuid:" + hyphenated (45), digits in either case. Written: the
// hyphenated lower-case form, which is also what SQLite columns hold and compare against.
//
// A text that does not parse is described by its first fault:
//   "invalid length: found {}", "invalid character: found `{}` at {}",
//   "invalid group count: expected 5, found {}", "invalid group length in group {}: expected {}, found {}".
// Callers wrap the description in "uuid parse: {}".
#pragma once

#include <string>
#include <string_view>

#include "errors/secrets.hpp"
#include "store/postgres/types.hpp"
#include "util/result.hpp"

namespace quarn::secrets {

using Uuid = store::pg::Uuid;

// The UUID, or the description of the first fault.
Result<Uuid, std::string> parse_uuid_text(std::string_view text);

// The same, as the InvalidArgument "uuid parse: {}" of an argument.
Result<Uuid, errors::SecretsError> parse_uuid_argument(std::string_view text);

// A fresh random version-4 UUID. A failing random source is a panic (an exception with the text
// "could not retrieve random bytes for uuid: {}"), which the binding raises as VornQueryError.
Uuid new_v4_uuid();

}  // namespace quarn::secrets
