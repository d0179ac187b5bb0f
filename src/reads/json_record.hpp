// The JSON record helpers of the read records: the strict reader of a record given as an object of
// named members or as an array of its members in order, and the writer of an object's members.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/common/time.hpp"

namespace quarn::reads {

// A JSON string, or null for nothing.
inline bool read_opt_string(json::Reader& r, std::optional<std::string>& out) {
  if (r.try_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!r.read_string(s)) return false;
  out = std::move(s);
  return true;
}

// Reads an object of the named members or an array of exactly that many values; `read_member`
// reads the value of member i. Absent members are left to the caller.
template <std::size_t N, class ReadMember>
inline bool read_struct(json::Reader& r, std::string_view name, const std::array<std::string_view, N>& members,
                 std::array<bool, N>& seen, ReadMember read_member) {
  const json::Token token = r.peek();
  if (token == json::Token::Array) {
    if (!r.enter_array()) return false;
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      const int more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) return r.fail_invalid_length(i, "struct " + std::string(name) + " with " + std::to_string(N) + " elements");
      if (!read_member(r, i)) return false;
      seen[i] = true;
    }
    const int more = r.next_element(first);
    if (more < 0) return false;
    if (more > 0) return r.fail("trailing characters");
    return true;
  }
  if (token != json::Token::Object) return r.fail_invalid_type("struct " + std::string(name));
  if (!r.enter_object()) return false;
  bool first = true;
  std::string scratch;
  for (;;) {
    std::string_view key;
    const int more = r.next_key(first, key, scratch);
    if (more < 0) return false;
    if (more == 0) break;
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i)
      if (members[i] == key) index = i;
    if (index == N) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[index]) return r.fail("duplicate field `" + std::string(key) + "`");
    seen[index] = true;
    if (!read_member(r, index)) return false;
  }
  return true;
}

// Appends one member after the object's opening brace or a previous member.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  void end() { out_.push_back('}'); }

  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_.append("\":");
    return out_;
  }
  void str(std::string_view k, std::string_view v) { json::write_string(key(k), v); }
  void opt_str(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v);
    else key(k).append("null");
  }
  template <class I>
  void integer(std::string_view k, I v) {
    key(k).append(std::to_string(v));
  }
  template <class I>
  void opt_integer(std::string_view k, const std::optional<I>& v) {
    if (v) integer(k, *v);
    else key(k).append("null");
  }
  void real(std::string_view k, double v) {
    std::string& o = key(k);
    if (std::isfinite(v)) json::append_double(o, v);
    else o.append("null");
  }
  void opt_real(std::string_view k, const std::optional<double>& v) {
    if (v) real(k, *v);
    else key(k).append("null");
  }
  void boolean(std::string_view k, bool v) { key(k).append(v ? "true" : "false"); }
  void opt_boolean(std::string_view k, const std::optional<bool>& v) {
    if (v) boolean(k, *v);
    else key(k).append("null");
  }
  void time(std::string_view k, UtcTime t) { json::write_string(key(k), format_rfc3339_z(t)); }
  void opt_time(std::string_view k, const std::optional<UtcTime>& t) {
    if (t) time(k, *t);
    else key(k).append("null");
  }
  void null(std::string_view k) { key(k).append("null"); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace quarn::reads
