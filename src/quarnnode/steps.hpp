// The dialect steps of the node stores (sqlite.cpp, postgres.cpp): one statement each, with its
// binding and row reading; store.cpp has made every check and chooses one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/node.hpp"
#include "json/time.hpp"
#include "quarnnode/attestation.hpp"
#include "quarnnode/contribution.hpp"
#include "quarnnode/vote.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode {

// A contribution row as the INSERT binds it.
struct ContributionRow {
  util::Uuid16 id{};
  std::string id_text;  // lower-case hyphenated
  const ContributionEnvelope* envelope = nullptr;
  std::string_view subject_kind;
  std::string payload_text;                 // compact, numbers as submitted
  std::optional<std::string> witness_text;  // compact, members in declared order
  std::optional<std::string_view> announcement_priority;
  std::optional<std::string_view> announcement_authority_class;
  std::optional<std::string> media_content_sha256;
  std::optional<std::string> key_grant_recipient_key_id;
  std::optional<std::string_view> takedown_legal_basis;
  std::optional<std::string> key_grant_stream_id;
  std::optional<std::int64_t> key_grant_stream_epoch;
};

// A contribution row as read back, before its JSON columns are decoded.
struct StoredContribution {
  std::string contribution_id;
  std::string contribution_type;
  std::string domain;
  std::string language;
  std::string subject_kind;
  std::string author_id;
  std::string payload_text;
  std::optional<std::string> witness_text;  // none for NULL (and, on PostgreSQL, for JSON null)
  json::Timestamp submitted_at;
  std::string signature;
};

// Where a page continues: strictly below (at, id) in (time DESC, id DESC) order.
struct Keyset {
  json::Timestamp at;
  util::Uuid16 id{};
};

struct ContributionQuery {
  const ContributionsFilter* filter = nullptr;
  std::optional<Keyset> after;
  std::int64_t limit = 0;
};

struct VoteRow {
  util::Uuid16 id{};
  std::string id_text;
  std::optional<util::Uuid16> contribution_id;
  std::optional<std::string> contribution_id_text;
  const VoteEnvelope* vote = nullptr;
  std::string payload_text;
};

struct StoredVote {
  std::string vote_id;
  std::optional<std::string> contribution_id;
  std::string voter_id;
  std::string domain;
  std::string language;
  std::optional<std::string> subject;
  std::string payload_text;
  json::Timestamp cast_at;
  std::string signature;
};

struct VoteQuery {
  std::optional<util::Uuid16> contribution_id;
  const VotesFilter* filter = nullptr;
  std::optional<Keyset> after;
  std::int64_t limit = 0;
};

// The four attestation tables that share one row shape (attestation.hpp).
enum class AttestationTable { ModerationEvents, SlashingAttestations, ReconsiderationRequests, ReconsiderationAttestations };

// A listed contribution row as views into the statement's current row, valid only during the
// call that hands it over. The instant is SQLite's stored text when it has the exact form the
// put writes (read_sqlite_time_form), else the instant read from it or PostgreSQL's.
struct ContributionView {
  std::string_view contribution_id;
  std::string_view contribution_type;
  std::string_view domain;
  std::string_view language;
  std::string_view subject_kind;
  std::string_view author_id;
  std::string_view payload_text;
  std::optional<std::string_view> witness_text;
  std::variant<std::string_view, json::Timestamp> submitted_at;
  std::string_view signature;
};

// A listed vote row as views, as ContributionView.
struct VoteView {
  std::string_view vote_id;
  std::optional<std::string_view> contribution_id;
  std::string_view voter_id;
  std::string_view domain;
  std::string_view language;
  std::optional<std::string_view> subject;
  std::string_view payload_text;
  std::variant<std::string_view, json::Timestamp> cast_at;
  std::string_view signature;
};

