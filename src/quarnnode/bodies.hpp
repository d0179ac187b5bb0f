// The members of quarnnode::Store<Dialect> (store.hpp), written once over the dialect's
// NodeSql<Dialect> (`D` below): each makes its checks, builds its statement where it is built at
// run time, then runs the dialect's statements. Included by the dialect files alone, each of which
// defines its NodeSql and then instantiates the Store. A NodeSql has:
//   Session, Error, Params, open(backend, op)   the dialect's session of NodeStoreError (its
//                                  column reads fail with Error), a run-time argument list
//   kParam                         the placeholder's mark ('?' or '$'), followed by its number
//   text(s), flag(b), id(uuid), time(t), count(n)   one run-time argument of each kind
//   kind_condition(n), kind_value(kind)   the announcement kind's condition and argument
//   keyset_condition(time, id, n, m)   rows strictly below (time ?n, id ?m) in descending order
//   kListingIdBelow                the by-id half of a plain listing's keyset, before its placeholder
//   kSqlSelectContributions, kSqlSelectVotes, kSqlListing[], kSqlListingOrder, kSqlRoutable,
//   kSqlRegisteredKeys, kSqlAuthorGrants   the statements (the listings' heads before their
//                                  conditions); kOp... the step names that prefix their failures
//   read_contribution(row), read_vote(row), read_registered_key(row)   one stored row each
//   insert_contribution, insert_vote, insert_attestation, insert_promotion, read_standing
//                                  the writes and the ledger read: bind, run (the promotion's
//                                  transaction, which a FlipCheck keeps or rolls back), answer
//   scan_contribution_page, scan_vote_page   a listing's rows into its JSON page (page_text.hpp)
//   kLogTarget                     the target of the node stores' log lines on this backend
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "federation/replication/admission_gate.hpp"
#include "json/time.hpp"
#include "quarnnode/page_text.hpp"
#include "quarnnode/payloads.hpp"
#include "quarnnode/signed_record.hpp"
#include "quarnnode/store.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode {

// A dialect's statements, binders, row readers and steps; specialised in its dialect file.
template <class Dialect>
struct NodeSql;

// ---- what the statements bind and read ----------------------------------------------------------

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

// Where a page continues: strictly below (at, id) in (time DESC, id DESC) order.
struct Keyset {
  json::Timestamp at;
  util::Uuid16 id{};
};

struct VoteRow {
  util::Uuid16 id{};
  std::string id_text;
  std::optional<util::Uuid16> contribution_id;
  std::optional<std::string> contribution_id_text;
  const VoteEnvelope* vote = nullptr;
  std::string payload_text;
};

// The four attestation tables that share one row shape (attestation.hpp).
enum class AttestationTable { ModerationEvents, SlashingAttestations, ReconsiderationRequests, ReconsiderationAttestations };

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

// Called inside a promotion's transaction with the target table's name and the rows its UPDATEs
// changed; a failure rolls the transaction back and is the promotion's answer.
using FlipCheck = std::function<Result<void, NodeStoreError>(std::string_view table, std::uint64_t affected)>;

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

// A registration of a public key in the federation key directory, once per revocation of it (the
// revocation's effective time), or once without one.
struct RegisteredKey {
  std::string key_id;
  json::Timestamp valid_from;
  std::optional<json::Timestamp> valid_until;
  std::optional<json::Timestamp> revoked_at;
};

// A check's failure ends the member with that failure.
#define QUARN_NODE_CHECK(expr)                                         \
  do {                                                                 \
    if (auto ok_ = (expr); !ok_) return fail(std::move(ok_.error())); \
  } while (0)

