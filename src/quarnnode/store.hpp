// The consensus substrate's stores: contributions (quarnnode_contributions /
// quarnnode.contributions), votes, and the two reads of the ledgers. Every operation makes its
// checks before any storage work, runs one dialect step chosen by the engine's backend and answers
// the same result, error kind and text on both backends.
//
// Errors are NodeStoreError. SQL failures go through the graph store's mappers, so a duplicate id
// or a missing referenced row is a conflict, a broken CHECK or an aborting trigger an invalid
// argument, anything else backend, on both backends. Texts or JSON holding U+0000 are refused as
// invalid_argument before storage work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/node.hpp"
#include "quarnnode/attestation.hpp"
#include "quarnnode/contribution.hpp"
#include "quarnnode/gate.hpp"
#include "quarnnode/vote.hpp"
#include "store/common/list_cursor.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

inline constexpr std::int64_t kMaxPageLimit = 10000;

// ---- contributions ----------------------------------------------------------------------------

// Stores one contribution. In order: the backend's admission gate on `author_id` (when one is
// installed), the stored-time rule on `submitted_at`, the signature, U+0000, the id (any UUID
// spelling, stored normalised), the subject kind (required; "consent_record" refused: this path
// cannot fill a consent record's columns), the announcement, takedown (with the moderation gate,
// duty "takedown") and key-grant rules, the stream epoch's range, then one INSERT with no conflict
// clause: a repeated id is a conflict.
Result<void, errors::NodeStoreError> put_contribution(const engine::BackendDispatch& b, const ModerationRules& rules,
                                                      const ContributionEnvelope& envelope);

// Newest submitted_at first, equal times by id descending, keyset paged; limit in 1..10000, then
// the cursor's version ("v1") and its last_id (a UUID). A full page carries a cursor.
Result<ContributionListPage, errors::NodeStoreError> list_contributions(const engine::BackendDispatch& b,
                                                                        const ContributionsFilter& filter,
                                                                        const std::optional<ListCursor>& cursor,
                                                                        std::int64_t limit);

// A listing page as its JSON text, with the cursor of the next page (none when the page is not full).
struct JsonPage {
  std::string text;
  std::optional<ListCursor> next_cursor;
};

// The same page as list_contributions, as the JSON text json::encode writes for it (same checks,
// failures and bytes), written while the rows are read. A row whose columns are not copied
// exactly (an unknown type, a payload whose members are not in order or that does not parse) is
// decoded as list_contributions decodes it.
Result<JsonPage, errors::NodeStoreError> list_contributions_json(const engine::BackendDispatch& b,
                                                                 const ContributionsFilter& filter,
                                                                 const std::optional<ListCursor>& cursor,
                                                                 std::int64_t limit);

// The active contributors of a cell with expertise above zero, highest first (ties by
// contributor_id, bytewise).
Result<std::vector<RoutableContributor>, errors::NodeStoreError> routable_contributors(
    const engine::BackendDispatch& b, std::string_view domain, std::string_view language);

// ---- votes ------------------------------------------------------------------------------------

// Stores one vote: the stored-time rule on `cast_at`, the signature, U+0000, the vote id and a
// present contribution id (UUIDs), then one INSERT (the cell's subject included). A repeated vote
// id, or a contribution that is not stored, is a conflict.
Result<void, errors::NodeStoreError> cast_vote(const engine::BackendDispatch& b, const VoteEnvelope& vote);

// Newest cast_at first, equal times by vote id descending, keyset paged; checks as the
// contribution listing, and the filter's contribution_id is a UUID.
Result<VoteListPage, errors::NodeStoreError> list_votes(const engine::BackendDispatch& b, const VotesFilter& filter,
                                                        const std::optional<ListCursor>& cursor, std::int64_t limit);

// The same page as list_votes, as its JSON text, as list_contributions_json.
Result<JsonPage, errors::NodeStoreError> list_votes_json(const engine::BackendDispatch& b, const VotesFilter& filter,
                                                         const std::optional<ListCursor>& cursor,
                                                         std::int64_t limit);

// The vote weight of a contributor in a cell (vote.hpp), or none without standing.
Result<std::optional<VoteWeight>, errors::NodeStoreError> read_vote_weight(const engine::BackendDispatch& b,
                                                                           std::string_view contributor_id,
                                                                           std::string_view domain,
                                                                           std::string_view language,
                                                                           std::string_view subject);

// ---- attestations -----------------------------------------------------------------------------
// Each runs, in order: the stored-time rule on its instant, the signature, U+0000, (for a moderation
// event, the moderation gate, duty "moderate"), its ids (any UUID spelling, stored normalised), then
// one INSERT in autocommit. A repeated id, or a referenced row that is not stored, is a conflict.

// A moderation event; the accuser must hold the "moderate" duty over the payload's
// `content_sha256` / `community_id` (either may be absent).
Result<void, errors::NodeStoreError> put_moderation_event(const engine::BackendDispatch& b,
                                                          const ModerationRules& rules, const ModerationEvent& e);
// A slashing attestation on a stored moderation event. Any verifying adjudicator may file one.
Result<void, errors::NodeStoreError> put_slashing_attestation(const engine::BackendDispatch& b,
                                                              const SlashingAttestation& a);
// A reconsideration request against a stored slashing attestation.
Result<void, errors::NodeStoreError> put_reconsideration_request(const engine::BackendDispatch& b,
                                                                 const ReconsiderationRequest& r);
// A reconsideration attestation answering a stored request (several may answer one request).
Result<void, errors::NodeStoreError> put_reconsideration_attestation(const engine::BackendDispatch& b,
                                                                     const ReconsiderationAttestation& a);

// ---- promotions -------------------------------------------------------------------------------

// Stores a promotion and flips `is_canonical` (stamping `canonicalized_at`) on its targets in one
// transaction. In order: an empty `target_ids` (before the signature), the stored-time rule, the
// signature, U+0000, the attestation id and each target id; then the attester must be a key in
// force in the federation key directory (registered, its window open, not revoked) or
// `local_attester` (the engine's own Ed25519 key, Base64), else not_authorized. Each distinct
// target is flipped once and all must exist, else nothing is written ("target_ids contains rows
// not present in ..."). The list is stored as signed.
Result<void, errors::NodeStoreError> put_promotion_attestation(const engine::BackendDispatch& b,
                                                               const PromotionAttestation& a,
                                                               std::optional<std::string_view> local_attester);

}  // namespace quarn::quarnnode
