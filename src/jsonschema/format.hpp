// Grammars of the `format` values this validator can assert (when asked to). Internal to the
// validator; formats it does not know always pass.
#pragma once

#include <string_view>

#include "jsonschema/validator.hpp"

namespace quarn::jsonschema::detail {

bool format_check(std::string_view format, std::string_view s, Draft draft);

}  // namespace quarn::jsonschema::detail
