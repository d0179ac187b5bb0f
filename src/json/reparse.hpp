// Copying a stored JSON text into an answer without parsing it into a Value.
#pragma once

#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace quarn::json {

// Writes a JSON text exactly as write_value(out, <the text parsed>) would, without building the
// value. Answers false, leaving `out` as it was, when the text does not parse or holds an object
// whose keys are not in strictly ascending bytewise order (parsing would reorder them or keep only
// the last of a repeated key): the caller then parses the text itself. Text that this writer wrote
// is always copied.
bool write_reparsed(std::string& out, std::string_view text);
// The same into a buffer.
bool write_reparsed(TextBuffer& out, std::string_view text);

// Whether `text` is exactly what write_value writes for the value it parses to, so that the copies
// above are the text itself: compact, numbers as read (no integer "-0"), strings escaped as the
// writer escapes them, object keys in strictly ascending bytewise order. Conservative: false for
// some texts that are copied unchanged all the same (an object key holding an escape, nesting
// deeper than 64 levels).
bool is_written_form(std::string_view text);

// Writes a JSON text exactly as write_value(out, <the text parsed>) would, for every text that
// parses: the members of each object in ascending bytewise key order, the last of a repeated key
// kept. Answers false, leaving `out` as it was, when the text does not parse (the caller parses it
// to learn why). Texts in another key order (a record writer's declared order) cost a reordering
// of their members.
bool write_as_parsed(std::string& out, std::string_view text);

}  // namespace quarn::json