// The four text columns of an author's grant, in this order, from either dialect's row.
template <class Row>
auto author_grant_from_row(Row& r) -> Result<AuthorGrant, typename decltype(r.text(0))::error_type> {
  AuthorGrant g;
  std::string* texts[] = {&g.contribution_id, &g.domain, &g.language, &g.payload_text};
  for (int i = 0; i < 4; ++i) {
    auto t = r.text(i);
    if (!t) return fail(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  return g;
}

namespace bodies {

// ---- run-time statements ------------------------------------------------------------------------

// A statement's conditions in the order they are added, each with its arguments numbered by
// their position; the WHERE text is made of the caller's constants and placeholders alone.
template <class D>
struct Conditions {
  std::vector<std::string> clauses;
  typename D::Params params;

  // The number the next argument binds as.
  std::size_t next() const { return params.size() + 1; }
  // "<column> = <placeholder>" with its argument.
  template <class V>
  void equal(std::string_view column, V&& value) {
    params.push_back(std::forward<V>(value));
    clauses.push_back(fmt::concat(column, " = ", D::kParam, params.size()));
  }
  // The rows after the cursor's (time, id) in (time DESC, id DESC) order.
  void after(std::string_view time_column, std::string_view id_column, const Keyset& k) {
    params.push_back(D::time(k.at));
    const std::size_t ts = params.size();
    params.push_back(D::id(k.id));
    clauses.push_back(D::keyset_condition(time_column, id_column, ts, params.size()));
  }
  // The conditions joined by " AND " behind "WHERE ", or nothing when there are none.
  std::string where() const {
    if (clauses.empty()) return {};
    std::string out = "WHERE ";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      if (i > 0) out += " AND ";
      out += clauses[i];
    }
    return out;
  }
};

// A listing's statement and its arguments.
template <class D>
struct Statement {
  std::string sql;
  typename D::Params params;
};

template <class D>
Statement<D> contribution_statement(const ContributionsFilter& f, const std::optional<Keyset>& after,
                                    std::int64_t limit) {
  Conditions<D> c;
  if (f.contribution_type) c.equal("contribution_type", D::text(json::wire_name(*f.contribution_type)));
  if (f.domain) c.equal("domain", D::text(*f.domain));
  if (f.language) c.equal("language", D::text(*f.language));
  if (f.subject_kind) c.equal("subject_kind", D::text(*f.subject_kind));
  if (f.author_id) c.equal("author_id", D::text(*f.author_id));
  if (f.is_canonical) c.equal("is_canonical", D::flag(*f.is_canonical));
  if (f.priority) c.equal("announcement_priority", D::text(json::wire_name(*f.priority)));
  if (f.authority_class) c.equal("announcement_authority_class", D::text(json::wire_name(*f.authority_class)));
  if (f.kind) {
    c.params.push_back(D::kind_value(announcement_kind_to_value(*f.kind)));
    c.clauses.push_back(D::kind_condition(c.params.size()));
  }
  if (after) c.after("submitted_at", "contribution_id", *after);
  c.params.push_back(D::count(limit));
  std::string sql = fmt::concat(D::kSqlSelectContributions, c.where(),
                                " ORDER BY submitted_at DESC, contribution_id DESC LIMIT ", D::kParam, c.params.size());
  return Statement<D>{std::move(sql), std::move(c.params)};
}

// A vote listing's query, once its limit, filter contribution id and cursor are good.
struct VoteQuery {
  std::optional<util::Uuid16> contribution_id;
  const VotesFilter* filter = nullptr;
  std::optional<Keyset> after;
  std::int64_t limit = 0;
};

template <class D>
Statement<D> vote_statement(const VoteQuery& q) {
  const VotesFilter& f = *q.filter;
  Conditions<D> c;
  if (q.contribution_id) c.equal("contribution_id", D::id(*q.contribution_id));
  if (f.voter_id) c.equal("voter_id", D::text(*f.voter_id));
  if (f.domain) c.equal("domain", D::text(*f.domain));
  if (f.language) c.equal("language", D::text(*f.language));
  if (f.is_canonical) c.equal("is_canonical", D::flag(*f.is_canonical));
  if (q.after) c.after("cast_at", "vote_id", *q.after);
  c.params.push_back(D::count(q.limit));
  std::string sql = fmt::concat(D::kSqlSelectVotes, c.where(), " ORDER BY cast_at DESC, vote_id DESC LIMIT ",
                                D::kParam, c.params.size());
  return Statement<D>{std::move(sql), std::move(c.params)};
}

// A plain listing's statement: its own conditions, then the window's when it has one (only the
// page's rows then), in listing order.
template <class D>
Statement<D> listing_statement(const NodeListingQuery& q) {
  Statement<D> st;
  st.params.push_back(D::text(q.first));
  if (q.listing == NodeListing::KeyGrantsForContent) st.params.push_back(D::text(q.second));
  if (q.listing == NodeListing::KeyGrantsForStreamEpoch) st.params.push_back(D::count(q.epoch));
  st.sql = std::string(D::kSqlListing[static_cast<std::size_t>(q.listing)]);
  if (const ListingWindow* w = q.window) {
    // Stored times compare in time order on both backends (SQLite's are fixed-width UTC text).
    auto bound = [&](std::string_view predicate, const json::Timestamp& t) {
      st.params.push_back(D::time(t));
      st.sql += fmt::concat(" AND submitted_at ", predicate, " ", D::kParam, st.params.size());
    };
    if (w->author) {
      st.params.push_back(D::text(*w->author));
      st.sql += fmt::concat(" AND author_id = ", D::kParam, st.params.size());
    }
    if (w->since) bound(">=", *w->since);
    if (w->until) bound("<", *w->until);
    if (w->before) {
      st.params.push_back(D::time(*w->before));
      st.sql += fmt::concat(" AND (submitted_at < ", D::kParam, st.params.size());
      if (w->at) {
        st.params.push_back(D::time(*w->at));
        st.params.push_back(D::text(w->last_id));
        st.sql += fmt::concat(" OR (submitted_at = ", D::kParam, st.params.size() - 1, " AND ", D::kListingIdBelow,
                              D::kParam, st.params.size(), ")");
      }
      st.sql += ")";
    }
    st.sql += D::kSqlListingOrder;
    st.params.push_back(D::count(w->limit));
    st.sql += fmt::concat(" LIMIT ", D::kParam, st.params.size());
  } else {
    st.sql += D::kSqlListingOrder;
  }
  return st;
}

// ---- checks ----------------------------------------------------------------------------------------

// The backend's admission gate, when one is installed, on the attesting key.
template <class Backend>
Result<void, NodeStoreError> admit(Backend& b, std::string_view key_id) {
  auto gate = b.admission_gate().get();
  if (!gate) return {};
  auto ok = federation::replication::admission_gate_check(*gate, key_id);
  if (ok) return {};
  if (const auto* below = std::get_if<federation::replication::BelowThreshold>(&ok.error())) {
    return fail(NodeStoreError::invalid_argument(fmt::concat("trust below threshold: score=", plain_decimal(below->score),
                                                             " threshold=", plain_decimal(below->threshold),
                                                             " key=", below->key_id)));
  }
  const auto& scoring = std::get<federation::replication::TrustScoringError>(ok.error());
  return fail(NodeStoreError::backend(fmt::concat("trust_scoring: ", scoring.display())));
}

// The cursor's position, once its version and id are good. `version_tail` follows the version in
// the refusal (the two listings word it differently).
inline Result<std::optional<Keyset>, NodeStoreError> keyset(const std::optional<ListCursor>& cursor,
                                                            std::string_view version_tail) {
  if (!cursor) return std::optional<Keyset>{};
  if (cursor->version != "v1") {
    return fail(NodeStoreError::invalid_argument(
        fmt::concat("ListCursor version ", cursor->version, " unsupported", version_tail)));
  }
  auto id = parse_node_id(cursor->last_id);
  if (!id) return fail(std::move(id.error()));
  return std::optional<Keyset>(Keyset{cursor->last_ts, *id});
}

inline Result<VoteQuery, NodeStoreError> vote_query(const VotesFilter& filter, const std::optional<ListCursor>& cursor,
                                                    std::int64_t limit) {
  QUARN_NODE_CHECK(check_limit(limit));
  VoteQuery q;
  q.filter = &filter;
  q.limit = limit;
  if (filter.contribution_id) {
    auto c = parse_node_id(*filter.contribution_id);
    if (!c) return fail(std::move(c.error()));
    q.contribution_id = *c;
  }
  auto after = keyset(cursor, "");
  if (!after) return fail(std::move(after.error()));
  q.after = *after;
  return q;
}

template <class T>
std::optional<ListCursor> next_cursor(const std::vector<T>& items, std::int64_t limit, const std::string T::*id,
                                      json::Timestamp T::*at) {
  if (items.empty() || static_cast<std::int64_t>(items.size()) != limit) return std::nullopt;
  const T& last = items.back();
  return ListCursor{"v1", last.*at, last.*id};
}

// The texts of an attestation record that its table indexes as they are: the signer, and the
// reference when it is free text (a moderation event's accused contributor); ids are UUIDs.
inline Result<void, NodeStoreError> refuse_long_members(const AttestationMembers& in, bool ref_is_uuid) {
  if (!ref_is_uuid) QUARN_NODE_CHECK(refuse_key_text(in.ref_name, in.ref));
  return refuse_key_text(in.signer_name, in.signer);
}

// U+0000 in any text or the payload, then the own id and (unless the reference is free text) the
// referenced id: the row as its INSERT binds it.
inline Result<AttestationRow, NodeStoreError> attestation_row(AttestationTable table, std::string_view op,
                                                              const AttestationMembers& in, bool ref_is_uuid) {
  QUARN_NODE_CHECK(refuse_nul(in.id_name, in.id));
  QUARN_NODE_CHECK(refuse_nul(in.ref_name, in.ref));
  QUARN_NODE_CHECK(refuse_nul(in.signer_name, in.signer));
  QUARN_NODE_CHECK(refuse_nul_json("payload", *in.payload));
  QUARN_NODE_CHECK(refuse_nul("signature.ed25519", in.signature->ed25519));
  auto id = parse_node_id(in.id);
  if (!id) return fail(std::move(id.error()));
  AttestationRow row;
  row.table = table;
  row.op = op;
  row.id = *id;
  if (ref_is_uuid) {
    auto ref = parse_node_id(in.ref);
    if (!ref) return fail(std::move(ref.error()));
    row.ref_id = *ref;
  } else {
    row.target_contributor = in.ref;
  }
  row.signer = in.signer;
  row.payload_text = node_json_to_text(*in.payload);
  row.at = *in.time;
  row.ed25519 = in.signature->ed25519;
  return row;
}

// Whether one of the registrations keeps a key id in force now: its window open and none of its
// revocations taken effect.
inline bool any_key_in_force(const std::vector<RegisteredKey>& keys, const json::Timestamp& now) {
  std::set<std::string> open, revoked;
  for (const RegisteredKey& k : keys) {
    if (!(now < k.valid_from) && (!k.valid_until || now < *k.valid_until)) open.insert(k.key_id);
    if (k.revoked_at && !(now < *k.revoked_at)) revoked.insert(k.key_id);
  }
  for (const auto& key_id : open)
    if (!revoked.contains(key_id)) return true;
  return false;
}

// The promotion's row once its ids are good: the targets as signed, each distinct one once in
// first-seen order, and the signed list as a compact JSON array.
inline Result<PromotionRow, NodeStoreError> promotion_row(const PromotionAttestation& a) {
  auto id = parse_node_id(a.attestation_id);
  if (!id) return fail(std::move(id.error()));
  PromotionRow row;
  row.id = *id;
  row.attestation = &a;
  row.target_ids.reserve(a.target_ids.size());
  for (const auto& text : a.target_ids) {
    auto t = parse_node_id(text);
    if (!t) return fail(std::move(t.error()));
    row.target_ids.push_back(*t);
  }
  // A repeated id is flipped once: the count compared is the distinct count on both backends. The
  // distinct ids in first-seen order, found through a sorted copy (no allocation per id); without
  // a repeat (the rule) they are the ids as signed.
  std::vector<util::Uuid16> sorted = row.target_ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.size() == row.target_ids.size()) {
    row.distinct = row.target_ids;
  } else {
    std::vector<bool> taken(sorted.size());
    row.distinct.reserve(sorted.size());
    for (const auto& t : row.target_ids) {
      const auto at = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin());
      if (!taken[at]) {
        taken[at] = true;
        row.distinct.push_back(t);
      }
    }
  }
  return row;
}

