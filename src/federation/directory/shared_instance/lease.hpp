// The shared-instance lease rules both dialects share: the staleness cutoff of an acquisition and
// the fixed-width text form SQLite keeps the lease times in.
//
// A lease is stale when its last heartbeat lies strictly before the cutoff, now minus the window
// the contender chose (30 seconds when it names none, and when it names more than the largest
// signed count of milliseconds). A cutoff before the first representable instant (0001-01-01Z)
// makes no lease stale: the cutoff is then absent and the acquisition's takeover arm never fires.
#pragma once

#include <optional>
#include <string>

#include "federation/directory/types.hpp"
#include "store/common/time.hpp"

namespace quarn::federation::shared_instance {

// The cutoff for `stale_after` at `now`; none when it cannot be represented.
std::optional<UtcTime> stale_cutoff(UtcTime now, const std::optional<Duration>& stale_after);

// RFC 3339 in UTC with exactly six fraction digits and "Z" (27 characters): one width for every
// row, so text order is time order.
std::string lease_time_text(UtcTime t);

// The operation's clock reading, cut to whole microseconds.
UtcTime lease_now();

}  // namespace quarn::federation::shared_instance
