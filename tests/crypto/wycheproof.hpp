// A small JSON reader for the Wycheproof vector files, enough for their shape (objects, arrays,
// strings, numbers, literals). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/crypto/encoding.hpp"

namespace wycheproof {

// One node of the parsed tree, which owns its children by value. The type tells which field is
// filled: items for an array, members for an object, text for the rest. The accessors don't check
// it, so str() on an array gives an empty string.
struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  std::string text;  // string contents, or the number's digits, or "true"/"false"
  std::vector<Value> items;
  // A vector keeps the members in file order. A repeated key is stored twice, and find() returns
  // the first.
  std::vector<std::pair<std::string, Value>> members;

  // The pointer leads into this Value and lasts only as long as members stays unchanged.
  const Value* find(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Throws on an absent key, so a misspelt name stops the test instead of reading as empty. Use
  // find() for members that may be missing.
  const Value& operator[](const std::string& key) const {
    const Value* v = find(key);
    if (v == nullptr) throw std::runtime_error("missing member " + key);
    return *v;
  }
  const std::string& str() const { return text; }
  // Converts on demand. std::stoll stops at the first character that doesn't fit, so "1.5" gives
  // 1, and it throws on text such as "true".
  long long num() const { return std::stoll(text); }
  std::vector<std::uint8_t> hex() const {
    auto r = quarn::crypto::hex_decode(text);
    if (!r) throw std::runtime_error("bad hex: " + text);
    return *r;
  }
  bool has_flag(const std::string& flag) const {
    const Value* f = find("flags");
    if (f == nullptr) return false;
    for (const auto& item : f->items) {
      if (item.text == flag) return true;
    }
    return false;
  }
};

// Recursive descent over one string: value() calls itself for nested arrays and objects, and i_ is
// the next unread character, which only moves forward. Make a new Parser for each text, since
// parse() doesn't rewind.
class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}
  Value parse() {
    Value v = value();
    ws();
    if (i_ != s_.size()) throw std::runtime_error("trailing data");
    return v;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // Skips whitespace first, so i_ stands on the returned character and a caller can consume it
  // with a plain ++i_.
  char peek() {
    ws();
    if (i_ >= s_.size()) throw std::runtime_error("unexpected end");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++i_;
  }
  Value value() {
    const char c = peek();
    Value v;
    if (c == '{') {
      v.type = Value::Type::Object;
      ++i_;
      // The empty object is handled before the loop, because each round of the loop starts by
      // demanding a key.
      if (peek() == '}') {
        ++i_;
        return v;
      }
      for (;;) {
        std::string key = string();
        expect(':');
        v.members.emplace_back(std::move(key), value());
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.type = Value::Type::Array;
      ++i_;
      if (peek() == ']') {
        ++i_;
        return v;
      }
      for (;;) {
        v.items.push_back(value());
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.type = Value::Type::String;
      v.text = string();
      return v;
    }
    // A bare token runs to the next comma, closing bracket or whitespace, so in {"a":12} the text
    // is "12" and the brace is left for the caller.
    const std::size_t start = i_;
    while (i_ < s_.size() && std::string_view(",]} \n\r\t").find(s_[i_]) == std::string_view::npos) ++i_;
    v.text = s_.substr(start, i_ - start);
    if (v.text == "null") {
      v.type = Value::Type::Null;
    } else if (v.text == "true" || v.text == "false") {
      v.type = Value::Type::Bool;
    } else {
      // Digits stay as text and aren't checked here; num() converts them when asked.
      v.type = Value::Type::Number;
    }
    return v;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        const char e = s_[i_++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'u': {
            const unsigned cp = std::stoul(s_.substr(i_, 4), nullptr, 16);
            i_ += 4;
            out.push_back(cp < 0x80 ? static_cast<char>(cp) : '?');  // only comments use these
            break;
          }
          // Quote, backslash and slash stand for themselves.
          default: out.push_back(e);
        }
      } else {
        out.push_back(c);
      }
    }
    ++i_;
    return out;
  }

  std::string s_;
  std::size_t i_ = 0;
};

// Loads testvectors_v1/<name>.
inline Value load(const std::string& name) {
  const std::string path = std::string(QUARN_TESTDATA_DIR) + "/wycheproof/testvectors_v1/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Parser(ss.str()).parse();
}

// Calls fn(group, test) for every test of the file; counts them.
template <class Fn>
std::size_t for_each_test(const Value& root, Fn&& fn) {
  std::size_t n = 0;
  for (const auto& group : root["testGroups"].items) {
    for (const auto& test : group["tests"].items) {
      // Labels each failure inside fn with the case's id. The comment member is optional, hence
      // find() before the throwing operator[].
      SCOPED_TRACE("tcId " + test["tcId"].text + " " + (test.find("comment") ? test["comment"].text : ""));
      fn(group, test);
      ++n;
    }
  }
  return n;
}

}  // namespace wycheproof
