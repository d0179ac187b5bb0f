// The contribution envelope: what a participant submits about one consensus cell, signed by its
// author, whose `author_id` is the author's Ed25519 public key (Base64) itself. Also the listing's
// filter and page.
//
// Reading follows the node record rules (records/node_signature.hpp); `payload` is any JSON value
// (null included) and keeps its numbers' submitted text; `witness_set` absent or null is none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/node.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarnnode/records/node_signature.hpp"
#include "quarnnode/records/witness_set.hpp"
#include "quarnnode/vocabulary.hpp"
#include "store/common/list_cursor.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode {

struct ContributionEnvelope {
  std::string contribution_id;
  ContributionType contribution_type = ContributionType::Proposal;
  std::string author_id;
  Cell subject;
  json::Value payload;
  std::optional<WitnessSet> witness_set;
  NodeHybridSignature signature;
  json::Timestamp submitted_at;
};

// The bytes an author signs: the seven members other than `signature`, values as this system
// writes them (times in UTC with "Z", witness expertise as the shortest double, payload numbers as
// submitted), in canonical form.
std::string contribution_signing_bytes(const ContributionEnvelope& envelope);

// The author's signature over the signing bytes, checked against `author_id` (signed_record.hpp).
Result<void, errors::NodeStoreError> verify_contribution_signature(const ContributionEnvelope& envelope);

// Every member optional; each present one is one equality condition.
struct ContributionsFilter {
  std::optional<ContributionType> contribution_type;
  std::optional<std::string> domain;
  std::optional<std::string> language;
  std::optional<std::string> subject_kind;
  std::optional<std::string> author_id;
  std::optional<bool> is_canonical;
  std::optional<AnnouncementPriority> priority;
  std::optional<AuthorityClass> authority_class;
  std::optional<AnnouncementKind> kind;  // the stored payload's member "kind"
};

struct ContributionListPage {
  std::vector<ContributionEnvelope> items;
  std::optional<ListCursor> next_cursor;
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

// A stored row as an envelope: the payload and witness columns decoded, the signature's Ed25519
// half with the submission time as its time of signing. A type outside the vocabulary is backend
// "unknown contribution_type: {}".
Result<ContributionEnvelope, errors::NodeStoreError> contribution_from_row(StoredContribution&& row);

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::ContributionEnvelope> {
  using T = quarn::quarnnode::ContributionEnvelope;
  static constexpr auto def = json::record<T>(
      "ContributionEnvelope", json::field("contribution_id", &T::contribution_id),
      json::field("contribution_type", &T::contribution_type), json::field("author_id", &T::author_id),
      json::field("subject", &T::subject), json::field("payload", &T::payload),
      json::field("witness_set", &T::witness_set, json::kWriteNull | json::kInEveryArray),
      json::field("signature", &T::signature), json::field("submitted_at", &T::submitted_at));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::ContributionsFilter> {
  using T = quarn::quarnnode::ContributionsFilter;
  static constexpr auto def = json::record<T>(
      "ContributionsFilter", json::field("contribution_type", &T::contribution_type, json::kInEveryArray),
      json::field("domain", &T::domain, json::kInEveryArray), json::field("language", &T::language, json::kInEveryArray),
      json::field("subject_kind", &T::subject_kind, json::kInEveryArray),
      json::field("author_id", &T::author_id, json::kInEveryArray),
      json::field("is_canonical", &T::is_canonical, json::kInEveryArray), json::field("priority", &T::priority),
      json::field("authority_class", &T::authority_class), json::field("kind", &T::kind));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::ContributionListPage> {
  using T = quarn::quarnnode::ContributionListPage;
  static constexpr auto def =
      json::record<T>("ContributionListPage", json::field("items", &T::items),
                      json::field("next_cursor", &T::next_cursor, json::kWriteNull));
};