// The signed list as a compact JSON array of the ids' canonical texts, which hold nothing to
// escape, written into room made once.
inline std::string target_ids_json(const std::vector<util::Uuid16>& ids) {
  std::string out(2 + ids.size() * (util::kUuidTextSize + 3) - 1, '\0');
  char* p = out.data();
  *p++ = '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) *p++ = ',';
    *p++ = '"';
    p = util::put_uuid_text(p, ids[i]);
    *p++ = '"';
  }
  *p = ']';
  return out;
}

}  // namespace bodies

// ---- contributions ----------------------------------------------------------------------------

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::put_contribution(const ModerationRules& rules,
                                                              const ContributionEnvelope& e) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(refuse_key_text("author_id", e.author_id));
  QUARN_NODE_CHECK(refuse_key_text("subject.domain", e.subject.domain));
  QUARN_NODE_CHECK(refuse_key_text("subject.language", e.subject.language));
  QUARN_NODE_CHECK(bodies::admit(b, e.author_id));
  QUARN_NODE_CHECK(check_storable_time("submitted_at", e.submitted_at));
  QUARN_NODE_CHECK(verify_contribution_signature(e));
  QUARN_NODE_CHECK(refuse_nul("contribution_id", e.contribution_id));
  QUARN_NODE_CHECK(refuse_nul("author_id", e.author_id));
  QUARN_NODE_CHECK(refuse_nul("subject.domain", e.subject.domain));
  QUARN_NODE_CHECK(refuse_nul("subject.language", e.subject.language));
  QUARN_NODE_CHECK(refuse_nul("subject.subject", e.subject.subject.value_or(std::string())));
  QUARN_NODE_CHECK(refuse_nul_json("payload", e.payload));
  std::optional<std::string> witness_text;
  if (e.witness_set) {
    QUARN_NODE_CHECK(refuse_nul_json("witness_set", witness_set_to_value(*e.witness_set)));
    witness_text = witness_set_serialize(*e.witness_set);
  }
  QUARN_NODE_CHECK(refuse_nul("signature.ed25519", e.signature.ed25519));

  auto id = parse_node_id(e.contribution_id);
  if (!id) return fail(std::move(id.error()));
  if (!e.subject.subject) {
    return fail(NodeStoreError::invalid_argument("subject.subject (subject_kind) required for contributions"));
  }
  const std::string_view kind = *e.subject.subject;
  // A consent record's columns are never filled here, so the table's rule would refuse the row:
  // say so before any work, in one text on both backends.
  if (kind == "consent_record") {
    return fail(NodeStoreError::invalid_argument(
        "subject_kind consent_record is not accepted by put_contribution (its consent columns cannot be set here)"));
  }

  ContributionRow row;
  row.id = *id;
  row.id_text = util::uuid_text(*id);
  row.envelope = &e;
  row.subject_kind = kind;
  row.payload_text = node_json_to_text(e.payload);
  row.witness_text = std::move(witness_text);

  auto announcement = check_federation_announcement(kind, e.payload);
  if (!announcement) return fail(std::move(announcement.error()));
  if (*announcement) {
    row.announcement_priority = json::wire_name((*announcement)->priority);
    row.announcement_authority_class = json::wire_name((*announcement)->authority_class);
  }

  auto takedown = validate_takedown_notice_payload(kind, e.payload);
  if (!takedown) return fail(std::move(takedown.error()));
  if (*takedown) {
    const auto [content, community] = content_and_community_ids(e.payload);
    QUARN_NODE_CHECK(
        moderation_gate(rules, ModerationTarget{e.author_id, content, community, "takedown", "takedown_notice"}));
    row.media_content_sha256 = (*takedown)->content_sha256;
    row.takedown_legal_basis = json::wire_name((*takedown)->legal_basis);
  }

  auto grant = validate_key_grant_payload(kind, e.payload);
  if (!grant) return fail(std::move(grant.error()));
  if (*grant) {
    const KeyGrantPayload& g = **grant;
    QUARN_NODE_CHECK(refuse_key_text("key_grant: recipient_key_id", g.recipient_key_id));
    QUARN_NODE_CHECK(refuse_key_text_in("key_grant: stream_id", g.stream_id));
    if (!row.media_content_sha256 && g.content_sha256) row.media_content_sha256 = g.content_sha256;
    row.key_grant_recipient_key_id = g.recipient_key_id;
    row.key_grant_stream_id = g.stream_id;
    if (g.stream_epoch) {
      if (*g.stream_epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // One text on both backends: the column is a signed 64-bit integer on either.
        return fail(NodeStoreError::invalid_argument(
            "key_grant: stream_epoch exceeds i64 \xE2\x80\x94 key_grant_stream_epoch is BIGINT"));
      }
      row.key_grant_stream_epoch = static_cast<std::int64_t>(*g.stream_epoch);
    }
  }
  return D::insert_contribution(b, row);
}

