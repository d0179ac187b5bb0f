/*
 * Builds cache keys and scope digests by appending labelled, fixed-width or length-prefixed pieces
 * to one string and hashing it once. A caller's scope digest is itself one of the inputs of
 * derive_cache_key. Changing a piece's order, width or label gives different digests for the same
 * input.
 */
#include "store/common/cache_key.hpp"

#include <limits>
#include <string>

#include "quarn/crypto/hash.hpp"

namespace quarn {

namespace {

// Rounds down where C++ division truncates toward zero: for -1 and 1000, q is 0 with remainder -1
// and the signs differ, so the result is -1, not bucket 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

void append_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void append_i64_le(std::string& out, std::int64_t v) { append_u64_le(out, static_cast<std::uint64_t>(v)); }

void append_sized(std::string& out, std::string_view s) {
  append_u64_le(out, s.size());
  out.append(s);
}

Digest32 sha256_digest(std::string_view bytes) { return crypto::sha256(crypto::as_bytes(bytes)); }

CacheKey derive_cache_key(std::string_view operation_tag, const Digest32& filter_digest,
                          const Digest32& scope_digest, std::int64_t since_ms, std::int64_t until_ms,
                          std::chrono::nanoseconds bucket_width) {
  std::int64_t width_ms = bucket_width.count() / 1'000'000;
  // Widths below one millisecond, zero and negative ones included, become 1, so floor_div never
  // divides by zero.
  if (width_ms < 1) width_ms = 1;
  const std::int64_t lo = std::min(since_ms, until_ms);
  const std::int64_t hi = std::max(since_ms, until_ms);

  std::string bytes;
  bytes.reserve(14 + 8 + operation_tag.size() + 64 + 24);
  bytes.append("CacheKey:v4.0");
  bytes.push_back('\0');
  append_sized(bytes, operation_tag);
  bytes.append(reinterpret_cast<const char*>(filter_digest.data()), filter_digest.size());
  bytes.append(reinterpret_cast<const char*>(scope_digest.data()), scope_digest.size());
  append_i64_le(bytes, floor_div(lo, width_ms));
  append_i64_le(bytes, floor_div(hi, width_ms));
  // The width is hashed too, because equal bucket numbers under another width cover other times.
  append_i64_le(bytes, width_ms);
  return sha256_digest(bytes);
}

Digest32 caller_scope_digest(const std::optional<CallerScope>& scope) {
  std::string bytes = "CallerScope:v4.0";
  bytes.push_back('\0');
  if (!scope) {
    bytes.push_back('\0');
    return sha256_digest(bytes);
  }
  bytes.push_back('\x01');
  append_sized(bytes, scope->identity_key_id);
  // Each list starts with its count, so moving an id from one list to the other changes the
  // digest.
  for (const auto* ids : {&scope->family_key_ids, &scope->community_key_ids}) {
    append_u64_le(bytes, ids->size());
    for (const auto& id : *ids) append_sized(bytes, id);
  }
  return sha256_digest(bytes);
}

}  // namespace quarn
