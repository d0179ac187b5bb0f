/*
 * Holds the rows shared by the table-store errors and joins domain and suffix into the token
 * kind() returns.
 */
#include "errors/table_store.hpp"

namespace quarn::errors {

std::span<const VariantSpec> TableStoreError::table() {
  // The token column holds the suffix; the full token is the domain, "_" and the suffix.
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"NotFound", "not_found", "not found: {}", "(message)", "0p"},
      {"Conflict", "conflict", "conflict: {}", "(message)", "0p"},
      {"Backend", "backend", "backend: {}", "(message)", "0p"},
      {"Internal", "internal", "internal: {}", "(message)", "0p"},
  };
  return kTable;
}

TableStoreError::TableStoreError(std::string_view domain, Kind k, std::string message)
    : ErrorFamily(k, {Value{std::move(message)}}), domain_len_(domain.size()) {
  // The longest suffix, "invalid_argument", has 16 characters, so with the underscore 18 is enough
  // to append without reallocating.
  token_.reserve(domain.size() + 18);
  token_.append(domain);
  token_.push_back('_');
  // The kind's value is the row index, so rows must keep the enumerators' order: NotFound is 1 and
  // gives "not_found".
  token_.append(table()[static_cast<std::size_t>(k)].token);
}

}  // namespace quarn::errors