template <class Dialect>
Result<ContributionListPage, NodeStoreError> Store<Dialect>::list_contributions(const ContributionsFilter& filter,
                                                                                const std::optional<ListCursor>& cursor,
                                                                                std::int64_t limit) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(check_limit(limit));
  auto after = bodies::keyset(cursor, " (expected v1)");
  if (!after) return fail(std::move(after.error()));
  auto st = bodies::contribution_statement<D>(filter, *after, limit);
  // The rows are decoded once the connection or pooled client is given back.
  std::vector<StoredContribution> rows;
  {
    // The listing prepares its statement afresh for every call.
    const auto steps = D::steps("list_contributions", true);
    auto s = D::open(b, store::first_step(steps.names()));
    if (!s) return fail(std::move(s.error()));
    auto read = s->all(
        steps.names(), st.sql, [&](auto& r) { return D::read_contribution(r, steps.row()); }, st.params);
    if (!read) return fail(std::move(read.error()));
    rows = std::move(*read);
  }
  ContributionListPage page;
  page.items.reserve(rows.size());
  for (auto& row : rows) {
    auto e = contribution_from_row(std::move(row));
    if (!e) return fail(std::move(e.error()));
    page.items.push_back(std::move(*e));
  }
  page.next_cursor = bodies::next_cursor(page.items, limit, &ContributionEnvelope::contribution_id,
                                         &ContributionEnvelope::submitted_at);
  return page;
}

