// The general writers of the listing pages (page_text.hpp): a listed row written from its view
// as json::encode writes its decoded record, and the record itself decoded and written where the
// view writer does not take the row.
#include "quarnnode/page_text.hpp"

#include "json/reparse.hpp"
#include "json/word_scan.hpp"
#include "json/writer.hpp"
#include "quarn/verify/sth.hpp"
#include "store/common/time.hpp"
#include "util/utf8.hpp"

namespace quarn::quarnnode {

namespace {

// A listed instant's text as the Timestamp writer writes it, without its final "Z": a prefix of
// SQLite's stored text, or PostgreSQL's instant formatted once into `scratch`. The envelope writes
// it twice (the signature's time and the record's).
std::string_view time_head(std::string& scratch, const TimeView& t) {
  if (const auto* text = std::get_if<std::string_view>(&t)) {
    return text->substr(0, sqlite_time_form_rfc3339_z_prefix(*text));
  }
  scratch.clear();
  json::append_rfc3339(scratch, std::get<json::Timestamp>(t));
  return std::string_view(scratch).substr(0, scratch.size() - 1);
}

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

template <std::size_t N>
void optional_member(json::TextBuffer& out, const char (&head)[N], const std::optional<std::string_view>& text) {
  out.put_literal(head);
  if (text) {
    json::write_string(out, *text);
  } else {
    out.put_literal("null");
  }
}

}  // namespace

// The envelope json::encode writes for contribution_from_row of the row, straight from the row.
// False, with `out` as it was, where that would not be exact: an unknown type, a payload or
// witness set that the reparse writer or the witness reader does not take.
bool append_contribution(json::TextBuffer& out, std::string& scratch, const ContributionView& v) {
  const auto type = json::from_wire_name<ContributionType>(v.contribution_type);
  if (!type) return false;
  const std::size_t mark = out.size();
  member(out, "{\"contribution_id\":", v.contribution_id);
  member(out, ",\"contribution_type\":", json::wire_name(*type));
  member(out, ",\"author_id\":", v.author_id);
  member(out, ",\"subject\":{\"domain\":", v.domain);
  member(out, ",\"language\":", v.language);
  member(out, ",\"subject\":", v.subject_kind);
  out.put_literal("},\"payload\":");
  if (!json::write_reparsed(out, v.payload_text)) {
    out.truncate(mark);
    return false;
  }
  out.put_literal(",\"witness_set\":");
  if (v.witness_text) {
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
  const std::string_view at = time_head(scratch, v.submitted_at);
  member(out, ",\"signature\":{\"ed25519\":", v.signature);
  out.put_literal(",\"ml_dsa_65\":null,\"signed_at\":");
  put_time(out, at);
  out.put_literal("},\"submitted_at\":");
  put_time(out, at);
  out.put('}');
  return true;
}

namespace {

// The rationale and score of a stored vote payload as vote_from_row takes them, from the payload's
// canonical text (`canonical`, what the reparse writer made of it): exactly the two members
// "rationale" (a string or null) and "score". None for any other payload.
std::optional<std::pair<std::string_view, std::string_view>> vote_members(std::string_view canonical,
                                                                           std::string& check) {
  constexpr std::string_view head = "{\"rationale\":";
  constexpr std::string_view mid = ",\"score\":";
  if (!canonical.starts_with(head) || !canonical.ends_with('}')) return std::nullopt;
  std::size_t i = head.size();
  std::string_view rationale;
  if (canonical.substr(i).starts_with("null")) {
    rationale = canonical.substr(i, 4);
    i += 4;
  } else if (i < canonical.size() && canonical[i] == '"') {
    std::size_t j = i + 1;
    while (j < canonical.size() && canonical[j] != '"') j += canonical[j] == '\\' ? 2 : 1;
    if (j >= canonical.size()) return std::nullopt;
    rationale = canonical.substr(i, j + 1 - i);
    i = j + 1;
  } else {
    return std::nullopt;
  }
  if (!canonical.substr(i).starts_with(mid)) return std::nullopt;
  i += mid.size();
  const std::string_view score = canonical.substr(i, canonical.size() - 1 - i);
  // Without a comma the rest is one value; with one it may be further members: it must read as
  // one value on its own.
  if (score.find(',') != std::string_view::npos) {
    check.clear();
    if (!json::write_reparsed(check, score)) return std::nullopt;
  }
  return std::pair{rationale, score};
}

// The length of the JSON number at the start of `text` (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
// or 0 where none starts.
std::size_t number_length(std::string_view text) {
  auto digits = [&](std::size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  i = text[i] == '0' ? i + 1 : digits(i);
  if (i < text.size() && text[i] == '.') {
    const std::size_t from = i + 1;
    i = digits(from);
    if (i == from) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t from = i + 1;
    if (from < text.size() && (text[from] == '+' || text[from] == '-')) ++from;
    i = digits(from);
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
  std::size_t i = head.size();
  std::string_view rationale;
  if (text.substr(i).starts_with("null")) {
    rationale = text.substr(i, 4);
  } else if (text[i] == '"') {
    const std::size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view body = text.substr(i + 1, close - i - 1);
    for (const char c : body) {
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    if (!json::word_scan::is_ascii(body) && !utf8::is_valid(body)) return std::nullopt;
    rationale = text.substr(i, close + 1 - i);
  } else {
    return std::nullopt;
  }
  i += rationale.size();
  if (!text.substr(i).starts_with(mid)) return std::nullopt;
  i += mid.size();
  const std::string_view score = text.substr(i, text.size() - 1 - i);
  if (score.empty() || number_length(score) != score.size() || score == "-0") return std::nullopt;
  return std::pair{rationale, score};
}

// The envelope json::encode writes for vote_from_row of the row, straight from the row; false, with
// `out` as it was, for a payload vote_members does not take.
bool append_vote(json::TextBuffer& out, json::TextBuffer& payload, std::string& scratch, const VoteView& v) {
  auto members = plain_vote_members(v.payload_text);
  if (!members) {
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
  const std::string_view at = time_head(scratch, v.cast_at);
  member(out, ",\"signature\":{\"ed25519\":", v.signature);
  out.put_literal(",\"ml_dsa_65\":null,\"signed_at\":");
  put_time(out, at);
  out.put_literal("},\"cast_at\":");
  put_time(out, at);
  out.put('}');
  return true;
}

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
  c.submitted_at = instant(v.submitted_at);
  c.signature = std::string(v.signature);
  return c;
}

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

std::string contribution_row_text(const ContributionView& v) {
  auto e = contribution_from_row(stored_contribution(v));
  if (!e) return "failure: " + e.error().display();
  std::string text;
  json::encode_into(text, *e);
  return text;
}

std::string vote_row_text(const VoteView& v) {
  auto vote = vote_from_row(stored_vote(v));
  if (!vote) return "failure: " + vote.error().display();
  std::string text;
  json::encode_into(text, *vote);
  return text;
}

}  // namespace quarn::quarnnode
