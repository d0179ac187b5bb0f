// Keys of the query cache: SHA-256 over a fixed byte encoding of the operation, the request's
// filter digest, the caller's admitted scope and the buckets of the window's ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/common/query_cache.hpp"
#include "store/common/scope.hpp"

namespace quarn {

using Digest32 = std::array<std::uint8_t, 32>;

// `since_ms`/`until_ms` in either order (the smaller is taken as the low end); each end falls
// into the bucket floor(ms / width), the width clamped to at least 1 ms.
CacheKey derive_cache_key(std::string_view operation_tag, const Digest32& filter_digest,
                          const Digest32& scope_digest, std::int64_t since_ms, std::int64_t until_ms,
                          std::chrono::nanoseconds bucket_width);

// One digest per admitted scope; group ids enter in ascending bytewise order, so two scopes with
// the same members give the same digest.
Digest32 caller_scope_digest(const std::optional<CallerScope>& scope);

// Little-endian pieces of the key encodings, for the users' filter digests.
void append_u64_le(std::string& out, std::uint64_t v);
void append_i64_le(std::string& out, std::int64_t v);
// Length (u64 LE) then the bytes.
void append_sized(std::string& out, std::string_view s);
Digest32 sha256_digest(std::string_view bytes);

}  // namespace quarn
