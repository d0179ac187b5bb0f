// Small helpers shared by the record tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/hash.hpp"

namespace quarn::federation::testing {

// Turns short test literals into SHA-256 hex digests, timestamps and JSON values. The two parsing
// helpers record a non-fatal failure on bad text and return a default value, so the calling test
// goes on and may report more failures.
inline std::string sha_hex(std::string_view canonical) { return crypto::sha256_hex(crypto::as_bytes(canonical)); }

inline json::Timestamp ts(std::string_view text) {
  auto t = json::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : json::Timestamp{};
}

inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace quarn::federation::testing
