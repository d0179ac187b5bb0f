#include "quarnnode/delivery/listing_text.hpp"

namespace quarn::quarnnode::delivery {

bool is_transport_word(std::string_view text) {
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
