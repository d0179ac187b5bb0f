// The JSON shapes the Engine's methods read and write, described from their record declarations
// for the method reference (scripts/gen_api_docs.py); the module publishes them as `_json_shapes`.
#pragma once

#include "ffi/py.hpp"

namespace quarn::ffi {

// A new reference to {name: {"kind", "members", ...}} (json/describe.hpp says what each holds),
// or nullptr with the error set.
PyObject* json_shapes();

}  // namespace quarn::ffi
