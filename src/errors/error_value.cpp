/*
 * Renders any error from its table row and its field values. display() walks the row's template
 * and fills each "{}" as the slot string directs, while debug() ignores the template and prints
 * the fields in stored order. Nested errors are rendered by calling the same methods on them, so a
 * chain of wrapped errors unfolds recursively. Nothing here changes the error.
 */
#include "errors/error_value.hpp"

#include <cassert>

namespace quarn::errors {
namespace {

// Joins several lambdas into one visitor; a Value alternative that no lambda accepts stops the
// build.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void append_plain(std::string& out, const Value& v) {
  std::visit(Overloaded{
                 [&](const std::string& s) { out += s; },
                 [&](std::int64_t i) { out += std::to_string(i); },
                 [&](std::uint64_t u) { out += std::to_string(u); },
                 [&](double d) { out += text::float_plain(d); },
                 [&](const std::vector<std::string>& l) { out += text::list_form(l); },
                 [&](const TimePoint& t) { out += text::datetime_form(t); },
                 [&](const Nested& n) { out += n ? n->display() : std::string(); },
             },
             v);
}

// Differs from append_plain in quoting texts, in the float and date-time forms, and in asking a
// nested error for debug() instead of display().
void append_debug(std::string& out, const Value& v) {
  std::visit(Overloaded{
                 [&](const std::string& s) { text::append_quoted(out, s); },
                 [&](std::int64_t i) { out += std::to_string(i); },
                 [&](std::uint64_t u) { out += std::to_string(u); },
                 [&](double d) { out += text::float_debug(d); },
                 [&](const std::vector<std::string>& l) { out += text::list_form(l); },
                 [&](const TimePoint& t) { out += text::rfc3339_form(t); },
                 [&](const Nested& n) { out += n ? n->debug() : std::string(); },
             },
             v);
}

// Only 'q' on a text and 'n' on a list change the output; on a value of another type they fall
// back to the plain form.
void append_slot(std::string& out, const Value& v, char form) {
  switch (form) {
    case 'q':
      if (const auto* s = std::get_if<std::string>(&v)) {
        text::append_quoted(out, *s);
        return;
      }
      break;
    case 'n':
      if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
        out += std::to_string(l->size());
        return;
      }
      break;
    default:
      break;  // 'p', 'l' and 't' follow from the value's own type
  }
  append_plain(out, v);
}

}  // namespace

std::string_view ErrorValue::token() const {
  const auto& s = spec();
  if (!s.token.empty()) return s.token;
  // Follows the wrapping inwards until a row with its own token is found; without a nested error
  // in field 0 the token is empty.
  if (const auto* inner = nested_field(0)) return inner->token();
  return {};
}

std::string ErrorValue::display() const {
  const auto& s = spec();
  std::string out;
  out.reserve(s.text.size() + 32);
  std::size_t slot = 0;
  for (std::size_t i = 0; i < s.text.size(); ++i) {
    if (s.text[i] == '{' && i + 1 < s.text.size() && s.text[i + 1] == '}') {
      // Slot n occupies characters 2n and 2n+1. With "1p0q" the first "{}" prints field 1 plainly
      // and the second prints field 0 quoted. Inserted text goes straight to the output, so a "{}"
      // inside a field value is not expanded.
      assert(slot * 2 + 1 < s.slots.size());
      const auto field = static_cast<std::size_t>(s.slots[slot * 2] - '0');
      const char form = s.slots[slot * 2 + 1];
      if (field < fields_.size()) append_slot(out, fields_[field], form);
      ++slot;
      ++i;
      continue;
    }
    out.push_back(s.text[i]);
  }
  return out;
}

std::string ErrorValue::debug() const {
  const auto& s = spec();
  std::string out(s.name);
  if (fields_.empty()) return out;
  std::string_view names = s.fields;
  const bool tuple = !names.empty() && names.front() == '(';
  if (tuple) {
    out.push_back('(');
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i != 0) out += ", ";
      append_debug(out, fields_[i]);
    }
    out.push_back(')');
    return out;
  }
  out += " { ";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    // On the last name `comma` is npos, and npos + 1 wraps to 0, which would start the list of
    // names over; hence the separate case.
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    if (i != 0) out += ", ";
    out += name;
    out += ": ";
    append_debug(out, fields_[i]);
  }
  out += " }";
  return out;
}

// Without the row's flag no cause is reported, even when field 0 holds a nested error.
const ErrorValue* ErrorValue::cause() const { return spec().cause ? nested_field(0) : nullptr; }

const std::string* ErrorValue::text_field(std::size_t i) const {
  return i < fields_.size() ? std::get_if<std::string>(&fields_[i]) : nullptr;
}

const ErrorValue* ErrorValue::nested_field(std::size_t i) const {
  if (i >= fields_.size()) return nullptr;
  const auto* n = std::get_if<Nested>(&fields_[i]);
  // The pointer is borrowed: it stays valid only while some copy of the error still shares the
  // nested one.
  return n ? n->get() : nullptr;
}

}  // namespace quarn::errors
