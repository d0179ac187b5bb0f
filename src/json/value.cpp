/*
 * Turns JSON numbers into text and back, and builds, searches and edits objects. A floating-point
 * number goes through std::to_chars for its shortest digits, then through a layout step that picks
 * plain or scientific form, and the result is kept as raw text. Objects rest on one invariant,
 * members sorted by key without repeats: from_unsorted establishes it, insert_or_assign and erase
 * preserve it, and the binary searches depend on it. The number accessors test which variant
 * alternative is held, so how a number was stored decides which of them answer.
 */
#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/reader.hpp"

namespace quarn::json {

namespace {

// std::string compares its chars as unsigned bytes, which gives the bytewise order that the
// lookups below also assume.
bool key_less(const Member& a, const Member& b) { return a.key < b.key; }

// Lays out shortest digits per the system's number text rule. `sci` is std::to_chars scientific
// output ("d.ddde+XX"), which already holds the shortest digits nearest the exact value.
void layout_shortest(std::string& out, std::string_view sci, int plain_min, int plain_max) {
  char digits[32];
  int k = 0;
  std::size_t i = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over first.
  int exp = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (k > 1 && digits[k - 1] == '0') --k;
  if (exp >= plain_min && exp <= plain_max) {
    // exp is the power of ten of the first digit: "1e-05" gives "0.", four zeros, then "1", so
    // 0.00001.
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(k));
    } else if (exp < k - 1) {
      // "1.234e+01" has k = 4 and exp = 1: two digits before the point and two after, 12.34.
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, static_cast<std::size_t>(k - exp - 1));
    } else {
      // All digits are whole: "1e+02" has k = 1 and exp = 2, so two zeros follow, giving 100.0.
      // The ".0" keeps the text from reading back as an integer literal.
      out.append(digits, static_cast<std::size_t>(k));
      out.append(static_cast<std::size_t>(exp - k + 1), '0');
      out.append(".0");
    }
    return;
  }
  out.push_back(digits[0]);
  if (k > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(k - 1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  // Writing the exponent anew drops the zero padding of to_chars: "e-07" becomes "e-7".
  auto r = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, r.ptr);
}

template <class F>
void append_floating(std::string& out, F d, int plain_min, int plain_max) {
  if (std::isnan(d) || std::isinf(d)) {
    out.append("null");
    return;
  }
  // signbit also catches negative zero, which d < 0 would miss. The sign has to be written before
  // the zero test so that -0.0 keeps it.
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  // d keeps its own type F here: a float widened to double would print the extra digits of the
  // double.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  layout_shortest(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), plain_min, plain_max);
}

}  // namespace

bool contains_nul(const Value& v) noexcept {
  if (const auto* s = v.if_string()) return s->find('\0') != std::string::npos;
  if (const auto* a = v.if_array()) {
    for (const Value& e : *a) {
      if (contains_nul(e)) return true;
    }
    return false;
  }
  if (const auto* o = v.if_object()) {
    for (const Member& m : *o) {
      if (m.key.find('\0') != std::string::npos || contains_nul(m.value)) return true;
    }
  }
  return false;
}

void append_double(std::string& out, double d) { append_floating(out, d, -5, 15); }
void append_double_or_null(std::string& out, double d) {
  if (std::isfinite(d)) append_double(out, d);
  else out += "null";
}
void append_float(std::string& out, float f) { append_floating(out, f, -6, 12); }

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

Object Object::from_unsorted(std::vector<Member> members) {
  Object o;
  // Equal neighbours count as sorted, so repeated keys can still be present after this test and
  // are removed below.
  if (!std::is_sorted(members.begin(), members.end(), key_less)) {
    if (members.size() <= 16) {
      // Stable insertion sort: objects are small, and this needs no temporary buffer.
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (!key_less(members[i], members[i - 1])) continue;
        Member m = std::move(members[i]);
        std::size_t j = i;
        // The strict comparison stops at an equal key, so a later duplicate stays behind the
        // earlier one.
        for (; j > 0 && key_less(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
        members[j] = std::move(m);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), key_less);
    }
  }
  // Of equal keys keep the last one (stable sort kept text order among equals).
  std::size_t w = 0;
  for (std::size_t r = 0; r < members.size(); ++r) {
    // Keys a, a, b: the first a is skipped, the second moves to slot 0 and b to slot 1, leaving w
    // = 2. Since w never passes r, the members still to be compared have not been moved from.
    if (r + 1 < members.size() && members[r].key == members[r + 1].key) continue;
    if (w != r) members[w] = std::move(members[r]);
    ++w;
  }
  members.resize(w);
  o.members_ = std::move(members);
  return o;
}

const Value* Object::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  return (it != members_.end() && it->key == key) ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  // Inserting at the lower bound keeps the order. It may shift or reallocate the members, so
  // references and iterators obtained earlier can become invalid.
  it = members_.insert(it, Member{std::move(key), std::move(value)});
  return it->value;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

Value Value::from_double(double d) {
  if (std::isnan(d) || std::isinf(d)) return Value();
  Value v;
  std::string text;
  append_double(text, d);
  // Whole doubles are stored as raw text too: 1.0 becomes "1.0", so as_i64 and as_u64 return empty
  // for it.
  v.v_ = RawNumber{std::move(text)};
  return v;
}

std::optional<Value> Value::number(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed || !parsed->is_number()) return std::nullopt;
  return std::move(*parsed);
}

Kind Value::kind() const noexcept {
  // The case numbers are positions in Value::Repr, so reordering its alternatives means changing
  // this switch and the is_ tests together.
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // 9223372036854775808 is one past INT64_MAX and gives empty instead of wrapping to a negative
    // number.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* r = std::get_if<RawNumber>(&v_)) return number_text_to_f64(r->text);
  return std::nullopt;
}

void Value::append_number_text(std::string& out) const {
  // The longest 64-bit integer text is 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, hence the append up to r.ptr.
  char buf[24];
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    auto r = std::to_chars(buf, buf + sizeof buf, *u);
    out.append(buf, r.ptr);
  } else if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    auto r = std::to_chars(buf, buf + sizeof buf, *i);
    out.append(buf, r.ptr);
  } else if (const auto* raw = std::get_if<RawNumber>(&v_)) {
    out.append(raw->text);
  }
}

std::string Value::number_text() const {
  std::string s;
  append_number_text(s);
  return s;
}

}  // namespace quarn::json