// Called once per row in listing order, after the row was read as select_contributions /
// select_votes read it (the same failures); its failure ends the scan and is the scan's failure.
using ContributionSink = std::function<Result<void, errors::NodeStoreError>(const ContributionView&)>;
using VoteSink = std::function<Result<void, errors::NodeStoreError>(const VoteView&)>;

// An attestation row as its INSERT binds it: the own id, then what the row refers to (a UUID of
// the previous table in the chain, or, for a moderation event, the accused contributor's text),
// the signer (also the signing key id), the payload's compact text, the instant and the Ed25519
// signature text (also the row hash).
struct AttestationRow {
  AttestationTable table{};
  std::string_view op;
  util::Uuid16 id{};
  std::optional<util::Uuid16> ref_id;
  std::string_view target_contributor;  // moderation events only
  std::string_view signer;
  std::string payload_text;
  json::Timestamp at;
  std::string_view ed25519;
};

// A promotion as its transaction binds it: the row (the ids as signed, normalised) and the
// distinct targets whose flip it counts.
struct PromotionRow {
  util::Uuid16 id{};
  const PromotionAttestation* attestation = nullptr;
  std::vector<util::Uuid16> target_ids;  // as signed, a repeat kept
  std::vector<util::Uuid16> distinct;    // each target once, first-seen order
  std::string target_ids_json;           // the signed list as a compact JSON array of id texts
  std::string evidence_text;
};

// The rows a promotion flipped fewer than named: the transaction rolls back with this error.
inline errors::NodeStoreError targets_not_present(std::string_view table, std::size_t named, std::uint64_t affected) {
  return errors::NodeStoreError::invalid_argument(fmt::concat("target_ids contains rows not present in ", table,
                                                              ": named ", named, " targets, UPDATE affected ",
                                                              affected));
}

// A registration of a public key in the federation key directory, once per revocation of it (the
// revocation's effective time), or once without one.
struct RegisteredKey {
  std::string key_id;
  json::Timestamp valid_from;
  std::optional<json::Timestamp> valid_until;
  std::optional<json::Timestamp> revoked_at;
};

// The target table and key column of each promotable class, without the schema prefix.
inline std::pair<std::string_view, std::string_view> promotion_target(PromotionTargetKind kind) {
  switch (kind) {
    case PromotionTargetKind::Contribution: return {"contributions", "contribution_id"};
    case PromotionTargetKind::Vote: return {"votes", "vote_id"};
    case PromotionTargetKind::ModerationEvent: return {"moderation_events", "moderation_id"};
    case PromotionTargetKind::SlashingAttestation: return {"slashing_attestations", "slashing_id"};
    case PromotionTargetKind::ReconsiderationAttestation: return {"reconsideration_attestations", "reconsideration_id"};
  }
  return {"contributions", "contribution_id"};
}

// A page's limit: 1..10000, else invalid_argument "limit must be in [1, 10000], got <limit>".
inline Result<void, errors::NodeStoreError> check_limit(std::int64_t limit) {
  if (limit < 1 || limit > 10000) {
    return fail(errors::NodeStoreError::invalid_argument(fmt::concat("limit must be in [1, 10000], got ", limit)));
  }
  return {};
}

// The plain node listings: each selects rows of one subject kind by its own columns, newest
// first (submitted_at, then contribution_id, descending), with no row limit.
enum class NodeListing { TakedownsFor, KeyGrantsFor, KeyGrantsForContent, KeyGrantsForStreamEpoch };

// Conditions a page's statement applies beside the listing's own, so that only the page's rows
// are read: each instant a whole microsecond (stored times are), the limit a row count.
struct ListingWindow {
  std::optional<std::string_view> author;   // author_id, byte for byte
  std::optional<json::Timestamp> since;     // submitted_at >= since
  std::optional<json::Timestamp> until;     // submitted_at < until
  std::optional<json::Timestamp> before;    // the keyset: submitted_at < before, or ...
  std::optional<json::Timestamp> at;        // ... submitted_at = at and contribution_id < last_id (bytes)
  std::string_view last_id;
  std::int64_t limit = 0;
};

