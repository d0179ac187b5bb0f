#include "quarn/keyring/attestation.hpp"

#include "util/fmt.hpp"

namespace quarn::keyring {

quarn::Result<std::optional<TpmQuoteData>, json::Error> deserialize_tpm_quote_data(const json::Value& value) {
  // The positional form names an over-long array by what it expected, not by the surplus.
  if (const json::Array* a = value.if_array(); a && a->size() > 6) {
    return quarn::fail(json::Error{fmt::fill("invalid length {}, expected fewer elements in array", a->size())});
  }
  return json::decode_value<std::optional<TpmQuoteData>>(value);
}

}  // namespace quarn::keyring
