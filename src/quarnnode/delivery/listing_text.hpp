// The test of a stored transport word, run for every row of a delivery listing.
#pragma once

#include <string_view>

namespace quarn::quarnnode::delivery {

// Whether `text` is the wire word of a transport (parse_delivery_transport's answer is not
// empty); the word listed is then the stored text itself.
bool is_transport_word(std::string_view text);

}  // namespace quarn::quarnnode::delivery
