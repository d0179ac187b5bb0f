/*
 * Converts announcement kinds between their two JSON shapes and the C++ struct. The reader
 * branches on the next token: a string goes through the name enum's codec, an object is read whole
 * and judged by its single member. The writer first builds a JSON value with
 * announcement_kind_to_value, so a kind has one written shape however it is reached.
 */
#include "quarnnode/vocabulary.hpp"

namespace quarn::json {

using quarn::quarnnode::AnnouncementKind;
using quarn::quarnnode::AnnouncementKindName;

bool Codec<AnnouncementKind>::read(Reader& r, AnnouncementKind& out) {
  const Reader::Mark start = r.mark();
  // Refusals of a value already read point at its start, as the reader's own do.
  auto refuse = [&](std::string_view expecting) {
    r.rewind(start);
    return r.fail_invalid_type(expecting);
  };
  if (r.peek() == Token::String) {
    AnnouncementKindName name{};
    if (!Codec<AnnouncementKindName>::read(r, name)) return false;
    // The custom kind carries a text, so its bare name says too little.
    if (name == AnnouncementKindName::Custom) return refuse("enum AnnouncementKind");
    out = AnnouncementKind{name, {}};
    return true;
  }
  if (r.peek() != Token::Object) return r.fail_invalid_type("enum AnnouncementKind");
  Value v;
  if (!r.read_value(v)) return false;
  const Object& o = *v.if_object();
  // Both {} and an object with two members stop here, which is what makes front() below usable.
  if (o.size() != 1) return refuse("enum AnnouncementKind");
  const Member& m = o.members().front();
  if (m.key == "custom") {
    if (!m.value.is_string()) return refuse("enum AnnouncementKind");
    out = AnnouncementKind{AnnouncementKindName::Custom, std::string(*m.value.as_string())};
    return true;
  }
  // {"<name>": null} names a kind without data.
  auto name = from_wire_name<AnnouncementKindName>(m.key);
  // "custom" was handled above, so a name found here is one without data.
  if (!name) {
    const auto& d = Describe<AnnouncementKindName>::def;
    return r.fail(unknown_message("variant", m.key, std::span<const std::string_view>(d.wires)));
  }
  // {"deprecation": null} is accepted and written back as "deprecation"; {"deprecation": "x"} is
  // refused.
  if (!m.value.is_null()) return refuse("enum AnnouncementKind");
  out = AnnouncementKind{*name, {}};
  return true;
}

void Codec<AnnouncementKind>::write(std::string& out, const AnnouncementKind& v) {
  write_value(out, quarn::quarnnode::announcement_kind_to_value(v));
}

}  // namespace quarn::json

namespace quarn::quarnnode {

json::Value announcement_kind_to_value(const AnnouncementKind& kind) {
  // Text held beside any other name is not written.
  if (kind.name == AnnouncementKindName::Custom) {
    json::Object o;
    o.insert_or_assign("custom", json::Value(kind.custom));
    return json::Value(std::move(o));
  }
  return json::Value(std::string(json::wire_name(kind.name)));
}

}  // namespace quarn::quarnnode
