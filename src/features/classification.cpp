/*
 * Reads and writes the classifications document and refuses one that holds a U+0000. Text and
 * already parsed values come in through two functions that differ in the decoder they call; both
 * results then pass through refuse_nul, so that check runs on the finished document and not during
 * reading. Decoding reaches the hand-written codec here for the class of a match, where the kind
 * decides what its value may be. Writing appends to one string and makes no such check.
 */
#include "features/classification.hpp"

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/common/columns.hpp"

namespace json = quarn::json;
namespace ft = quarn::features;

namespace quarn::json {

// {"kind": name} for the plain classes, {"kind": "Custom", "value": text}; "value" may stand before
// "kind" and is judged once the kind is known; a plain class takes an absent or null "value". Also
// the two-element list [kind, value].
bool Codec<ft::ContentClass>::read(Reader& r, ft::ContentClass& out) {
  constexpr std::string_view kExpect = "adjacently tagged enum ContentClass";
  // The value of the kind named, at the cursor.
  auto value = [&](ft::ContentClassKind kind) {
    if (kind == ft::ContentClassKind::Custom) return r.read_string(out.custom, "a string");
    // The caller's object may still hold an earlier text. Clearing it keeps custom empty for the
    // plain classes, which matters because the defaulted equality compares it too.
    out.custom.clear();
    if (r.try_null()) return true;
    return r.fail_invalid_type("unit variant ContentClass::" + std::string(wire_name(kind)));
  };
  const Token t = r.peek();
  if (t == Token::Array) {
    if (!r.enter_array()) return false;
    bool first = true;
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) return r.fail_invalid_length(0, kExpect);
    if (!read_word(r, out.kind)) return false;
    e = r.next_element(first);
    if (e < 0) return false;
    // Unlike the object form, the list needs its second element even for a plain class: ["ApiKey",
    // null] reads, while ["ApiKey"] fails here with length 1.
    if (e == 0) return r.fail_invalid_length(1, kExpect);
    if (!value(out.kind)) return false;
    e = r.next_element(first);
    if (e < 0) return false;
    return e == 0 ? true : r.fail("trailing characters");
  }
  if (t != Token::Object) return r.fail_invalid_type(kExpect);
  if (!r.enter_object()) return false;
  bool first = true;
  bool have_kind = false;
  bool have_value = false;
  Reader::Mark value_at{};
  std::string scratch;
  std::string_view key;
  for (;;) {
    const int k = r.next_key(first, key, scratch);
    if (k < 0) return false;
    if (k == 0) break;
    if (key == "kind") {
      if (have_kind) return r.fail("duplicate field `kind`");
      have_kind = true;
      if (!read_word(r, out.kind)) return false;
    } else if (key == "value") {
      if (have_value) return r.fail("duplicate field `value`");
      have_value = true;
      value_at = r.mark();
      if (!r.skip_value()) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (!have_kind) return r.fail("missing field `kind`");
  if (!have_value) {
    if (out.kind == ft::ContentClassKind::Custom) return r.fail("missing field `value`");
    out.custom.clear();
    return true;
  }
  // The members are used up here. Going back to the mark reads the value with the kind known, as
  // in {"value":"x","kind":"Custom"}; returning to end lets the caller go on behind the object
  // instead of inside it.
  const Reader::Mark end = r.mark();
  r.rewind(value_at);
  if (!value(out.kind)) return false;
  r.rewind(end);
  return true;
}

void Codec<ft::ContentClass>::write(std::string& out, const ft::ContentClass& c) {
  out.append(R"({"kind":)");
  write_string(out, wire_name(c.kind));
  if (c.kind == ft::ContentClassKind::Custom) {
    out.append(R"(,"value":)");
    write_string(out, c.custom);
  }
  out.push_back('}');
}

}  // namespace quarn::json

namespace quarn::features {
namespace {

// Tests the five text members a match can hold, two of them inside its address and learning state.
// A text member added to these records must be added here too, or its U+0000 passes.
bool holds_nul(const Classifications& doc) {
  const auto nul = [](std::string_view s) { return text_contains_nul(s); };
  const auto opt_nul = [&](const std::optional<std::string>& s) { return s && nul(*s); };
  for (const auto& component : doc) {
    for (const auto& m : component) {
      if (nul(m.class_.custom) || nul(m.matcher_id) || opt_nul(m.secret_uuid)) return true;
      if (m.learning && nul(m.learning->created_by)) return true;
      // Both address alternatives have a json_path of the same type, so one generic visitor serves
      // them. It returns a pointer into m, which spares a copy of the path.
      const auto* path = std::visit([](const auto& a) { return &a.json_path; }, m.address.v);
      if (opt_nul(*path)) return true;
    }
  }
  return false;
}

Result<Classifications, json::Error> refuse_nul(Result<Classifications, json::Error> c) {
  if (c && holds_nul(*c)) {
    return fail(json::Error{"invalid value: a text holding U+0000, expected a text without U+0000", 0, 0});
  }
  return c;
}

}  // namespace

Result<Classifications, json::Error> parse_classifications(std::string_view text) {
  return refuse_nul(json::decode<Classifications>(text));
}

Result<Classifications, json::Error> classifications_from_value(const json::Value& value) {
  return refuse_nul(json::decode_value<Classifications>(value));
}

std::string classifications_to_json(const Classifications& c) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, c);
  return out;
}

}  // namespace quarn::features
