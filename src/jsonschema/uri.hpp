// URI references (RFC 3986) as far as schema identifiers need them: resolution against a base,
// fragment split and percent-decoding. Internal to the validator.
#pragma once

#include <string>
#include <string_view>

namespace quarn::jsonschema::detail {

// The target of `ref` resolved against `base` (RFC 3986 section 5.2, dot segments removed).
std::string resolve_uri(std::string_view base, std::string_view ref);

// Splits at the first '#': the part before, and the fragment (without '#'); has_fragment tells whether
// a '#' was present at all.
struct SplitUri {
  std::string_view document;
  std::string_view fragment;
  bool has_fragment = false;
};
SplitUri split_fragment(std::string_view uri) noexcept;
// The views point into `uri`: a temporary string would leave them dangling.
SplitUri split_fragment(std::string&& uri) = delete;

// %XX sequences decoded; malformed ones are kept as they are.
std::string percent_decode(std::string_view s);

}  // namespace quarn::jsonschema::detail