template <class Dialect>
Result<JsonPage, NodeStoreError> Store<Dialect>::list_contributions_json(const ContributionsFilter& filter,
                                                                         const std::optional<ListCursor>& cursor,
                                                                         std::int64_t limit) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(check_limit(limit));
  auto after = bodies::keyset(cursor, " (expected v1)");
  if (!after) return fail(std::move(after.error()));
  auto st = bodies::contribution_statement<D>(filter, *after, limit);
  PageText page(limit, 480);
  std::string scratch;
  const ContributionSink on_row = [&](const ContributionView& v) -> Result<void, NodeStoreError> {
    if (page.failed()) return {};
    page.next_item(v.contribution_id, v.submitted_at);
    if (append_contribution(page.out(), scratch, v)) return {};
    auto e = contribution_from_row(stored_contribution(v));
    if (!e) {
      page.failure(std::move(e.error()));
      return {};
    }
    page.encoded(*e);
    return {};
  };
  QUARN_NODE_CHECK(D::scan_contribution_page(b, st.sql, st.params, page, on_row));
  return page.finish();
}

template <class Dialect>
Result<std::vector<RoutableContributor>, NodeStoreError> Store<Dialect>::routable_contributors(
    std::string_view domain, std::string_view language) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(refuse_nul("domain", domain));
  QUARN_NODE_CHECK(refuse_nul("language", language));
  auto s = D::open(b, store::first_step(D::kOpRoutableRows));
  if (!s) return fail(std::move(s.error()));
  return s->all(
      D::kOpRoutableRows, D::kSqlRoutable,
      [](auto& r) -> Result<RoutableContributor, typename D::Error> {
        auto id = r.text(0);
        if (!id) return fail(std::move(id.error()));
        auto expertise = r.f64(1);
        if (!expertise) return fail(std::move(expertise.error()));
        return RoutableContributor{std::move(*id), *expertise};
      },
      domain, language);
}

