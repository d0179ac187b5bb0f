// The transport word test of a delivery listing against parse_delivery_transport, which it stands
// in for. (The listing's Base64 is crypto::put_base64, whose forms the crypto tests hold to one text.)
#include <gtest/gtest.h>

#include <string>

#include "quarnnode/delivery/attestation.hpp"
#include "quarnnode/delivery/listing_text.hpp"

namespace quarn::quarnnode::delivery {
namespace {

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