struct NodeListingQuery {
  NodeListing listing = NodeListing::TakedownsFor;
  std::string_view op;      // the operation's label in failures
  std::string_view first;   // content hash, recipient or stream id, as the listing's first parameter
  std::string_view second;  // the recipient of the by-content listing
  std::int64_t epoch = 0;   // the stream epoch
  const ListingWindow* window = nullptr;  // none: every matching row
};

// A key grant of one author as retirement reads it: the payload is the stored exact text.
struct AuthorGrant {
  std::string contribution_id;
  std::string domain;
  std::string language;
  std::string payload_text;

  // The four text columns of a row, in this order, from either dialect's row reader.
  template <class Row>
  static auto from_row(Row& r) -> Result<AuthorGrant, typename decltype(r.text(0))::error_type> {
    AuthorGrant g;
    std::string* texts[] = {&g.contribution_id, &g.domain, &g.language, &g.payload_text};
    for (int i = 0; i < 4; ++i) {
      auto t = r.text(i);
      if (!t) return fail(std::move(t.error()));
      *texts[i] = std::move(*t);
    }
    return g;
  }
};

// A stored row as an envelope: the payload and witness columns decoded, the signature's Ed25519
// half with the submission time as its time of signing.
Result<ContributionEnvelope, errors::NodeStoreError> contribution_from_row(StoredContribution&& row);

// The predicates joined by " AND " behind "WHERE ", or nothing when there are none.
inline std::string where_clause(const std::vector<std::string>& clauses) {
  if (clauses.empty()) return {};
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out += " AND ";
    out += clauses[i];
  }
  return out;
}

#define QUARN_NODE_DIALECT_STEPS(BackendT)                                                                         \
  Result<void, errors::NodeStoreError> insert_contribution(BackendT& b, const ContributionRow& row);              \
  Result<std::vector<StoredContribution>, errors::NodeStoreError> select_contributions(BackendT& b,                 \
                                                                                       const ContributionQuery& q); \
  Result<std::vector<RoutableContributor>, errors::NodeStoreError> select_routable(                                \
      BackendT& b, std::string_view domain, std::string_view language);                                            \
  Result<void, errors::NodeStoreError> insert_vote(BackendT& b, const VoteRow& row);                                \
  Result<std::vector<StoredVote>, errors::NodeStoreError> select_votes(BackendT& b, const VoteQuery& q);           \
  Result<void, errors::NodeStoreError> scan_contributions(BackendT& b, const ContributionQuery& q,                 \
                                                          const ContributionSink& on_row);                         \
  Result<void, errors::NodeStoreError> scan_votes(BackendT& b, const VoteQuery& q, const VoteSink& on_row);        \
  Result<LedgerStanding, errors::NodeStoreError> read_standing(BackendT& b, std::string_view contributor_id,       \
                                                              std::string_view domain, std::string_view language,   \
                                                              std::string_view subject);       \
  Result<void, errors::NodeStoreError> insert_attestation(BackendT& b, const AttestationRow& row);                 \
  Result<void, errors::NodeStoreError> insert_promotion(BackendT& b, const PromotionRow& row);                    \
  Result<std::vector<RegisteredKey>, errors::NodeStoreError> registered_keys(BackendT& b, std::string_view pubkey);    \
  Result<std::vector<StoredContribution>, errors::NodeStoreError> select_listing(BackendT& b,                       \
                                                                                 const NodeListingQuery& q);       \
  Result<std::vector<AuthorGrant>, errors::NodeStoreError> select_author_grants(BackendT& b, std::string_view author);

QUARN_NODE_DIALECT_STEPS(store::SqliteBackend)
QUARN_NODE_DIALECT_STEPS(store::pg::PostgresBackend)

#undef QUARN_NODE_DIALECT_STEPS

}  // namespace quarn::quarnnode