// ---- votes ------------------------------------------------------------------------------------

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::cast_vote(const VoteEnvelope& v) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(refuse_key_text("voter_id", v.voter_id));
  QUARN_NODE_CHECK(refuse_key_text("cell.domain", v.cell.domain));
  QUARN_NODE_CHECK(refuse_key_text("cell.language", v.cell.language));
  QUARN_NODE_CHECK(check_storable_time("cast_at", v.cast_at));
  QUARN_NODE_CHECK(verify_vote_signature(v));
  QUARN_NODE_CHECK(refuse_nul("vote_id", v.vote_id));
  QUARN_NODE_CHECK(refuse_nul("voter_id", v.voter_id));
  QUARN_NODE_CHECK(refuse_nul("contribution_id", v.contribution_id.value_or(std::string())));
  QUARN_NODE_CHECK(refuse_nul("cell.domain", v.cell.domain));
  QUARN_NODE_CHECK(refuse_nul("cell.language", v.cell.language));
  QUARN_NODE_CHECK(refuse_nul("cell.subject", v.cell.subject.value_or(std::string())));
  QUARN_NODE_CHECK(refuse_nul_json("score", v.score));
  QUARN_NODE_CHECK(refuse_nul("rationale", v.rationale.value_or(std::string())));
  QUARN_NODE_CHECK(refuse_nul("signature.ed25519", v.signature.ed25519));
  auto id = parse_node_id(v.vote_id);
  if (!id) return fail(std::move(id.error()));
  VoteRow row;
  row.id = *id;
  row.id_text = util::uuid_text(*id);
  if (v.contribution_id) {
    auto c = parse_node_id(*v.contribution_id);
    if (!c) return fail(std::move(c.error()));
    row.contribution_id = *c;
    row.contribution_id_text = util::uuid_text(*c);
  }
  row.vote = &v;
  row.payload_text = node_json_to_text(vote_payload(v));
  return D::insert_vote(b, row);
}

template <class Dialect>
Result<VoteListPage, NodeStoreError> Store<Dialect>::list_votes(const VotesFilter& filter,
                                                                const std::optional<ListCursor>& cursor,
                                                                std::int64_t limit) {
  using D = NodeSql<Dialect>;
  auto query = bodies::vote_query(filter, cursor, limit);
  if (!query) return fail(std::move(query.error()));
  auto st = bodies::vote_statement<D>(*query);
  std::vector<StoredVote> rows;
  {
    const auto steps = D::steps("list_votes");
    auto s = D::open(b, store::first_step(steps.names()));
    if (!s) return fail(std::move(s.error()));
    auto read = s->all(steps.names(), st.sql, D::read_vote, st.params);
    if (!read) return fail(std::move(read.error()));
    rows = std::move(*read);
  }
  VoteListPage page;
  page.items.reserve(rows.size());
  for (auto& row : rows) {
    auto v = vote_from_row(std::move(row));
    if (!v) return fail(std::move(v.error()));
    page.items.push_back(std::move(*v));
  }
  page.next_cursor = bodies::next_cursor(page.items, limit, &VoteEnvelope::vote_id, &VoteEnvelope::cast_at);
  return page;
}

