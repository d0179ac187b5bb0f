// The graph store's rules that need no database (rules.hpp).
#include "graph/rules.hpp"

#include <cstdlib>
#include <limits>

#include "json/writer.hpp"
#include "util/fmt.hpp"

namespace quarn::graph {
namespace {

using store::pg::Uuid;

// Turns edge id texts, the cap variable and attributes into checked values, and refuses traversal
// settings outside their bounds. No state is kept between calls: attributes_cap reads the
// environment afresh and leaves the text to parse_attributes_cap, while encode_attributes takes
// the cap as an argument. Bad input comes back as a failed Result or nullopt, and hex_digit's -1
// is what parse_edge_id tests for.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- edges --------------------------------------------------------------------------------------

Result<Uuid, std::string> parse_edge_id(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    // Only the hyphenated form may follow the prefix; 32 bare digits are refused here.
    if (body.size() != 36) return fail(fmt::concat("invalid length: expected 36 characters after urn:uuid:, found ",
                                                   body.size()));
  } else if (body.starts_with("{")) {
    // 38 is the 36 hyphenated characters plus two braces, so a lone "{" or braced bare digits fail
    // before substr.
    if (body.size() != 38 || !body.ends_with("}")) {
      return fail(std::string("invalid group format: a braced UUID is 8-4-4-4-12 hexadecimal digits inside {}"));
    }
    body = body.substr(1, 36);
  } else if (body.size() != 36 && body.size() != 32) {
    return fail(fmt::concat("invalid length: expected 32 hexadecimal digits (or 36 characters hyphenated), found ",
                            text.size()));
  }
  // Hyphens sit at 8, 13, 18 and 23 (8, then 4 digits and a hyphen each time). A 32-character body
  // has no such slot, so a hyphen in it fails as a non-digit. Reported positions count from 1
  // within body, after any prefix or brace is removed.
  for (std::size_t i = 0; i < body.size(); ++i) {
    const bool hyphen_slot = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_slot) {
      if (body[i] != '-') return fail(fmt::concat("invalid group format: expected '-' at character ", i + 1));
    } else if (hex_digit(body[i]) < 0) {
      return fail(fmt::concat("invalid character: expected a hexadecimal digit at character ", i + 1));
    }
  }
  auto u = Uuid::parse(body);
  if (!u) return fail(std::string("invalid UUID"));
  return *u;
}

// ---- attributes ---------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_attributes_cap(std::string_view text) {
  // One sign at most is dropped: "+" alone becomes empty and "++5" fails in the loop.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, d = 5 still fits (2^64 - 1) and d = 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t attributes_cap() {
  const char* raw = std::getenv(std::string(kAttributesCapVariable).c_str());
  if (raw == nullptr) return kDefaultAttributesCap;
  // A cap of 0 parses, so it is kept and not replaced by the default.
  return parse_attributes_cap(raw).value_or(kDefaultAttributesCap);
}

Result<std::string, GraphStoreError> encode_attributes(const json::Value& attributes, bool bulk_import,
                                                       std::uint64_t cap) {
  std::string text;
  json::write_value(text, attributes);
  if (!bulk_import) {
    // The length is in bytes of the written text, and a text of exactly cap bytes passes.
    if (text.size() > cap) return fail(GraphStoreError::attributes_too_large(text.size(), cap));
  }
  return text;
}

// ---- traversal ----------------------------------------------------------------------------------

Result<void, GraphStoreError> validate(const TraversalConfig& c) {
  // Keeps the later cast of per_level_limit to std::int64_t in khop_params from turning negative.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (c.max_depth == 0) return fail(GraphStoreError::invalid_argument("max_depth must be >= 1"));
  if (c.max_depth > kMaxKhopDepth) {
    return fail(GraphStoreError::invalid_argument(
        fmt::concat("max_depth ", c.max_depth, " exceeds bound MAX_KHOP_DEPTH=", kMaxKhopDepth)));
  }
  if (c.edge_relationships.empty()) {
    return fail(GraphStoreError::invalid_argument("edge_relationships must be non-empty (no wildcard traversal)"));
  }
  if (c.per_level_limit == 0) return fail(GraphStoreError::invalid_argument("per_level_limit must be >= 1"));
  // Both databases take the limit as a signed 64-bit integer.
  if (c.per_level_limit > kMaxLimit) {
    return fail(GraphStoreError::invalid_argument(fmt::concat("per_level_limit must be <= ", kMaxLimit)));
  }
  return {};
}

}  // namespace quarn::graph
