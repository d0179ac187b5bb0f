// The one length limit of key texts: the ids, names and scopes a table store keeps in an indexed
// column (task and thought ids, graph node ids, scopes and relationships, tenants, stream ids, the
// key ids of the outbound queue).
//
// PostgreSQL refuses a btree entry above 2704 bytes, and it does so only when the row is written,
// as a server error that no retry can mend; SQLite stores any length. The widest index over key
// texts holds three of them beside a short scope name (a graph edge's two ends and its
// relationship), so a key text holds at most kMaxKeyTextBytes bytes of UTF-8: three of them, with
// the scope and the entry's headers, stay well inside the server's limit. Every store checks its key texts against it before any SQL, on both backends
// alike, and refuses a longer one with its family's invalid-argument error, worded by
// key_text_too_long(). Only writes that store a key are checked: a lookup of a longer text finds
// nothing on either backend, and rows an older version stored on SQLite stay reachable.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/fmt.hpp"

namespace quarn::store {

inline constexpr std::size_t kMaxKeyTextBytes = 512;

// "<name> is longer than 512 bytes (got N)" when `text` is over the limit, else nothing.
inline std::optional<std::string> key_text_too_long(std::string_view name, std::string_view text) {
  if (text.size() <= kMaxKeyTextBytes) return std::nullopt;
  return fmt::concat(name, " is longer than ", kMaxKeyTextBytes, " bytes (got ", text.size(), ")");
}
inline std::optional<std::string> key_text_too_long(std::string_view name, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return key_text_too_long(name, std::string_view(*text));
}
inline std::optional<std::string> key_text_too_long(std::string_view name,
                                                    const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return key_text_too_long(name, *text);
}

// The first of `texts` (name, value) over the limit, worded as above.
inline std::optional<std::string> key_text_too_long(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [name, value] : texts) {
    if (auto too_long = key_text_too_long(name, value)) return too_long;
  }
  return std::nullopt;
}

}  // namespace quarn::store