template <class Dialect>
Result<JsonPage, NodeStoreError> Store<Dialect>::list_votes_json(const VotesFilter& filter,
                                                                 const std::optional<ListCursor>& cursor,
                                                                 std::int64_t limit) {
  using D = NodeSql<Dialect>;
  auto query = bodies::vote_query(filter, cursor, limit);
  if (!query) return fail(std::move(query.error()));
  auto st = bodies::vote_statement<D>(*query);
  PageText page(limit, 400);
  json::TextBuffer payload;
  std::string scratch;
  const VoteSink on_row = [&](const VoteView& v) -> Result<void, NodeStoreError> {
    if (page.failed()) return {};
    page.next_item(v.vote_id, v.cast_at);
    if (append_vote(page.out(), payload, scratch, v)) return {};
    auto vote = vote_from_row(stored_vote(v));
    if (!vote) {
      page.failure(std::move(vote.error()));
      return {};
    }
    page.encoded(*vote);
    return {};
  };
  QUARN_NODE_CHECK(D::scan_vote_page(b, st.sql, st.params, page, on_row));
  return page.finish();
}

template <class Dialect>
Result<std::optional<VoteWeight>, NodeStoreError> Store<Dialect>::read_vote_weight(std::string_view contributor_id,
                                                                                   std::string_view domain,
                                                                                   std::string_view language,
                                                                                   std::string_view subject) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(refuse_nul("contributor_id", contributor_id));
  QUARN_NODE_CHECK(refuse_nul("domain", domain));
  QUARN_NODE_CHECK(refuse_nul("language", language));
  QUARN_NODE_CHECK(refuse_nul("subject", subject));
  auto standing = D::read_standing(b, contributor_id, domain, language, subject);
  if (!standing) return fail(std::move(standing.error()));
  return vote_weight(std::string(contributor_id), std::string(domain), std::string(language), std::string(subject),
                     *standing);
}

// ---- attestations -----------------------------------------------------------------------------

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::put_moderation_event(const ModerationRules& rules,
                                                                  const ModerationEvent& e) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(bodies::refuse_long_members(attestation_members(e), false));
  QUARN_NODE_CHECK(check_storable_time("filed_at", e.filed_at));
  QUARN_NODE_CHECK(verify_moderation_event_signature(e));
  QUARN_NODE_CHECK(refuse_nul("target_contributor", e.target_contributor));
  QUARN_NODE_CHECK(refuse_nul("accuser_id", e.accuser_id));
  QUARN_NODE_CHECK(refuse_nul_json("payload", e.payload));
  const auto [content, community] = content_and_community_ids(e.payload);
  QUARN_NODE_CHECK(
      moderation_gate(rules, ModerationTarget{e.accuser_id, content, community, "moderate", "moderation_event"}));
  auto row = bodies::attestation_row(AttestationTable::ModerationEvents, "put_moderation_event",
                                     attestation_members(e), false);
  if (!row) return fail(std::move(row.error()));
  return D::insert_attestation(b, *row);
}

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::put_slashing_attestation(const SlashingAttestation& a) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(bodies::refuse_long_members(attestation_members(a), true));
  QUARN_NODE_CHECK(check_storable_time("attested_at", a.attested_at));
  QUARN_NODE_CHECK(verify_slashing_attestation_signature(a));
  auto row = bodies::attestation_row(AttestationTable::SlashingAttestations, "put_slashing_attestation",
                                     attestation_members(a), true);
  if (!row) return fail(std::move(row.error()));
  return D::insert_attestation(b, *row);
}

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::put_reconsideration_request(const ReconsiderationRequest& r) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(bodies::refuse_long_members(attestation_members(r), true));
  QUARN_NODE_CHECK(check_storable_time("requested_at", r.requested_at));
  QUARN_NODE_CHECK(verify_reconsideration_request_signature(r));
  auto row = bodies::attestation_row(AttestationTable::ReconsiderationRequests, "put_reconsideration_request",
                                     attestation_members(r), true);
  if (!row) return fail(std::move(row.error()));
  return D::insert_attestation(b, *row);
}

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::put_reconsideration_attestation(const ReconsiderationAttestation& a) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(bodies::refuse_long_members(attestation_members(a), true));
  QUARN_NODE_CHECK(check_storable_time("attested_at", a.attested_at));
  QUARN_NODE_CHECK(verify_reconsideration_attestation_signature(a));
  auto row = bodies::attestation_row(AttestationTable::ReconsiderationAttestations,
                                     "put_reconsideration_attestation", attestation_members(a), true);
  if (!row) return fail(std::move(row.error()));
  return D::insert_attestation(b, *row);
}

