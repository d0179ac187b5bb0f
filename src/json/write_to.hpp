// Writing JSON texts into room the caller has sized, for row writers that size their output once
// for many members instead of growing a string member by member.
#pragma once

#include <string_view>

namespace quarn::json {

// What write_string appends for `s`, written at `dst`, which has room for 6 * s.size() + 2 bytes;
// answers the end of what was written.
char* write_string_to(char* dst, std::string_view s);

}  // namespace quarn::json
