#include "store/common/row_json.hpp"

#include <cstring>

#include "json/reparse.hpp"
#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/time.hpp"

namespace quarn::row_json {

bool read_own_time_form(std::string_view raw, json::Timestamp& at, std::string_view& own_form) {
  auto t = read_sqlite_time_form(raw);
  if (!t) return false;
  at = json::Timestamp::from_sys_micros(*t);
  own_form = raw;
  return true;
}

Result<void, errors::TableStoreError> read_time(std::string_view domain, std::string_view raw, json::Timestamp& at,
                                                std::string_view& own_form) {
  if (read_own_time_form(raw, at, own_form)) return {};
  auto t = parse_sqlite_datetime(domain, raw);
  if (!t) return fail(std::move(t.error()));
  at = json::Timestamp::from_sys_micros(*t);
  return {};
}

void member_name(std::string& out, std::string_view name) {
  // One growth of the text for the four marks and the name (member names need no escapes).
  const std::size_t at = out.size();
  out.resize(at + name.size() + 4);
  char* p = out.data() + at;
  *p++ = ',';
  *p++ = '"';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p = ':';
}

void text_member(std::string& out, std::string_view name, std::string_view text) {
  member_name(out, name);
  json::write_string(out, text);
}

void int_member(std::string& out, std::string_view name, long long value) {
  member_name(out, name);
  out.append(std::to_string(value));
}

void time_member(std::string& out, std::string_view name, json::Timestamp t, std::string_view own_form) {
  member_name(out, name);
  if (own_form.empty()) {
    json::Codec<json::Timestamp>::write(out, t);
    return;
  }
  out.push_back('"');
  append_sqlite_time_form_as_rfc3339_z(out, own_form);
  out.push_back('"');
}

Result<void, errors::TableStoreError> json_member(std::string& out, std::string_view domain, std::string_view name,
                                                  const std::optional<std::string_view>& text) {
  if (!text) return {};
  member_name(out, name);
  if (json::write_reparsed(out, *text)) return {};
  // Not in the form the stores write: parse it as a decoded row would, failing alike.
  auto v = decode_json_column(domain, *text);
  if (!v) return fail(std::move(v.error()));
  json::write_value(out, *v);
  return {};
}

}  // namespace quarn::row_json
