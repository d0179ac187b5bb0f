// The node listings of takedown notices and key grants, and the retirement of an actor's key
// grants: a composition of the node store's members (store.hpp: its plain listings, its authored
// grants and put_contribution), run on the engine's backend, with no statement of its own. Every
// listing reads through one statement and answers the same envelopes in the same order on both
// backends: newest first, submitted_at then contribution_id descending. The filtered listings
// narrow and page in memory, identically on both backends. Texts holding U+0000 are refused as
// invalid_argument before any storage work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/node.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "quarnnode/contribution.hpp"
#include "quarnnode/gate.hpp"
#include "store/common/list_cursor.hpp"
#include "util/result.hpp"

namespace quarn::signing {
class LocalSigner;
}

namespace quarn::quarnnode {

// Every condition optional; each present one must hold. Times are instants, `until` exclusive.
struct TakedownFilter {
  std::optional<std::string> claimant_key_id;  // the payload's "claimant_key_id" string, byte for byte
  std::optional<json::Timestamp> since;
  std::optional<json::Timestamp> until;
};

struct KeyGrantFilter {
  std::optional<std::string> publisher_key_id;  // the contribution's author_id
  std::optional<std::string> content_sha256;    // selects the by-content statement
  std::optional<json::Timestamp> since;
  std::optional<json::Timestamp> until;
};

// ---- takedown notices ---------------------------------------------------------------------------

// Every "takedown_notice" contribution whose media_content_sha256 equals the text exactly.
Result<std::vector<ContributionEnvelope>, errors::NodeStoreError> list_takedowns_for(
    const engine::BackendDispatch& b, std::string_view content_sha256);

// In order: the limit (1..10000), the rows, the cursor's version ("v1"), then the walk: kept rows
// up to `limit`, a cursor exactly when the page is full.
Result<ContributionListPage, errors::NodeStoreError> list_takedowns_for_filtered(
    const engine::BackendDispatch& b, std::string_view content_sha256, const TakedownFilter& filter,
    const std::optional<ListCursor>& cursor, std::int64_t limit);

// ---- key grants -----------------------------------------------------------------------------------

Result<std::vector<ContributionEnvelope>, errors::NodeStoreError> list_key_grants_for(
    const engine::BackendDispatch& b, std::string_view recipient_key_id);
Result<std::vector<ContributionEnvelope>, errors::NodeStoreError> list_key_grants_for_content(
    const engine::BackendDispatch& b, std::string_view content_sha256, std::string_view recipient_key_id);
// An epoch above 2^63 - 1 is invalid_argument before any storage work.
Result<std::vector<ContributionEnvelope>, errors::NodeStoreError> list_key_grants_for_stream_epoch(
    const engine::BackendDispatch& b, std::string_view stream_id, std::uint64_t epoch);
// As the filtered takedown listing, over the recipient's grants (with `content_sha256`: its grants
// for that content).
Result<ContributionListPage, errors::NodeStoreError> list_key_grants_for_filtered(
    const engine::BackendDispatch& b, std::string_view recipient_key_id, const KeyGrantFilter& filter,
    const std::optional<ListCursor>& cursor, std::int64_t limit);

// ---- retirement -------------------------------------------------------------------------------------

struct RetireKeyGrantsReport {
  std::uint64_t grants_seen = 0;
  std::uint64_t supersedes_emitted = 0;
  std::uint64_t supersedes_failed = 0;
};
// {"grants_seen":N,"supersedes_emitted":N,"supersedes_failed":N}, from its declaration (below).
std::string retire_key_grants_report_json(const RetireKeyGrantsReport& r);

// Supersedes every live key grant the engine's local identity has issued. `actor_key_id` must
// name that identity (its key id, or its Ed25519 public key in Base64), else not_authorized,
// before anything is read. The grants authored under the public key are read oldest first; a
// supersession (an empty wrapped key) and a grant that one of them already names last in its
// rotation chain are passed over and not counted, so a second call finds nothing to do. Each
// other grant gets one supersession: its payload with the wrapped key emptied, a one-second
// validity window from `now` and its own id appended to the rotation chain, signed with the local
// Ed25519 key and stored through put_contribution. A grant that fails is counted and logged.
Result<RetireKeyGrantsReport, errors::NodeStoreError> retire_key_grants(const engine::BackendDispatch& b,
                                                                        const ModerationRules& rules,
                                                                        const signing::LocalSigner* local,
                                                                        std::string_view actor_key_id,
                                                                        json::Timestamp now);

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::TakedownFilter> {
  using T = quarn::quarnnode::TakedownFilter;
  static constexpr auto def =
      json::record<T>("TakedownFilter", json::field("claimant_key_id", &T::claimant_key_id),
                      json::field("since", &T::since), json::field("until", &T::until));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::KeyGrantFilter> {
  using T = quarn::quarnnode::KeyGrantFilter;
  static constexpr auto def = json::record<T>(
      "KeyGrantFilter", json::field("publisher_key_id", &T::publisher_key_id),
      json::field("content_sha256", &T::content_sha256), json::field("since", &T::since),
      json::field("until", &T::until));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::RetireKeyGrantsReport> {
  using T = quarn::quarnnode::RetireKeyGrantsReport;
  static constexpr auto def = json::record<T>("RetireKeyGrantsReport", json::field("grants_seen", &T::grants_seen),
                                              json::field("supersedes_emitted", &T::supersedes_emitted),
                                              json::field("supersedes_failed", &T::supersedes_failed));
};
