// The forms of the Base64 encoder held to one text: put_base64 (sixteen symbols a vector step where
// the machine has SSSE3) and put_base64_words (eight symbols a 64-bit step, then four) against a
// plain bit-at-a-time encoder, in both alphabets, over every length up to past several vector
// steps and signature sizes, inputs starting at every offset of a buffer, and every symbol in
// every position of a group. Each form writes exactly its text: nothing before or after it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/encoding.hpp"

namespace quarn::crypto {
namespace {

// RFC 4648 Base64, six bits at a time through a bit buffer, padded with "=".
std::string plain_base64(ByteView data, Base64Alphabet alphabet) {
  const std::string_view symbols = alphabet == Base64Alphabet::Standard
                                       ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                       : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(symbols[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(symbols[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

using Put = char* (*)(char*, ByteView, Base64Alphabet);

// The text `put` writes for `b`, read from a copy of exactly its size (so a read past it is caught
// by the sanitizers), into room of exactly its length between guard bytes that must stay as they
// were.
std::string written(Put put, const Bytes& b, Base64Alphabet alphabet) {
  const Bytes exact(b.begin(), b.end());
  const std::size_t length = base64_length(b.size());
  std::string room(length + 32, '#');
  char* start = room.data() + 16;
  char* end = put(start, ByteView(exact.data(), exact.size()), alphabet);
  EXPECT_EQ(end, start + length) << b.size();
  EXPECT_EQ(room.substr(0, 16), std::string(16, '#')) << b.size();
  EXPECT_EQ(room.substr(16 + length), std::string(16, '#')) << b.size();
  return room.substr(16, length);
}

char* put_default(char* out, ByteView data, Base64Alphabet alphabet) { return put_base64(out, data, alphabet); }
char* put_words(char* out, ByteView data, Base64Alphabet alphabet) { return put_base64_words(out, data, alphabet); }

constexpr Base64Alphabet kAlphabets[] = {Base64Alphabet::Standard, Base64Alphabet::UrlSafe};

void expect_forms_agree(const Bytes& b, const char* what) {
  for (Base64Alphabet alphabet : kAlphabets) {
    const std::string expected = plain_base64(b, alphabet);
    EXPECT_EQ(written(put_default, b, alphabet), expected) << what << ' ' << b.size();
    EXPECT_EQ(written(put_words, b, alphabet), expected) << what << ' ' << b.size();
    EXPECT_EQ(base64_encode(b, alphabet), expected) << what << ' ' << b.size();
  }
}

TEST(Base64Forms, EveryLengthAndFill) {
  // Which form put_base64 takes on this machine, in the test's record.
  RecordProperty("vector_form", base64_has_vector_form() ? "yes" : "no");
  std::mt19937 rng(20261218);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 130; ++n) sizes.push_back(n);
  // Signature and key sizes (Ed25519, ML-DSA-65) and lengths around them.
  for (std::size_t n : {191u, 192u, 193u, 1951u, 1952u, 1953u, 3308u, 3309u, 3310u, 3311u, 4096u}) {
    sizes.push_back(n);
  }
  for (std::size_t n : sizes) {
    Bytes random(n), zeros(n, 0x00), ones(n, 0xFF), counting(n);
    for (std::size_t i = 0; i < n; ++i) {
      random[i] = static_cast<std::uint8_t>(rng());
      counting[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    expect_forms_agree(random, "random");
    expect_forms_agree(zeros, "zeros");
    expect_forms_agree(ones, "ones");
    expect_forms_agree(counting, "counting");
  }
}

TEST(Base64Forms, EverySymbolInEveryPosition) {
  // Every 6-bit index in every one of the four positions of a triple, so each range of the
  // alphabet (A-Z, a-z, 0-9 and the last two symbols) is met in every lane of a vector step.
  Bytes every;
  for (unsigned v = 0; v < 64; ++v) {
    for (unsigned shift : {18u, 12u, 6u, 0u}) {
      const std::uint32_t triple = (v << shift) | ((63u - v) << (shift == 0 ? 6 : 0));
      every.push_back(static_cast<std::uint8_t>(triple >> 16));
      every.push_back(static_cast<std::uint8_t>(triple >> 8));
      every.push_back(static_cast<std::uint8_t>(triple));
    }
  }
  expect_forms_agree(every, "every symbol");
  // The same bytes from each of the first twelve offsets, so the symbols also fall in other lanes.
  for (std::size_t from = 1; from < 12; ++from) {
    expect_forms_agree(Bytes(every.begin() + static_cast<std::ptrdiff_t>(from), every.end()), "every symbol, later");
  }
}

TEST(Base64Forms, EveryOffsetAndAlignment) {
  // Inputs read from every offset of one buffer (and so at every alignment), of every length up to
  // past three vector steps, written at every offset of the output.
  std::vector<std::uint8_t> buffer(256);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (Base64Alphabet alphabet : kAlphabets) {
    for (std::size_t from = 0; from < 32; ++from) {
      for (std::size_t n = 0; from + n <= buffer.size() && n <= 100; ++n) {
        const ByteView part(buffer.data() + from, n);
        const std::string expected = plain_base64(part, alphabet);
        const std::size_t at = (from + n) % 16;
        for (Put put : {static_cast<Put>(put_default), static_cast<Put>(put_words)}) {
          std::string out(at + expected.size() + 1, '.');
          char* end = put(out.data() + at, part, alphabet);
          ASSERT_EQ(end, out.data() + at + expected.size()) << from << ' ' << n;
          EXPECT_EQ(out.substr(at), expected + ".") << from << ' ' << n;
          EXPECT_EQ(out.substr(0, at), std::string(at, '.')) << from << ' ' << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarn::crypto
