// The pieces of a delivery listing's text against the general encoders they stand in for: the
// listing's Base64 (vector and word-at-a-time forms) against crypto::put_base64 over every length
// up to past three vector steps and the sizes the table stores, and the transport word test
// against parse_delivery_transport.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarn/crypto/encoding.hpp"
#include "quarnnode/delivery/attestation.hpp"
#include "quarnnode/delivery/listing_text.hpp"

namespace quarn::quarnnode::delivery {
namespace {

std::string general(const crypto::Bytes& b) {
  std::string out(crypto::base64_length(b.size()), '\0');
  char* end = crypto::put_base64(out.data(), b);
  EXPECT_EQ(end, out.data() + out.size());
  return out;
}

// The text `put` writes for `b` in room of exactly its length (a copy of the input of its exact
// size, so a read past it is caught by the sanitizers).
template <class Put>
std::string listed(Put put, const crypto::Bytes& b) {
  const crypto::Bytes exact(b.begin(), b.end());
  std::string out(crypto::base64_length(b.size()), '\0');
  char* end = put(out.data(), crypto::ByteView(exact.data(), exact.size()));
  EXPECT_EQ(end, out.data() + out.size()) << b.size();
  return out;
}

std::vector<crypto::Bytes> inputs() {
  std::vector<crypto::Bytes> all;
  std::mt19937 rng(20261218);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 64; ++n) sizes.push_back(n);
  for (std::size_t n : {95u, 96u, 97u, 3308u, 3309u, 3310u}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    crypto::Bytes random(n), zeros(n, 0x00), ones(n, 0xFF), counting(n);
    for (std::size_t i = 0; i < n; ++i) {
      random[i] = static_cast<std::uint8_t>(rng());
      counting[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    for (auto* b : {&random, &zeros, &ones, &counting}) all.push_back(*b);
  }
  // Every 6-bit index in every one of the four positions of a triple, so each range of the
  // alphabet (A-Z, a-z, 0-9, '+', '/') is met in every lane position.
  crypto::Bytes every;
  for (unsigned v = 0; v < 64; ++v) {
    for (unsigned shift : {18u, 12u, 6u, 0u}) {
      const std::uint32_t triple = (v << shift) | ((63u - v) << (shift == 0 ? 6 : 0));
      every.push_back(static_cast<std::uint8_t>(triple >> 16));
      every.push_back(static_cast<std::uint8_t>(triple >> 8));
      every.push_back(static_cast<std::uint8_t>(triple));
    }
  }
  all.push_back(every);
  return all;
}

TEST(DeliveryListingText, Base64IsTheGeneralEncodersText) {
  for (const auto& b : inputs()) {
    const std::string expected = general(b);
    EXPECT_EQ(listed(put_listing_base64, b), expected) << b.size();
    EXPECT_EQ(listed(put_listing_base64_words, b), expected) << b.size();
  }
  // The same text starting at every offset of a buffer.
  crypto::Bytes long_input(200);
  for (std::size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t from = 0; from < 16; ++from) {
    const crypto::Bytes tail(long_input.begin() + static_cast<std::ptrdiff_t>(from), long_input.end());
    EXPECT_EQ(listed(put_listing_base64, tail), general(tail)) << from;
  }
}

TEST(DeliveryListingText, TransportWordsAreTheParsersWords) {
  const std::string cases[] = {"reticulum",  "tcp_tls",       "http_over_tls", "other",        "",
                               "Other",      "TCP_TLS",       "tcp-tls",       "tcp_tls ",     " tcp_tls",
                               "reticulun",  "http_over_tlS", "othe",          "others",       "tcp_tl",
                               "http_over_", std::string("tcp\0tls", 7),       "\xC3\xA9tcp_tls"};
  for (const auto& text : cases) {
    EXPECT_EQ(is_transport_word(text), parse_delivery_transport(text).has_value()) << text;
  }
  for (TransportId t : {TransportId::Reticulum, TransportId::TcpTls, TransportId::HttpOverTls, TransportId::Other}) {
    EXPECT_TRUE(is_transport_word(json::wire_name(t)));
  }
}

}  // namespace
}  // namespace quarn::quarnnode::delivery
