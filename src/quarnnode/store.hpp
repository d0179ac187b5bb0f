// The consensus substrate's store: contributions (quarnnode_contributions /
// quarnnode.contributions), votes, the four attestation tables that share one row shape,
// promotions, and the plain listings of takedown notices and key grants the media operations page.
// `Store<Dialect>` holds every operation: each makes its checks before any storage work, then runs
// its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp), and answers the same result, error kind and text on both backends. Callers run a
// member on the engine's backend through engine::with_store<quarnnode::Store>.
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
#include "util/fmt.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

using errors::NodeStoreError;

inline constexpr std::int64_t kMaxPageLimit = 10000;

// A page's limit: 1..10000, else invalid_argument "limit must be in [1, 10000], got <limit>".
inline Result<void, NodeStoreError> check_limit(std::int64_t limit) {
  if (limit < 1 || limit > kMaxPageLimit) {
    return fail(NodeStoreError::invalid_argument(fmt::concat("limit must be in [1, 10000], got ", limit)));
  }
  return {};
}

// A listing page as its JSON text, with the cursor of the next page (none when the page is not full).
struct JsonPage {
  std::string text;
  std::optional<ListCursor> next_cursor;
};

// The plain node listings: each selects rows of one subject kind by its own columns, newest
// first (submitted_at, then contribution_id, descending), with no row limit.
enum class NodeListing { TakedownsFor, KeyGrantsFor, KeyGrantsForContent, KeyGrantsForStreamEpoch };

// Conditions a page's statement applies beside the listing's own, so that only the page's rows
// are read: each instant a whole microsecond (stored times are), the limit a row count.
struct ListingWindow {
  std::optional<std::string_view> author;  // author_id, byte for byte
  std::optional<json::Timestamp> since;    // submitted_at >= since
  std::optional<json::Timestamp> until;    // submitted_at < until
  std::optional<json::Timestamp> before;   // the keyset: submitted_at < before, or ...
  std::optional<json::Timestamp> at;       // ... submitted_at = at and contribution_id < last_id (bytes)
  std::string_view last_id;
  std::int64_t limit = 0;
};

struct NodeListingQuery {
  NodeListing listing = NodeListing::TakedownsFor;
  std::string_view op;                    // the operation's label in failures
  std::string_view first;                 // content hash, recipient or stream id, as the listing's first parameter
  std::string_view second;                // the recipient of the by-content listing
  std::int64_t epoch = 0;                 // the stream epoch
  const ListingWindow* window = nullptr;  // none: every matching row
};

