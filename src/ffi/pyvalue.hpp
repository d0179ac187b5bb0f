// PyValue: a plain C++ tree that the frame turns into Python objects once the interpreter lock
// is held again (dict keys keep their insertion order).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarn::ffi {

class PyValue {
 public:
  enum class Kind : std::uint8_t { None, Bool, Int, UInt, Float, Str, Bytes, List, Dict };

  PyValue() = default;
  static PyValue none() { return PyValue(); }
  static PyValue boolean(bool b) { PyValue v(Kind::Bool); v.i_ = b; return v; }
  static PyValue integer(std::int64_t i) { PyValue v(Kind::Int); v.i_ = i; return v; }
  static PyValue uinteger(std::uint64_t u) { PyValue v(Kind::UInt); v.u_ = u; return v; }
  static PyValue real(double d) { PyValue v(Kind::Float); v.d_ = d; return v; }
  static PyValue str(std::string s) { PyValue v(Kind::Str); v.s_ = std::move(s); return v; }
  static PyValue bytes(std::string b) { PyValue v(Kind::Bytes); v.s_ = std::move(b); return v; }
  static PyValue list() { return PyValue(Kind::List); }
  static PyValue dict() { return PyValue(Kind::Dict); }

  // List: append. Dict: set (a repeated key replaces the earlier value, like a Python dict).
  PyValue& push(PyValue item) { items_.push_back(std::move(item)); return *this; }
  PyValue& set(std::string key, PyValue item) {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) { items_[i] = std::move(item); return *this; }
    keys_.push_back(std::move(key));
    items_.push_back(std::move(item));
    return *this;
  }

  Kind kind() const { return kind_; }
  bool as_bool() const { return i_ != 0; }
  std::int64_t as_int() const { return i_; }
  std::uint64_t as_uint() const { return u_; }
  double as_float() const { return d_; }
  const std::string& as_str() const { return s_; }
  const std::vector<PyValue>& items() const { return items_; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  explicit PyValue(Kind k) : kind_(k) {}
  Kind kind_ = Kind::None;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<std::string> keys_;
  std::vector<PyValue> items_;
};

}  // namespace quarn::ffi
