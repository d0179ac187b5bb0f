// The test of a stored transport word, run for every row of a delivery listing.
#pragma once

#include <string_view>

namespace quarn::quarnnode::delivery {

// Whether `text` is the wire word of a transport (parse_delivery_transport's answer is not
// empty); the word listed is then the stored text itself. Inline: it runs for every row.
inline bool is_transport_word(std::string_view text) {
  // The words differ in length, so the length picks the one word the text can be.
  switch (text.size()) {
    case 5: return text == "other";
    case 7: return text == "tcp_tls";
    case 9: return text == "reticulum";
    case 13: return text == "http_over_tls";
    default: return false;
  }
}

}  // namespace quarn::quarnnode::delivery
