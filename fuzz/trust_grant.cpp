// Fuzz target: the trust grant readers, the key-trust grant (TrustGrant JSON) with its checks and
// listing filter, and the trust-grant audit payload with its listing filter.
//
// Each input is offered to every reader. Invariants: an accepted grant written back reads as an
// equal grant and gets the same verdict from the grant checks; an accepted audit payload written as
// a value reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "audit/trust_grants.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"

namespace fed = quarn::federation;
namespace audit = quarn::audit;
namespace json = quarn::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);

  if (auto grant = fed::trust_grant_from_json(text)) {
    const auto verdict = fed::validate_key_trust_grant(*grant);
    auto again = fed::trust_grant_from_json(json::encode(*grant));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *grant);
    FUZZ_CHECK(fed::validate_key_trust_grant(*again).has_value() == verdict.has_value());
  } else {
    FUZZ_CHECK(!grant.error().message().empty());
  }

  if (auto filter = fed::trust_filter_from_json(text); !filter) FUZZ_CHECK(!filter.error().message.empty());
  (void)audit::trust_grant_filter_from_json(text);

  if (auto value = json::parse(text)) {
    if (auto payload = audit::trust_grant_payload_from_value(*value)) {
      auto again = audit::trust_grant_payload_from_value(audit::trust_grant_payload_to_value(*payload));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *payload);
    }
  }
  return 0;
}
