// The node stores' operations: every check and decision, then one dialect step (steps.hpp).
#include "quarnnode/store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "federation/replication/admission_gate.hpp"
#include "quarn/verify/sth.hpp"
#include "quarnnode/page_text.hpp"
#include "quarnnode/payloads.hpp"
#include "quarnnode/signed_record.hpp"
#include "quarnnode/steps.hpp"
#include "json/reparse.hpp"
#include "json/word_scan.hpp"
#include "json/writer.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"
#include "util/utf8.hpp"

namespace quarn::quarnnode {
namespace {

using errors::NodeStoreError;

// Evaluates the expression once and, on failure, returns its error from the enclosing function, so
// it works only where the function returns a Result over NodeStoreError. The do/while wrapper
// makes it one statement, which lets it stand as the body of an unbraced for loop. A comma in the
// argument must sit inside parentheses, or the preprocessor would split it.
#define QUARN_NODE_CHECK(expr)                                         \
  do {                                                                 \
    if (auto ok_ = (expr); !ok_) return fail(std::move(ok_.error())); \
  } while (0)

// The backend's admission gate, when one is installed, on the attesting key.
Result<void, NodeStoreError> admit(const engine::BackendDispatch& b, std::string_view key_id) {
  // With no gate installed, each key is admitted without being scored.
  auto gate = b.admission_gate().get();
  if (!gate) return {};
  auto ok = federation::replication::admission_gate_check(*gate, key_id);
  if (ok) return {};
  // A score under the threshold is a refusal of the caller's input, with both numbers and the key
  // in the text, whereas a scoring failure is reported below as a backend error, so callers can
  // tell a refused key from a lookup that did not work.
  if (const auto* below = std::get_if<federation::replication::BelowThreshold>(&ok.error())) {
    return fail(NodeStoreError::invalid_argument(fmt::concat("trust below threshold: score=", plain_decimal(below->score),
                                                             " threshold=", plain_decimal(below->threshold),
                                                             " key=", below->key_id)));
  }
  // std::get throws if the error holds another alternative, so a new kind of gate error needs its
  // own branch before this line.
  const auto& scoring = std::get<federation::replication::TrustScoringError>(ok.error());
  return fail(NodeStoreError::backend(fmt::concat("trust_scoring: ", scoring.display())));
}

// The cursor's position, once its version and id are good. `version_tail` follows the version in
// the refusal (the two listings word it differently).
Result<std::optional<Keyset>, NodeStoreError> keyset(const std::optional<ListCursor>& cursor,
                                                     std::string_view version_tail) {
  // No cursor means the first page: the call succeeds with an empty position, and the query then
  // has no lower bound.
  if (!cursor) return std::optional<Keyset>{};
  // The version is checked before the id, so a cursor of another version is refused for its
  // version even when its id does not parse either. next_cursor writes the same "v1", and the two
  // have to change together.
  if (cursor->version != "v1") {
    return fail(
        NodeStoreError::invalid_argument(fmt::concat("ListCursor version ", cursor->version, " unsupported", version_tail)));
  }
  // The id breaks ties between rows with the same instant, so it must be a well-formed node id
  // before it can be bound in the comparison.
  auto id = parse_node_id(cursor->last_id);
  if (!id) return fail(std::move(id.error()));
  return std::optional<Keyset>(Keyset{cursor->last_ts, *id});
}

// An unknown name here comes from a stored row and not from the caller, so it is a backend error
// and not an invalid argument.
Result<ContributionType, NodeStoreError> contribution_type_from_column(std::string_view stored) {
  if (auto t = json::from_wire_name<ContributionType>(stored)) return *t;
  return fail(NodeStoreError::backend(fmt::concat("unknown contribution_type: ", stored)));
}

// Rebuilds a vote from its columns and its payload, which holds just the score and the rationale.
// append_vote writes the same envelope without building it, so a change to a member here has to be
// made there too.
Result<VoteEnvelope, NodeStoreError> vote_from_row(StoredVote&& row) {
  auto payload = node_decode_json_column(row.payload_text);
  if (!payload) return fail(std::move(payload.error()));
  VoteEnvelope v;
  v.vote_id = std::move(row.vote_id);
  v.voter_id = std::move(row.voter_id);
  v.contribution_id = std::move(row.contribution_id);
  v.cell = Cell{std::move(row.domain), std::move(row.language), std::move(row.subject)};
  // A payload without a score leaves the envelope's default value in place and does not fail the
  // row.
  if (const json::Value* score = payload->get("score")) v.score = *score;
  // A rationale that is missing, null or not a string leaves the member unset, so such rows read
  // alike.
  if (const json::Value* rationale = payload->get("rationale"); rationale && rationale->is_string()) {
    v.rationale = std::string(*rationale->as_string());
  }
  // The middle member is the ML-DSA-65 half, which is absent on a row read back. The time of
  // signing is filled from the cast time.
  v.signature = NodeHybridSignature{std::move(row.signature), std::nullopt, row.cast_at};
  v.cast_at = row.cast_at;
  return v;
}

// Gives the position after the last item, through member pointers so that contributions and votes
// share one rule: a cursor exists only when the page is full. With limit 50, 49 items end the
// listing, while exactly 50 give a cursor even if no more rows exist, and the next call then
// returns an empty page without one.
template <class T>
std::optional<ListCursor> next_cursor(const std::vector<T>& items, std::int64_t limit, const std::string T::*id,
                                      json::Timestamp T::*at) {
  // The empty test comes first because back() on an empty vector is undefined.
  if (items.empty() || static_cast<std::int64_t>(items.size()) != limit) return std::nullopt;
  const T& last = items.back();
  return ListCursor{"v1", last.*at, last.*id};
}

}  // namespace

// Every step that can fail (payload, witness set, type) runs before the first move out of the row,
// so a failed call leaves the row's strings intact. If several columns are bad, the first in that
// order names the error.
Result<ContributionEnvelope, NodeStoreError> contribution_from_row(StoredContribution&& row) {
  auto payload = node_decode_json_column(row.payload_text);
  if (!payload) return fail(std::move(payload.error()));
  std::optional<WitnessSet> witnesses;
  if (row.witness_text) {
    auto set = verify::deserialize_witness_set(*row.witness_text);
    if (!set) return fail(NodeStoreError::backend(fmt::concat("witness_set decode: ", set.error().message())));
    witnesses = std::move(*set);
  }
  auto type = contribution_type_from_column(row.contribution_type);
  if (!type) return fail(std::move(type.error()));
  ContributionEnvelope e;
  e.contribution_id = std::move(row.contribution_id);
  e.contribution_type = *type;
  e.author_id = std::move(row.author_id);
  // The subject kind is the cell's third member, the reverse of put_contribution, which takes the
  // kind from subject.subject.
  e.subject = Cell{std::move(row.domain), std::move(row.language), std::move(row.subject_kind)};
  e.payload = std::move(*payload);
  e.witness_set = std::move(witnesses);
  // Only the Ed25519 half is stored; the time of signing is not, and reads as the submission time.
  e.signature = NodeHybridSignature{std::move(row.signature), std::nullopt, row.submitted_at};
  e.submitted_at = row.submitted_at;
  return e;
}

// ---- contributions ----------------------------------------------------------------------------

Result<void, NodeStoreError> put_contribution(const engine::BackendDispatch& b, const ModerationRules& rules,
                                              const ContributionEnvelope& e) {
  // The order of these checks decides which error a doubly wrong envelope gets: the gate's refusal
  // of the author comes first, then the time, then the signature, and only then the contents.
  QUARN_NODE_CHECK(admit(b, e.author_id));
  QUARN_NODE_CHECK(check_storable_time("submitted_at", e.submitted_at));
  QUARN_NODE_CHECK(verify_contribution_signature(e));
  // PostgreSQL text cannot hold U+0000, so it is refused here, before a dialect is chosen, and
  // both backends turn down the same input with the member's name in the error.
  QUARN_NODE_CHECK(refuse_nul("contribution_id", e.contribution_id));
  QUARN_NODE_CHECK(refuse_nul("author_id", e.author_id));
  QUARN_NODE_CHECK(refuse_nul("subject.domain", e.subject.domain));
  QUARN_NODE_CHECK(refuse_nul("subject.language", e.subject.language));
  // An absent subject passes this check as an empty string and is refused further down with an
  // error of its own.
  QUARN_NODE_CHECK(refuse_nul("subject.subject", e.subject.subject.value_or(std::string())));
  QUARN_NODE_CHECK(refuse_nul_json("payload", e.payload));
  std::optional<std::string> witness_text;
  if (e.witness_set) {
    // The check reads the set as a JSON value, so a U+0000 in one of its strings is found before
    // the text for the column is made.
    QUARN_NODE_CHECK(refuse_nul_json("witness_set", witness_set_to_value(*e.witness_set)));
    witness_text = witness_set_serialize(*e.witness_set);
  }
  QUARN_NODE_CHECK(refuse_nul("signature.ed25519", e.signature.ed25519));

  // The parsed id is written back as text by uuid_text, so the stored id is the normalised form
  // and not necessarily the spelling that was submitted.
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

  // The row borrows from the envelope: the pointer and the subject kind refer into it. It must not
  // outlive this call, and it does not, since the insert at the end uses it up.
  ContributionRow row;
  row.id = *id;
  row.id_text = util::uuid_text(*id);
  row.envelope = &e;
  row.subject_kind = kind;
  row.payload_text = node_json_to_text(e.payload);
  row.witness_text = std::move(witness_text);

  // Three outcomes: an error refuses the contribution, an empty result leaves both announcement
  // columns unset, and a value fills them. The takedown and key grant checks below follow the same
  // pattern.
  auto announcement = check_federation_announcement(kind, e.payload);
  if (!announcement) return fail(std::move(announcement.error()));
  if (*announcement) {
    row.announcement_priority = json::wire_name((*announcement)->priority);
    row.announcement_authority_class = json::wire_name((*announcement)->authority_class);
  }

  auto takedown = validate_takedown_notice_payload(kind, e.payload);
  if (!takedown) return fail(std::move(takedown.error()));
  if (*takedown) {
    // The moderation gate is asked only once the takedown payload has been found valid, and it
    // judges the author as the one who acts.
    const auto [content, community] = content_and_community_ids(e.payload);
    QUARN_NODE_CHECK(moderation_gate(rules, ModerationTarget{e.author_id, content, community, "takedown",
                                                             "takedown_notice"}));
    row.media_content_sha256 = (*takedown)->content_sha256;
    row.takedown_legal_basis = json::wire_name((*takedown)->legal_basis);
  }

  auto grant = validate_key_grant_payload(kind, e.payload);
  if (!grant) return fail(std::move(grant.error()));
  if (*grant) {
    const KeyGrantPayload& g = **grant;
    // The takedown and the key grant share this column. A hash already set by the takedown stays,
    // and a grant without a hash leaves the column as it was.
    if (!row.media_content_sha256 && g.content_sha256) row.media_content_sha256 = g.content_sha256;
    row.key_grant_recipient_key_id = g.recipient_key_id;
    row.key_grant_stream_id = g.stream_id;
    if (g.stream_epoch) {
      // The payload's epoch is unsigned and the column is signed. 9223372036854775807 still fits;
      // one more would turn into the lowest negative value in the cast below, so it is refused
      // first.
      if (*g.stream_epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(NodeStoreError::invalid_argument(
            "key_grant: stream_epoch exceeds i64 \xE2\x80\x94 key_grant_stream_epoch is a signed 64-bit integer"));
      }
      row.key_grant_stream_epoch = static_cast<std::int64_t>(*g.stream_epoch);
    }
  }
  // with_dialect hands over the concrete backend, and its type selects the SQLite or PostgreSQL
  // overload of the step. The first lambda parameter is a dialect tag this call does not need.
  return engine::with_dialect(b, [&](auto, auto& backend) { return insert_contribution(backend, row); });
}

// Reads the whole page first and decodes it afterwards, so a failed read is reported ahead of a
// bad row. One row that does not decode fails the page; it is not skipped, which would hide it and
// also make a full page look like the last one.
Result<ContributionListPage, NodeStoreError> list_contributions(const engine::BackendDispatch& b,
                                                                const ContributionsFilter& filter,
                                                                const std::optional<ListCursor>& cursor,
                                                                std::int64_t limit) {
  QUARN_NODE_CHECK(check_limit(limit));
  auto after = keyset(cursor, " (expected v1)");
  if (!after) return fail(std::move(after.error()));
  // The query points at the caller's filter and copies the position. It is used only within this
  // call.
  const ContributionQuery q{&filter, *after, limit};
  auto rows = engine::with_dialect(b, [&](auto, auto& backend) { return select_contributions(backend, q); });
  if (!rows) return fail(std::move(rows.error()));
  ContributionListPage page;
  page.items.reserve(rows->size());
  for (auto& row : *rows) {
    auto e = contribution_from_row(std::move(row));
    if (!e) return fail(std::move(e.error()));
    page.items.push_back(std::move(*e));
  }
  // The cursor is taken from the decoded items, since the rows' strings have been moved out by
  // now.
  page.next_cursor =
      next_cursor(page.items, limit, &ContributionEnvelope::contribution_id, &ContributionEnvelope::submitted_at);
  return page;
}

// The two texts are the caller's and are bound as they are, so they get the same U+0000 check as
// stored values.
Result<std::vector<RoutableContributor>, NodeStoreError> routable_contributors(const engine::BackendDispatch& b,
                                                                               std::string_view domain,
                                                                               std::string_view language) {
  QUARN_NODE_CHECK(refuse_nul("domain", domain));
  QUARN_NODE_CHECK(refuse_nul("language", language));
  return engine::with_dialect(b, [&](auto, auto& backend) { return select_routable(backend, domain, language); });
}

// ---- votes ------------------------------------------------------------------------------------

Result<void, NodeStoreError> cast_vote(const engine::BackendDispatch& b, const VoteEnvelope& v) {
  // As with contributions, the time and the signature come first, then U+0000, then the ids.
  // Nothing reaches the database until all of them have passed.
  QUARN_NODE_CHECK(check_storable_time("cast_at", v.cast_at));
  QUARN_NODE_CHECK(verify_vote_signature(v));
  QUARN_NODE_CHECK(refuse_nul("vote_id", v.vote_id));
  QUARN_NODE_CHECK(refuse_nul("voter_id", v.voter_id));
  // An absent optional member is checked as an empty string, which holds no U+0000 and so passes.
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
  // A vote need not name a contribution. When it does, the id is set in both forms, binary and
  // text, and when it does not, both stay unset together.
  if (v.contribution_id) {
    auto c = parse_node_id(*v.contribution_id);
    if (!c) return fail(std::move(c.error()));
    row.contribution_id = *c;
    row.contribution_id_text = util::uuid_text(*c);
  }
  row.vote = &v;
  // Score and rationale are stored as one compact JSON text, the form plain_vote_members is
  // written to recognise when the vote is listed.
  row.payload_text = node_json_to_text(vote_payload(v));
  return engine::with_dialect(b, [&](auto, auto& backend) { return insert_vote(backend, row); });
}

namespace {

// A vote listing's query, once its limit, filter contribution id and cursor are good.
Result<VoteQuery, NodeStoreError> vote_query(const VotesFilter& filter, const std::optional<ListCursor>& cursor,
                                             std::int64_t limit) {
  // Shared by list_votes and list_votes_json, so both refuse the same input with the same error.
  // The query keeps a pointer to the filter, which must live as long as the query does.
  QUARN_NODE_CHECK(check_limit(limit));
  VoteQuery q;
  q.filter = &filter;
  q.limit = limit;
  // A malformed id in the filter is an error and does not count as a filter that matches nothing.
  if (filter.contribution_id) {
    auto c = parse_node_id(*filter.contribution_id);
    if (!c) return fail(std::move(c.error()));
    q.contribution_id = *c;
  }
  // Votes add nothing after the version, so a "v2" cursor is refused with "ListCursor version v2
  // unsupported", without the hint that contributions give.
  auto after = keyset(cursor, "");
  if (!after) return fail(std::move(after.error()));
  q.after = *after;
  return q;
}

}  // namespace

// Works as list_contributions does: all rows are read, then decoded in listing order, and the
// first one that fails ends the call.
Result<VoteListPage, NodeStoreError> list_votes(const engine::BackendDispatch& b, const VotesFilter& filter,
                                                const std::optional<ListCursor>& cursor, std::int64_t limit) {
  auto query = vote_query(filter, cursor, limit);
  if (!query) return fail(std::move(query.error()));
  const VoteQuery& q = *query;
  auto rows = engine::with_dialect(b, [&](auto, auto& backend) { return select_votes(backend, q); });
  if (!rows) return fail(std::move(rows.error()));
  VoteListPage page;
  page.items.reserve(rows->size());
  for (auto& row : *rows) {
    auto v = vote_from_row(std::move(row));
    if (!v) return fail(std::move(v.error()));
    page.items.push_back(std::move(*v));
  }
  page.next_cursor = next_cursor(page.items, limit, &VoteEnvelope::vote_id, &VoteEnvelope::cast_at);
  return page;
}

// ---- listing pages as JSON ---------------------------------------------------------------------

namespace {

// A listed instant's text as the Timestamp writer writes it, without its final "Z": a prefix of
// SQLite's stored text, or PostgreSQL's instant formatted once into `scratch`. The envelope writes
// it twice (the signature's time and the record's).
std::string_view time_head(std::string& scratch, const TimeView& t) {
  // In the text case the result points into the row and scratch is not touched. In the other case
  // it points into scratch, which must then stay unchanged until both times are written.
  if (const auto* text = std::get_if<std::string_view>(&t)) {
    return text->substr(0, sqlite_time_form_rfc3339_z_prefix(*text));
  }
  scratch.clear();
  json::append_rfc3339(scratch, std::get<json::Timestamp>(t));
  // Dropping one character removes the "Z", so a text ending in 12:30:00Z gives a head ending in
  // 12:30:00, and put_time adds the letter back.
  return std::string_view(scratch).substr(0, scratch.size() - 1);
}

// The head is written without escaping, since the characters of a timestamp need none in a JSON
// string.
void put_time(json::TextBuffer& out, std::string_view head) {
  out.put('"');
  out.put(head);
  out.put_literal("Z\"");
}

// A member's head (its separator, name and colon) and its value as a JSON string.
template <std::size_t N>
void member(json::TextBuffer& out, const char (&head)[N], std::string_view text) {
  out.put_literal(head);
  json::write_string(out, text);
}

// The member is written even when the value is absent, as null, so the object has the same members
// for each row. An empty string is a value and comes out as "" and not as null.
template <std::size_t N>
void optional_member(json::TextBuffer& out, const char (&head)[N], const std::optional<std::string_view>& text) {
  out.put_literal(head);
  if (text) {
    json::write_string(out, *text);
  } else {
    out.put_literal("null");
  }
}

// The envelope json::encode writes for contribution_from_row of the row, straight from the row.
// False, with `out` as it was, where that would not be exact: an unknown type, a payload or
// witness set that the reparse writer or the witness reader does not take.
bool append_contribution(json::TextBuffer& out, std::string& scratch, const ContributionView& v) {
  // The type is tested before anything is written, so this return needs no truncation.
  const auto type = json::from_wire_name<ContributionType>(v.contribution_type);
  if (!type) return false;
  // Marks where the row starts. The refusals below cut the buffer back to here, so the caller can
  // write the same item again by the slower route without leaving half an object behind.
  const std::size_t mark = out.size();
  member(out, "{\"contribution_id\":", v.contribution_id);
  member(out, ",\"contribution_type\":", json::wire_name(*type));
  member(out, ",\"author_id\":", v.author_id);
  member(out, ",\"subject\":{\"domain\":", v.domain);
  member(out, ",\"language\":", v.language);
  member(out, ",\"subject\":", v.subject_kind);
  out.put_literal("},\"payload\":");
  // The payload goes through the reparse writer and is not copied, because the stored text keeps
  // numbers as submitted and may differ from what the encoder would write.
  if (!json::write_reparsed(out, v.payload_text)) {
    out.truncate(mark);
    return false;
  }
  out.put_literal(",\"witness_set\":");
  if (v.witness_text) {
    // The stored set is decoded and encoded again so that its text is the encoder's. If it does
    // not decode, the slower route meets the same failure and gives it its error message.
    auto set = verify::deserialize_witness_set(*v.witness_text);
    if (!set) {
      out.truncate(mark);
      return false;
    }
    scratch.clear();
    json::encode_into(scratch, *set);
    out.put(scratch);
  } else {
    out.put_literal("null");
  }
  // This has to come after the witness set, which also uses scratch: the head may be a view into
  // scratch, and clearing it later would spoil both times.
  const std::string_view at = time_head(scratch, v.submitted_at);
  member(out, ",\"signature\":{\"ed25519\":", v.signature);
  out.put_literal(",\"ml_dsa_65\":null,\"signed_at\":");
  put_time(out, at);
  out.put_literal("},\"submitted_at\":");
  put_time(out, at);
  out.put('}');
  return true;
}

// The rationale and score of a stored vote payload as vote_from_row takes them, from the payload's
// canonical text (`canonical`, what the reparse writer made of it): exactly the two members
// "rationale" (a string or null) and "score". None for any other payload.
std::optional<std::pair<std::string_view, std::string_view>> vote_members(std::string_view canonical,
                                                                           std::string& check) {
  // The two fixed pieces and the closing brace pin the shape: the rationale lies between head and
  // mid, the score between mid and the brace. Both results are views into the canonical text,
  // quotes included, ready to be copied out.
  constexpr std::string_view head = "{\"rationale\":";
  constexpr std::string_view mid = ",\"score\":";
  if (!canonical.starts_with(head) || !canonical.ends_with('}')) return std::nullopt;
  std::size_t i = head.size();
  std::string_view rationale;
  if (canonical.substr(i).starts_with("null")) {
    rationale = canonical.substr(i, 4);
    i += 4;
  } else if (i < canonical.size() && canonical[i] == '"') {
    // A backslash skips the character after it, so an escaped quote does not end the string. In
    // "a\"b" the scan jumps from the backslash to b and stops at the last quote.
    std::size_t j = i + 1;
    while (j < canonical.size() && canonical[j] != '"') j += canonical[j] == '\\' ? 2 : 1;
    // A backslash as the last character carries the index past the end, hence the comparison with
    // >= and not with ==.
    if (j >= canonical.size()) return std::nullopt;
    rationale = canonical.substr(i, j + 1 - i);
    i = j + 1;
  } else {
    return std::nullopt;
  }
  if (!canonical.substr(i).starts_with(mid)) return std::nullopt;
  i += mid.size();
  // For {"rationale":null,"score":3} this is 3. The length cannot go below zero: mid ends in a
  // colon and the text in a brace, so the brace lies after mid.
  const std::string_view score = canonical.substr(i, canonical.size() - 1 - i);
  // Without a comma the rest is one value; with one it may be further members: it must read as
  // one value on its own.
  if (score.find(',') != std::string_view::npos) {
    // The text [1,2] reads as one value and is accepted, whereas 1,"x":2 does not, so a payload
    // with a further member is left to the full decoder. The rewritten text is discarded; only
    // whether it parses matters.
    check.clear();
    if (!json::write_reparsed(check, score)) return std::nullopt;
  }
  return std::pair{rationale, score};
}

// The length of the JSON number at the start of `text` (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
// or 0 where none starts.
std::size_t number_length(std::string_view text) {
  // Returns the index of the first character that is not a digit, which is the start index itself
  // when there is none. The fraction and the exponent below use that to detect missing digits.
  auto digits = [&](std::size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  // A leading zero ends the integer part, so "01" gives 1. The caller compares the length with the
  // whole text and refuses it that way.
  i = text[i] == '0' ? i + 1 : digits(i);
  if (i < text.size() && text[i] == '.') {
    const std::size_t from = i + 1;
    i = digits(from);
    // A point needs a digit after it: "1." gives 0 and not 1.
    if (i == from) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t from = i + 1;
    if (from < text.size() && (text[from] == '+' || text[from] == '-')) ++from;
    i = digits(from);
    // The same holds for the exponent: "1e+" gives 0, while "-12.5e3" is taken whole and gives 7.
    if (i == from) return 0;
  }
  return i;
}

}  // namespace

// The members of a stored vote payload that is already the text the reparse writer makes of it,
// as the put stores it: exactly {"rationale":null or a string without escapes,"score":a number},
// the number not "-0" (which that writer shortens). None for any other text, which the reparse
// writer and vote_members then take.
std::optional<std::pair<std::string_view, std::string_view>> plain_vote_members(std::string_view text) {
  constexpr std::string_view head = "{\"rationale\":";
  constexpr std::string_view mid = ",\"score\":";
  if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
  // The text starts with head, which ends in a colon, and ends in a brace, so at least one
  // character follows head and reading text[i] below stays in range.
  std::size_t i = head.size();
  std::string_view rationale;
  if (text.substr(i).starts_with("null")) {
    rationale = text.substr(i, 4);
  } else if (text[i] == '"') {
    // The first quote found may be an escaped one, but then the body ends in the backslash before
    // it and the loop below refuses the text. What passes is therefore the real end of the string.
    const std::size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view body = text.substr(i + 1, close - i - 1);
    for (const char c : body) {
      // An escape may have a shorter canonical spelling, and a raw control character is not valid
      // in a JSON string. Both are left to the reparse writer.
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    // The ASCII test comes first because ASCII text is already valid UTF-8, so the full validation
    // runs only for other bodies.
    if (!json::word_scan::is_ascii(body) && !utf8::is_valid(body)) return std::nullopt;
    rationale = text.substr(i, close + 1 - i);
  } else {
    return std::nullopt;
  }
  i += rationale.size();
  if (!text.substr(i).starts_with(mid)) return std::nullopt;
  i += mid.size();
  const std::string_view score = text.substr(i, text.size() - 1 - i);
  // The number has to fill the whole space up to the brace. A string, array or object as the
  // score, or a further member after it, fails here and takes the longer way.
  if (score.empty() || number_length(score) != score.size() || score == "-0") return std::nullopt;
  return std::pair{rationale, score};
}

namespace {

// The envelope json::encode writes for vote_from_row of the row, straight from the row; false, with
// `out` as it was, for a payload vote_members does not take.
bool append_vote(json::TextBuffer& out, json::TextBuffer& payload, std::string& scratch, const VoteView& v) {
  // The cheap check comes first; only a payload it does not take is rewritten into the payload
  // buffer and split there. Nothing goes to out until the members are known, so a refusal needs no
  // truncation, unlike in append_contribution.
  auto members = plain_vote_members(v.payload_text);
  if (!members) {
    // The buffer is shared by the rows of a page and must be emptied first. From here on the
    // members may be views into it, so it must stay unchanged until they have been written.
    payload.truncate(0);
    if (!json::write_reparsed(payload, v.payload_text)) return false;
    members = vote_members(payload.view(), scratch);
    if (!members) return false;
  }
  member(out, "{\"vote_id\":", v.vote_id);
  member(out, ",\"voter_id\":", v.voter_id);
  optional_member(out, ",\"contribution_id\":", v.contribution_id);
  member(out, ",\"cell\":{\"domain\":", v.domain);
  member(out, ",\"language\":", v.language);
  optional_member(out, ",\"subject\":", v.subject);
  out.put_literal("},\"score\":");
  out.put(members->second);
  out.put_literal(",\"rationale\":");
  out.put(members->first);
  // Scratch may be overwritten now: the members point into the stored text or the payload buffer,
  // not into scratch.
  const std::string_view at = time_head(scratch, v.cast_at);
  member(out, ",\"signature\":{\"ed25519\":", v.signature);
  out.put_literal(",\"ml_dsa_65\":null,\"signed_at\":");
  put_time(out, at);
  out.put_literal("},\"cast_at\":");
  put_time(out, at);
  out.put('}');
  return true;
}

// Copies the views into owned strings for the full decoder, which moves them into the envelope. It
// is needed only for rows append_contribution does not take and for contribution_row_text.
StoredContribution stored_contribution(const ContributionView& v) {
  StoredContribution c;
  c.contribution_id = std::string(v.contribution_id);
  c.contribution_type = std::string(v.contribution_type);
  c.domain = std::string(v.domain);
  c.language = std::string(v.language);
  c.subject_kind = std::string(v.subject_kind);
  c.author_id = std::string(v.author_id);
  c.payload_text = std::string(v.payload_text);
  if (v.witness_text) c.witness_text = std::string(*v.witness_text);
  // The view holds either stored text or an instant, and the stored row wants an instant, so the
  // text form is parsed here.
  c.submitted_at = instant(v.submitted_at);
  c.signature = std::string(v.signature);
  return c;
}

// The vote counterpart: an absent contribution id or subject stays absent and does not become an
// empty string, which would be encoded differently.
StoredVote stored_vote(const VoteView& v) {
  StoredVote s;
  s.vote_id = std::string(v.vote_id);
  if (v.contribution_id) s.contribution_id = std::string(*v.contribution_id);
  s.voter_id = std::string(v.voter_id);
  s.domain = std::string(v.domain);
  s.language = std::string(v.language);
  if (v.subject) s.subject = std::string(*v.subject);
  s.payload_text = std::string(v.payload_text);
  s.cast_at = instant(v.cast_at);
  s.signature = std::string(v.signature);
  return s;
}

}  // namespace

// Takes the full route, decode and then encode, and gives the text append_contribution must match
// wherever it returns true. A failure comes back as text starting with "failure: ", so a caller
// has to look at the string to notice it.
std::string contribution_row_text(const ContributionView& v) {
  auto e = contribution_from_row(stored_contribution(v));
  if (!e) return "failure: " + e.error().display();
  std::string text;
  json::encode_into(text, *e);
  return text;
}

// The same route for a vote, against which append_vote can be compared.
std::string vote_row_text(const VoteView& v) {
  auto vote = vote_from_row(stored_vote(v));
  if (!vote) return "failure: " + vote.error().display();
  std::string text;
  json::encode_into(text, *vote);
  return text;
}

// Accepts and refuses the same arguments as list_contributions, but writes each row as JSON while
// the scan stands on it, so no envelope is built for a row append_contribution takes.
Result<JsonPage, NodeStoreError> list_contributions_json(const engine::BackendDispatch& b,
                                                         const ContributionsFilter& filter,
                                                         const std::optional<ListCursor>& cursor, std::int64_t limit) {
  QUARN_NODE_CHECK(check_limit(limit));
  auto after = keyset(cursor, " (expected v1)");
  if (!after) return fail(std::move(after.error()));
  const ContributionQuery q{&filter, *after, limit};
  PageText page(limit, 480);
  std::string scratch;
  const ContributionSink on_row = [&](const ContributionView& v) -> Result<void, NodeStoreError> {
    // After a row that did not decode, the sink keeps returning success and ignores the rest, so
    // the scan still reads on. A later read failure is then returned ahead of the decode failure,
    // as in list_contributions, which reads all rows before decoding any.
    if (page.failed()) return {};
    page.next_item(v.contribution_id, v.submitted_at);
    if (append_contribution(page.out(), scratch, v)) return {};
    // append_contribution left the buffer as it was, so the item can be written from its decoded
    // envelope instead. This route also produces the exact error for a row that cannot be decoded.
    auto e = contribution_from_row(stored_contribution(v));
    if (!e) {
      page.failure(std::move(e.error()));
      return {};
    }
    page.encoded(*e);
    return {};
  };
  // A failure of the scan itself returns here, before finish is called on the page.
  QUARN_NODE_CHECK(
      engine::with_dialect(b, [&]<class D>(D, auto& backend) { return scan_contribution_page(backend, q, page, on_row); }));
  return page.finish();
}

// The vote counterpart of list_contributions_json. The payload buffer and scratch live outside the
// sink so that their memory is reused from row to row.
Result<JsonPage, NodeStoreError> list_votes_json(const engine::BackendDispatch& b, const VotesFilter& filter,
                                                 const std::optional<ListCursor>& cursor, std::int64_t limit) {
  auto query = vote_query(filter, cursor, limit);
  if (!query) return fail(std::move(query.error()));
  const VoteQuery& q = *query;
  PageText page(limit, 400);
  json::TextBuffer payload;
  std::string scratch;
  const VoteSink on_row = [&](const VoteView& v) -> Result<void, NodeStoreError> {
    // As for contributions, the first decode failure is kept in the page while the scan runs on,
    // so that read failures keep their precedence.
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
  QUARN_NODE_CHECK(
      engine::with_dialect(b, [&]<class D>(D, auto& backend) { return scan_vote_page(backend, q, page, on_row); }));
  return page.finish();
}

// Reads the ledger standing in one dialect step and leaves the computation to vote_weight, so the
// weight does not depend on the backend's SQL. The four texts are only looked up, yet they are
// bound as parameters and so get the U+0000 check too.
Result<std::optional<VoteWeight>, NodeStoreError> read_vote_weight(const engine::BackendDispatch& b,
                                                                   std::string_view contributor_id,
                                                                   std::string_view domain, std::string_view language,
                                                                   std::string_view subject) {
  QUARN_NODE_CHECK(refuse_nul("contributor_id", contributor_id));
  QUARN_NODE_CHECK(refuse_nul("domain", domain));
  QUARN_NODE_CHECK(refuse_nul("language", language));
  QUARN_NODE_CHECK(refuse_nul("subject", subject));
  auto standing = engine::with_dialect(
      b, [&](auto, auto& backend) { return read_standing(backend, contributor_id, domain, language, subject); });
  if (!standing) return fail(std::move(standing.error()));
  return vote_weight(std::string(contributor_id), std::string(domain), std::string(language), std::string(subject),
                     *standing);
}

// ---- attestations -----------------------------------------------------------------------------

namespace {

// U+0000 in any text or the payload, then the own id and (unless the reference is free text) the
// referenced id: the row as its INSERT binds it.
Result<AttestationRow, NodeStoreError> attestation_row(AttestationTable table, std::string_view op,
                                                       const AttestationMembers& in, bool ref_is_uuid) {
  // The names travel with the values, so one function reports errors in the wording of each record
  // type. All U+0000 checks come before the ids are parsed, which fixes the error when both are
  // wrong.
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
  // Exactly one of the two reference members is filled: ref_id for a record that points at another
  // row, target_contributor for a moderation event, whose reference is any text and would often
  // fail to parse as an id.
  if (ref_is_uuid) {
    auto ref = parse_node_id(in.ref);
    if (!ref) return fail(std::move(ref.error()));
    row.ref_id = *ref;
  } else {
    row.target_contributor = in.ref;
  }
  // Signer, signature and the free-text reference are kept as views, while the payload becomes
  // text owned by the row. The callers insert the row while their record is still alive.
  row.signer = in.signer;
  row.payload_text = node_json_to_text(*in.payload);
  row.at = *in.time;
  row.ed25519 = in.signature->ed25519;
  return row;
}

// One insert serves the four tables; the row's table member tells the step which one is meant.
Result<void, NodeStoreError> insert(const engine::BackendDispatch& b, const AttestationRow& row) {
  return engine::with_dialect(b, [&](auto, auto& backend) { return insert_attestation(backend, row); });
}

}  // namespace

// The one attestation put that asks the moderation gate, with the accuser as the one who acts. The
// gate comes after the signature, so it judges an accuser whose signature has been verified.
Result<void, NodeStoreError> put_moderation_event(const engine::BackendDispatch& b, const ModerationRules& rules,
                                                  const ModerationEvent& e) {
  QUARN_NODE_CHECK(check_storable_time("filed_at", e.filed_at));
  QUARN_NODE_CHECK(verify_moderation_event_signature(e));
  // These three are checked again in attestation_row. They stand here as well because the gate and
  // the id extraction below read them first, and a U+0000 should be reported before any refusal by
  // the gate.
  QUARN_NODE_CHECK(refuse_nul("target_contributor", e.target_contributor));
  QUARN_NODE_CHECK(refuse_nul("accuser_id", e.accuser_id));
  QUARN_NODE_CHECK(refuse_nul_json("payload", e.payload));
  const auto [content, community] = content_and_community_ids(e.payload);
  QUARN_NODE_CHECK(
      moderation_gate(rules, ModerationTarget{e.accuser_id, content, community, "moderate", "moderation_event"}));
  // The false marks the reference as the accused contributor's text, which is not parsed as an id.
  auto row = attestation_row(AttestationTable::ModerationEvents, "put_moderation_event", attestation_members(e), false);
  if (!row) return fail(std::move(row.error()));
  return insert(b, *row);
}

// Time and signature are checked on the record itself, then attestation_row checks the texts and
// ids. The true makes the reference a required UUID, so a malformed one is refused before the
// insert.
Result<void, NodeStoreError> put_slashing_attestation(const engine::BackendDispatch& b, const SlashingAttestation& a) {
  QUARN_NODE_CHECK(check_storable_time("attested_at", a.attested_at));
  QUARN_NODE_CHECK(verify_slashing_attestation_signature(a));
  auto row =
      attestation_row(AttestationTable::SlashingAttestations, "put_slashing_attestation", attestation_members(a), true);
  if (!row) return fail(std::move(row.error()));
  return insert(b, *row);
}

// The same steps as for a slashing attestation; the label passed along names this operation in the
// step's failures.
Result<void, NodeStoreError> put_reconsideration_request(const engine::BackendDispatch& b,
                                                         const ReconsiderationRequest& r) {
  QUARN_NODE_CHECK(check_storable_time("requested_at", r.requested_at));
  QUARN_NODE_CHECK(verify_reconsideration_request_signature(r));
  auto row = attestation_row(AttestationTable::ReconsiderationRequests, "put_reconsideration_request",
                             attestation_members(r), true);
  if (!row) return fail(std::move(row.error()));
  return insert(b, *row);
}

// The last record of the chain, with the same order of checks and a UUID reference.
Result<void, NodeStoreError> put_reconsideration_attestation(const engine::BackendDispatch& b,
                                                             const ReconsiderationAttestation& a) {
  QUARN_NODE_CHECK(check_storable_time("attested_at", a.attested_at));
  QUARN_NODE_CHECK(verify_reconsideration_attestation_signature(a));
  auto row = attestation_row(AttestationTable::ReconsiderationAttestations, "put_reconsideration_attestation",
                             attestation_members(a), true);
  if (!row) return fail(std::move(row.error()));
  return insert(b, *row);
}

// ---- promotions -------------------------------------------------------------------------------

namespace {

// The window includes its start and excludes its end: a key valid from 10:00 until 11:00 is open
// at 10:00 and closed at 11:00. Without an end it stays open.
bool window_open(const RegisteredKey& k, const json::Timestamp& now) {
  return !(now < k.valid_from) && (!k.valid_until || now < *k.valid_until);
}

// Only a key that may sign for this federation now, or the engine's own, may make rows canonical.
Result<void, NodeStoreError> check_attester(const engine::BackendDispatch& b, std::string_view attested_by,
                                            std::optional<std::string_view> local_attester) {
  // The engine's own key is accepted without reading the directory, so it need not be registered
  // there.
  if (local_attester && *local_attester == attested_by) return {};
  auto keys = engine::with_dialect(b, [&](auto, auto& backend) { return registered_keys(backend, attested_by); });
  if (!keys) return fail(std::move(keys.error()));
  // One instant is used for all rows, so a key cannot be open for one row and expired for the next
  // within the same check.
  const json::Timestamp now = json::now_utc_precise();
  // A key id is in force when its window is open and none of its revocations has taken effect.
  std::set<std::string> open, revoked;
  // A key id comes back once per revocation, so no single row can settle it. Both sets are filled
  // first and compared afterwards; deciding row by row could accept a key on a future revocation
  // before its effective one was seen.
  for (const RegisteredKey& k : *keys) {
    if (window_open(k, now)) open.insert(k.key_id);
    // A revocation counts from its very instant on; one that lies in the future does not count
    // yet.
    if (k.revoked_at && !(now < *k.revoked_at)) revoked.insert(k.key_id);
  }
  // One key id in force is enough. If the same public key is registered under two ids and one is
  // revoked, the other still lets it sign.
  for (const auto& key_id : open)
    if (!revoked.contains(key_id)) return {};
  // A key without any registration also ends here, since both sets are then empty.
  return fail(NodeStoreError::not_authorized("attested_by is not a registered federation key"));
}

}  // namespace

// Runs the checks that need no database first, then looks up the attester, and only then hands the
// row to the step that flips the targets.
Result<void, NodeStoreError> put_promotion_attestation(const engine::BackendDispatch& b, const PromotionAttestation& a,
                                                       std::optional<std::string_view> local_attester) {
  // The size computed for the JSON list further down also relies on there being at least one id.
  if (a.target_ids.empty()) return fail(NodeStoreError::invalid_argument("target_ids must not be empty"));
  QUARN_NODE_CHECK(check_storable_time("attested_at", a.attested_at));
  QUARN_NODE_CHECK(verify_promotion_attestation_signature(a));
  QUARN_NODE_CHECK(refuse_nul("attestation_id", a.attestation_id));
  for (const auto& t : a.target_ids) QUARN_NODE_CHECK(refuse_nul("target_ids", t));
  QUARN_NODE_CHECK(refuse_nul("attested_by", a.attested_by));
  QUARN_NODE_CHECK(refuse_nul_json("aggregate_evidence", a.aggregate_evidence));
  QUARN_NODE_CHECK(refuse_nul("signature.ed25519", a.signature.ed25519));
  auto id = parse_node_id(a.attestation_id);
  if (!id) return fail(std::move(id.error()));
  PromotionRow row;
  row.id = *id;
  row.attestation = &a;
  row.target_ids.reserve(a.target_ids.size());
  // The ids are compared in parsed form from here on, so two spellings of one UUID count as a
  // repeat.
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
  // Equal sizes mean that removing repeats took nothing away, so the signed order can be copied as
  // it stands.
  if (sorted.size() == row.target_ids.size()) {
    row.distinct = row.target_ids;
  } else {
    // One flag for each sorted id. For the targets B, A, B the sorted list is A, B: the first B
    // sets flag 1, A sets flag 0, the second B finds its flag set and is dropped, which leaves B,
    // A.
    std::vector<bool> taken(sorted.size());
    row.distinct.reserve(sorted.size());
    for (const auto& t : row.target_ids) {
      // Each id is present in the sorted list, so lower_bound lands exactly on it and the index is
      // in range.
      const auto at = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin());
      if (!taken[at]) {
        taken[at] = true;
        row.distinct.push_back(t);
      }
    }
  }
  // This may read the key directory, so it waits until the cheaper checks have passed. It must
  // stay ahead of the insert, which changes the targets.
  QUARN_NODE_CHECK(check_attester(b, a.attested_by, local_attester));
  row.evidence_text = node_json_to_text(a.aggregate_evidence);
  // The signed list as a compact JSON array of the ids' canonical texts, which hold nothing to
  // escape, written into room made once.
  row.target_ids_json.resize(2 + row.target_ids.size() * (util::kUuidTextSize + 3) - 1);
  // The writes below go through a bare pointer with no bounds check and must fill exactly the size
  // set above, so a change to the format has to change that sum as well.
  char* p = row.target_ids_json.data();
  *p++ = '[';
  for (std::size_t i = 0; i < row.target_ids.size(); ++i) {
    if (i > 0) *p++ = ',';
    *p++ = '"';
    // put_uuid_text returns the position after the text it wrote, where the closing quote goes.
    p = util::put_uuid_text(p, row.target_ids[i]);
    *p++ = '"';
  }
  *p = ']';
  // The step gets both lists: the signed one with its repeats and the distinct one, whose size is
  // what the number of flipped rows is held against.
  return engine::with_dialect(b, [&](auto, auto& backend) { return insert_promotion(backend, row); });
}

}  // namespace quarn::quarnnode
