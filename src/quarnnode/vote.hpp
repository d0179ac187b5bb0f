// The vote: a voter's signed score on a contribution (or on a cell alone), with its listing's
// filter and page; the vote weight and the routable contributors read from the ledgers.
//
// `voter_id` is the voter's Ed25519 public key (Base64). The signed message is the canonical form
// of the envelope without `signature`; an absent `contribution_id` or `rationale` is signed as null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/node.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarnnode/records/node_signature.hpp"
#include "store/common/list_cursor.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

struct VoteEnvelope {
  std::string vote_id;
  std::string voter_id;
  std::optional<std::string> contribution_id;
  Cell cell;
  json::Value score;  // any JSON value, null included
  std::optional<std::string> rationale;
  NodeHybridSignature signature;
  json::Timestamp cast_at;
};

std::string vote_signing_bytes(const VoteEnvelope& vote);
Result<void, errors::NodeStoreError> verify_vote_signature(const VoteEnvelope& vote);

// The payload column: {"rationale": text or null, "score": value}.
json::Value vote_payload(const VoteEnvelope& vote);

struct VotesFilter {
  std::optional<std::string> contribution_id;  // a UUID in any spelling
  std::optional<std::string> voter_id;
  std::optional<std::string> domain;
  std::optional<std::string> language;
  std::optional<bool> is_canonical;
};

struct VoteListPage {
  std::vector<VoteEnvelope> items;
  std::optional<ListCursor> next_cursor;
};

struct VoteWeight {
  std::string contributor_id;
  std::string domain;
  std::string language;
  std::string subject;
  double credits = 0;
  double expertise_multiplier = 0;
  double active_tier_multiplier = 0;
  double weight = 0;
};

// What the two ledgers hold for a contributor in a cell (zero and inactive where they hold nothing).
struct LedgerStanding {
  double credits = 0;
  double expertise = 0;
  bool active = false;
};

// None when credits and expertise are zero and the contributor is inactive; otherwise credits x
// (expertise x 4 + 1) x (1.5 active, else 0.5).
std::optional<VoteWeight> vote_weight(std::string contributor_id, std::string domain, std::string language,
                                      std::string subject, const LedgerStanding& standing);

struct RoutableContributor {
  std::string contributor_id;
  double expertise = 0;
};

// A vote row as read back, before its payload is decoded.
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

// A stored row as an envelope: the score and rationale read from the payload, the signature's
// Ed25519 half with the cast time as its time of signing.
Result<VoteEnvelope, errors::NodeStoreError> vote_from_row(StoredVote&& row);

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::VoteEnvelope> {
  using T = quarn::quarnnode::VoteEnvelope;
  static constexpr auto def = json::record<T>(
      "VoteEnvelope", json::field("vote_id", &T::vote_id), json::field("voter_id", &T::voter_id),
      json::field("contribution_id", &T::contribution_id, json::kWriteNull | json::kInEveryArray),
      json::field("cell", &T::cell), json::field("score", &T::score),
      json::field("rationale", &T::rationale, json::kWriteNull | json::kInEveryArray),
      json::field("signature", &T::signature), json::field("cast_at", &T::cast_at));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::VotesFilter> {
  using T = quarn::quarnnode::VotesFilter;
  static constexpr auto def = json::record<T>(
      "VotesFilter", json::field("contribution_id", &T::contribution_id, json::kInEveryArray),
      json::field("voter_id", &T::voter_id, json::kInEveryArray),
      json::field("domain", &T::domain, json::kInEveryArray), json::field("language", &T::language, json::kInEveryArray),
      json::field("is_canonical", &T::is_canonical, json::kInEveryArray));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::VoteListPage> {
  using T = quarn::quarnnode::VoteListPage;
  static constexpr auto def = json::record<T>("VoteListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor, json::kWriteNull));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::VoteWeight> {
  using T = quarn::quarnnode::VoteWeight;
  static constexpr auto def = json::record<T>(
      "VoteWeight", json::field("contributor_id", &T::contributor_id), json::field("domain", &T::domain),
      json::field("language", &T::language), json::field("subject", &T::subject), json::field("credits", &T::credits),
      json::field("expertise_multiplier", &T::expertise_multiplier),
      json::field("active_tier_multiplier", &T::active_tier_multiplier), json::field("weight", &T::weight));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::RoutableContributor> {
  using T = quarn::quarnnode::RoutableContributor;
  static constexpr auto def = json::record<T>("RoutableContributor",
                                              json::field("contributor_id", &T::contributor_id),
                                              json::field("expertise", &T::expertise));
};
