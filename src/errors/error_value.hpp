// ErrorValue: the one representation behind every error family of the engine.
//
// An error is a variant of its family (an index into the family's constant table) plus the
// variant's fields. The table row says everything the error needs to render itself: its
// diagnostic name, its kind token, its display template and which field goes into which slot in
// which form. So a family is a table and a few factory functions; the texts live in one place,
// next to each other, where they can be compared with what the system promises.
//
// Three operations: display() (the human text that messages and logs carry), debug() (the
// diagnostic form: `Name`, `Name(a, b)` or `Name { x: a, y: b }`) and cause() (the nested error
// for the few variants that report one).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/quoted.hpp"

namespace quarn::errors {

using TimePoint = text::TimePoint;

class ErrorValue;
// A nested error is kept whole (not as text) so that cause() can hand it out and debug() can show
// its own diagnostic form. Shared because error values are copied freely and nesting is rare.
using Nested = std::shared_ptr<const ErrorValue>;

using Value = std::variant<std::string,               // text (also static texts)
                           std::int64_t,              // signed integer
                           std::uint64_t,             // unsigned integer
                           double,                    // floating point
                           std::vector<std::string>,  // list of texts
                           TimePoint,                 // date-time
                           Nested>;                   // nested error

// One variant of a family.
//   fields: the field names in order, comma separated; wrapped in parentheses when the fields are
//           unnamed (the diagnostic form then shows them as a tuple); empty for no fields.
//   slots:  one pair of characters per "{}" of `text`: the field index ('0'..'9') and the form:
//           'p' plain, 'q' quoted, 'l' list, 't' date-time, 'n' number of entries of a list.
//   token:  the kind token; empty when the token is the nested error's in field 0.
//   cause:  field 0 is a nested error reported as cause().
struct VariantSpec {
  std::string_view name;
  std::string_view token;
  std::string_view text;
  std::string_view fields;
  std::string_view slots;
  bool cause = false;
};

class ErrorValue {
 public:
  // Index of the variant in its family's table.
  std::uint8_t index() const { return index_; }
  std::string_view variant_name() const { return spec().name; }
  // The kind token (a family may override it, see TableStoreError).
  std::string_view token() const;
  std::string display() const;
  std::string debug() const;
  // The nested error reported as cause, or nullptr.
  const ErrorValue* cause() const;

  const std::vector<Value>& fields() const { return fields_; }
  // Typed field access; nullptr when the field is absent or of another type.
  const std::string* text_field(std::size_t i) const;
  const ErrorValue* nested_field(std::size_t i) const;

 protected:
  ErrorValue(std::span<const VariantSpec> table, std::uint8_t index, std::vector<Value> fields)
      : table_(table.data()), index_(index), fields_(std::move(fields)) {}
  const VariantSpec& spec() const { return table_[index_]; }

 private:
  const VariantSpec* table_;
  std::uint8_t index_;
  std::vector<Value> fields_;
};

inline std::string to_string(const ErrorValue& e) { return e.display(); }

// Base of each family: typed variant access and the family's kind token.
template <class Derived, class KindT>
class ErrorFamily : public ErrorValue {
 public:
  using Kind = KindT;
  Kind variant() const { return static_cast<Kind>(index()); }
  std::string_view kind() const { return token(); }

 protected:
  ErrorFamily(Kind k, std::vector<Value> f)
      : ErrorValue(Derived::table(), static_cast<std::uint8_t>(k), std::move(f)) {}
};

// Helpers for the families' factory functions.
template <class E>
Nested nest(E e) {
  return std::make_shared<const E>(std::move(e));
}
inline Value u64(std::uint64_t v) { return Value{v}; }
inline Value i64(std::int64_t v) { return Value{v}; }
inline Value list(std::vector<std::string> v) { return Value{std::move(v)}; }

}  // namespace quarn::errors