// ---- promotions -------------------------------------------------------------------------------

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::put_promotion_attestation(const PromotionAttestation& a,
                                                                       std::optional<std::string_view> local_attester) {
  using D = NodeSql<Dialect>;
  QUARN_NODE_CHECK(refuse_key_text("attested_by", a.attested_by));
  if (a.target_ids.empty()) return fail(NodeStoreError::invalid_argument("target_ids must not be empty"));
  QUARN_NODE_CHECK(check_storable_time("attested_at", a.attested_at));
  QUARN_NODE_CHECK(verify_promotion_attestation_signature(a));
  QUARN_NODE_CHECK(refuse_nul("attestation_id", a.attestation_id));
  for (const auto& t : a.target_ids) QUARN_NODE_CHECK(refuse_nul("target_ids", t));
  QUARN_NODE_CHECK(refuse_nul("attested_by", a.attested_by));
  QUARN_NODE_CHECK(refuse_nul_json("aggregate_evidence", a.aggregate_evidence));
  QUARN_NODE_CHECK(refuse_nul("signature.ed25519", a.signature.ed25519));
  auto row = bodies::promotion_row(a);
  if (!row) return fail(std::move(row.error()));
  // Only a key that may sign for this federation now, or the engine's own, may make rows canonical.
  if (!local_attester || *local_attester != a.attested_by) {
    constexpr std::string_view op = "put_promotion_attestation attester";
    auto s = D::open(b, op);
    if (!s) return fail(std::move(s.error()));
    auto keys =
        s->all(store::same_steps(op), D::kSqlRegisteredKeys, D::read_registered_key, std::string_view(a.attested_by));
    if (!keys) return fail(std::move(keys.error()));
    if (!bodies::any_key_in_force(*keys, json::now_utc_precise())) {
      return fail(NodeStoreError::not_authorized("attested_by is not a registered federation key"));
    }
  }
  row->evidence_text = node_json_to_text(a.aggregate_evidence);
  row->target_ids_json = bodies::target_ids_json(row->target_ids);
  // Every distinct target must have been flipped, else nothing is written.
  const std::size_t named = row->distinct.size();
  const FlipCheck all_flipped = [named](std::string_view table,
                                        std::uint64_t affected) -> Result<void, NodeStoreError> {
    if (affected == named) return {};
    return fail(NodeStoreError::invalid_argument(fmt::concat("target_ids contains rows not present in ", table,
                                                             ": named ", named, " targets, UPDATE affected ",
                                                             affected)));
  };
  return D::insert_promotion(b, *row, all_flipped);
}

// ---- the plain listings -----------------------------------------------------------------------

template <class Dialect>
Result<std::vector<ContributionEnvelope>, NodeStoreError> Store<Dialect>::listing(const NodeListingQuery& q) {
  using D = NodeSql<Dialect>;
  auto st = bodies::listing_statement<D>(q);
  // As list_contributions, the rows are decoded once the session is given back.
  std::vector<StoredContribution> rows;
  {
    // The key-grant listings prepare their statement afresh for every call.
    const auto steps = D::steps(q.op, q.listing != NodeListing::TakedownsFor);
    auto s = D::open(b, store::first_step(steps.names()));
    if (!s) return fail(std::move(s.error()));
    auto read = s->all(
        steps.names(), st.sql, [&](auto& r) { return D::read_contribution(r, steps.row()); }, st.params);
    if (!read) return fail(std::move(read.error()));
    rows = std::move(*read);
  }
  std::vector<ContributionEnvelope> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto e = contribution_from_row(std::move(row));
    if (!e) return fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

template <class Dialect>
Result<std::vector<AuthorGrant>, NodeStoreError> Store<Dialect>::key_grants_by(std::string_view author) {
  using D = NodeSql<Dialect>;
  const auto steps = D::steps("retire_key_grants list");
  auto s = D::open(b, store::first_step(steps.names()));
  if (!s) return fail(std::move(s.error()));
  return s->all(steps.names(), D::kSqlAuthorGrants, [](auto& r) { return author_grant_from_row(r); }, author);
}

template <class Dialect>
std::string_view Store<Dialect>::log_target() const {
  return NodeSql<Dialect>::kLogTarget;
}

}  // namespace quarn::quarnnode
