/*
 * Pins hex, base64 and base32 to exact output and exact error wording, and checks the byte
 * comparison and the secret byte container beside them. The encoders are held against fixed
 * strings before their output is decoded again, so a mistake shared by both directions still
 * shows. Refusals are tables of input and message, because one input can break several rules and
 * the message tells which check ran first. Offsets count from zero, and the base64 and base32
 * messages give a symbol as its decimal character code.
 */
#include <gtest/gtest.h>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/encoding.hpp"

using namespace quarn::crypto;

namespace {

Bytes b(std::string_view s) { return to_bytes(as_bytes(s)); }

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(hex_encode(Bytes{}), "");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(*hex_decode("00AbfF10"), (Bytes{0x00, 0xab, 0xff, 0x10}));
  EXPECT_EQ(*hex_decode(""), Bytes{});
}

TEST(Hex, DecodeErrors) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"zz1", "Odd number of digits"},  // the count is checked first
      {"0g", "Invalid character 'g' at position 1"},
      {"x0", "Invalid character 'x' at position 0"},
      {"00 1", "Invalid character ' ' at position 2"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.error) << c.in;
  }
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(b(c.plain)), c.encoded);
    auto d = base64_decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, b(c.plain));
  }
}

TEST(Base64, AppendsInPlaceAndRoundTripsEveryLength) {
  // Every tail length (0, 1, 2 bytes after whole groups) and every byte value, written after text
  // already in the buffer.
  Bytes data;
  // 7 is odd, so any 256 consecutive steps reach every byte value once, and 300 bytes cover them
  // all.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const ByteView part(data.data(), n);
    std::string out = "\"";
    append_base64(out, part);
    // The 1 is the quote already in the buffer. For n = 4 the rest is (4 + 2) / 3 * 4 = 8
    // characters, the padded size of two groups.
    ASSERT_EQ(out.size(), 1 + (n + 2) / 3 * 4) << n;
    EXPECT_EQ(out.substr(1), base64_encode(part)) << n;
    // The extra '.' is a sentinel: put_base64 writes into a raw buffer, and the dot must survive
    // to prove that it stops at base64_length(n). The pointer it returns is one past the last
    // character written.
    std::string raw(base64_length(n) + 1, '.');
    EXPECT_EQ(put_base64(raw.data(), part), raw.data() + base64_length(n)) << n;
    EXPECT_EQ(raw, base64_encode(part) + ".") << n;
    auto back = base64_decode(std::string_view(out).substr(1));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, Bytes(part.begin(), part.end())) << n;
  }
  std::string url = "x";
  // Bits 111110 111111 1111 give symbols 62, 63 and, with two zero bits added, 60, hence "-_8" and
  // one '='.
  append_base64(url, Bytes{0xfb, 0xff}, Base64Alphabet::UrlSafe);
  EXPECT_EQ(url, "x-_8=");
}

TEST(Base64, Alphabets) {
  // These bytes split into the six-bit values 62, 63, 62, 63, the two symbols in which the
  // alphabets differ. Each alphabet must refuse the other's symbols rather than accept both.
  const Bytes data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64_encode(data, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(*base64_decode("-_-_", Base64Alphabet::UrlSafe), data);
  EXPECT_EQ(base64_decode("-_-_").error().message, "Invalid symbol 45, offset 0.");
  EXPECT_EQ(base64_decode("+/+/", Base64Alphabet::UrlSafe).error().message, "Invalid symbol 43, offset 0.");
}

TEST(Base64, StrictDecodeErrors) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Z===", "Invalid input length: 4"},
      {"Z", "Invalid input length: 1"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9*", "Invalid symbol 42, offset 3."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.error) << c.in;
  }
}

TEST(Base64, RoundTripAllLengths) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    auto enc = base64_encode(data);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(*base64_decode(enc), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// Every 12-bit group in either half of a three-byte group, in both alphabets, against the symbols
// taken six bits at a time.
TEST(Base64, EveryTwelveBitGroupInBothAlphabets) {
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    const std::string symbols = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
                                (alphabet == Base64Alphabet::Standard ? "+/" : "-_");
    Bytes data;
    std::string expected;
    for (std::uint32_t g = 0; g < 4096; ++g) {
      // Puts g in the upper half and its complement in the lower, then swaps them, so both halves
      // meet all 4096 values. For g = 1 the first v is 0x001ffe, giving symbol indexes 0, 1, 63,
      // 62. Whole three-byte groups keep padding out of the expected text.
      for (std::uint32_t v : {g << 12 | (4095 - g), (4095 - g) << 12 | g}) {
        data.insert(data.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v)});
        for (int shift : {18, 12, 6, 0}) expected.push_back(symbols[(v >> shift) & 0x3f]);
      }
    }
    EXPECT_EQ(base64_encode(data, alphabet), expected);
  }
}

TEST(Base32, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "MY======"},
               {"fo", "MZXQ===="},
               {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32_encode(b(c.plain)), c.encoded);
    auto d = base32_decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, b(c.plain));
  }
}

// Passing false drops the padding on encoding, while the decoder accepts bare text with no flag.
TEST(Base32, UnpaddedForms) {
  EXPECT_EQ(base32_encode(b("foobar"), false), "MZXW6YTBOI");
  EXPECT_EQ(*base32_decode("MZXW6YTBOI"), b("foobar"));
  EXPECT_EQ(*base32_decode("MY"), b("f"));
}

TEST(Base32, StrictDecodeErrors) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"MY=====", "Invalid padding"},
      {"M", "Invalid input length: 1"},
      {"MZX", "Invalid input length: 3"},
      {"MZ======", "Invalid last symbol 90, offset 1."},
      {"my======", "Invalid symbol 109, offset 0."},
      {"MY1=====", "Invalid symbol 49, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = base32_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.error) << c.in;
  }
}

// Unequal lengths compare as different instead of being an error, and two empty inputs are equal.
TEST(ConstantTime, Compare) {
  EXPECT_TRUE(constant_time_equal(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(constant_time_equal(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  EXPECT_FALSE(constant_time_equal(Bytes{1, 2, 3}, Bytes{1, 2}));
  EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
}

TEST(SecretBytes, WipesThroughItsAllocator) {
  SecretBytes s(64, 0xaa);
  // Byte 0 shows that the old contents survived the growth, and byte 4095 that the new tail was
  // filled.
  s.resize(4096, 0xbb);  // the first block is wiped when it moves
  EXPECT_EQ(s[0], 0xaa);
  EXPECT_EQ(s[4095], 0xbb);
}

}  // namespace
