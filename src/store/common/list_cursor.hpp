// ListCursor: the keyset position after the last item of a page, as JSON listings exchange it
// (the graph's node query, the consensus substrate's contribution and vote listings). The version
// and the form of `last_id` are checked by the listing that takes it; reading checks form only.
#pragma once

#include <string>

#include "json/record.hpp"
#include "json/time.hpp"

namespace quarn {

struct ListCursor {
  std::string version;
  json::Timestamp last_ts;
  std::string last_id;
};

}  // namespace quarn

template <>
struct quarn::json::Describe<quarn::ListCursor> {
  using T = quarn::ListCursor;
  static constexpr auto def =
      json::record<T>("ListCursor", json::field("version", &T::version), json::field("last_ts", &T::last_ts),
                      json::field("last_id", &T::last_id));
};