// A key grant of one author as retirement reads it: the payload is the stored exact text.
struct AuthorGrant {
  std::string contribution_id;
  std::string domain;
  std::string language;
  std::string payload_text;
};

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // ---- contributions ----------------------------------------------------------------------------

  // Stores one contribution. In order: the backend's admission gate on `author_id` (when one is
  // installed), the stored-time rule on `submitted_at`, the signature, U+0000, the id (any UUID
  // spelling, stored normalised), the subject kind (required; "consent_record" refused: this path
  // cannot fill a consent record's columns), the announcement, takedown (with the moderation gate,
  // duty "takedown") and key-grant rules, the stream epoch's range, then one INSERT with no
  // conflict clause: a repeated id is a conflict.
  Result<void, NodeStoreError> put_contribution(const ModerationRules& rules, const ContributionEnvelope& envelope);

  // Newest submitted_at first, equal times by id descending, keyset paged; limit in 1..10000, then
  // the cursor's version ("v1") and its last_id (a UUID). A full page carries a cursor.
  Result<ContributionListPage, NodeStoreError> list_contributions(const ContributionsFilter& filter,
                                                                  const std::optional<ListCursor>& cursor,
                                                                  std::int64_t limit);

  // The same page as list_contributions, as the JSON text json::encode writes for it (same checks,
  // failures and bytes), written while the rows are read. A row whose columns are not copied
  // exactly (an unknown type, a payload whose members are not in order or that does not parse) is
  // decoded as list_contributions decodes it.
  Result<JsonPage, NodeStoreError> list_contributions_json(const ContributionsFilter& filter,
                                                           const std::optional<ListCursor>& cursor, std::int64_t limit);

  // The active contributors of a cell with expertise above zero, highest first (ties by
  // contributor_id, bytewise).
  Result<std::vector<RoutableContributor>, NodeStoreError> routable_contributors(std::string_view domain,
                                                                                 std::string_view language);

  // ---- votes ------------------------------------------------------------------------------------

  // Stores one vote: the stored-time rule on `cast_at`, the signature, U+0000, the vote id and a
  // present contribution id (UUIDs), then one INSERT (the cell's subject included). A repeated vote
  // id, or a contribution that is not stored, is a conflict.
  Result<void, NodeStoreError> cast_vote(const VoteEnvelope& vote);

  // Newest cast_at first, equal times by vote id descending, keyset paged; checks as the
  // contribution listing, and the filter's contribution_id is a UUID.
  Result<VoteListPage, NodeStoreError> list_votes(const VotesFilter& filter, const std::optional<ListCursor>& cursor,
                                                  std::int64_t limit);

  // The same page as list_votes, as its JSON text, as list_contributions_json.
  Result<JsonPage, NodeStoreError> list_votes_json(const VotesFilter& filter, const std::optional<ListCursor>& cursor,
                                                   std::int64_t limit);

  // The vote weight of a contributor in a cell (vote.hpp), or none without standing.
  Result<std::optional<VoteWeight>, NodeStoreError> read_vote_weight(std::string_view contributor_id,
                                                                     std::string_view domain,
                                                                     std::string_view language,
                                                                     std::string_view subject);

  // ---- attestations -----------------------------------------------------------------------------
  // Each runs, in order: the stored-time rule on its instant, the signature, U+0000, (for a
  // moderation event, the moderation gate, duty "moderate"), its ids (any UUID spelling, stored
  // normalised), then one INSERT in autocommit. A repeated id, or a referenced row that is not
  // stored, is a conflict.

  // A moderation event; the accuser must hold the "moderate" duty over the payload's
  // `content_sha256` / `community_id` (either may be absent).
  Result<void, NodeStoreError> put_moderation_event(const ModerationRules& rules, const ModerationEvent& e);
  // A slashing attestation on a stored moderation event. Any verifying adjudicator may file one.
  Result<void, NodeStoreError> put_slashing_attestation(const SlashingAttestation& a);
  // A reconsideration request against a stored slashing attestation.
  Result<void, NodeStoreError> put_reconsideration_request(const ReconsiderationRequest& r);
  // A reconsideration attestation answering a stored request (several may answer one request).
  Result<void, NodeStoreError> put_reconsideration_attestation(const ReconsiderationAttestation& a);

  // ---- promotions -------------------------------------------------------------------------------

  // Stores a promotion and flips `is_canonical` (stamping `canonicalized_at`) on its targets in one
  // transaction. In order: an empty `target_ids` (before the signature), the stored-time rule, the
  // signature, U+0000, the attestation id and each target id; then the attester must be a key in
  // force in the federation key directory (registered, its window open, not revoked) or
  // `local_attester` (the engine's own Ed25519 key, Base64), else not_authorized. Each distinct
  // target is flipped once and all must exist, else nothing is written ("target_ids contains rows
  // not present in ..."). The list is stored as signed.
  Result<void, NodeStoreError> put_promotion_attestation(const PromotionAttestation& a,
                                                         std::optional<std::string_view> local_attester);

  // ---- the plain listings -----------------------------------------------------------------------

  // The rows of the listing as envelopes, in listing order; a row that does not decode fails the
  // whole listing (media/listings.hpp pages and filters them).
  Result<std::vector<ContributionEnvelope>, NodeStoreError> listing(const NodeListingQuery& q);

  // The key grants authored under `author`, oldest first (submitted_at, then contribution_id), so a
  // retirement writes its supersessions in the same order on both backends. Every row is read
  // before the connection or pooled client is given back.
  Result<std::vector<AuthorGrant>, NodeStoreError> key_grants_by(std::string_view author);

  // The target of this backend's log lines about the node stores.
  std::string_view log_target() const;

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::quarnnode
