#include "incidents/incident.hpp"

#include <array>

namespace quarn::incidents {
namespace {

constexpr std::array<std::string_view, 5> kStateWords = {"open", "investigating", "resolved", "closed", "recurring"};
constexpr std::array<std::string_view, 5> kStateNames = {"Open", "Investigating", "Resolved", "Closed", "Recurring"};
constexpr std::array<int, 5> kStateRanks = {0, 1, 2, 3, 0};
constexpr std::array<std::string_view, 7> kSeverityWords = {"info", "warning", "error", "critical",
                                                            "low",  "medium",  "high"};

template <class E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view as_sql_str(IncidentState s) { return kStateWords[static_cast<std::size_t>(s)]; }
std::string_view as_sql_str(IncidentSeverity s) { return kSeverityWords[static_cast<std::size_t>(s)]; }
std::optional<IncidentState> parse_incident_state(std::string_view text) {
  return parse_word<IncidentState>(kStateWords, text);
}
std::optional<IncidentSeverity> parse_incident_severity(std::string_view text) {
  return parse_word<IncidentSeverity>(kSeverityWords, text);
}
std::string_view state_name(IncidentState s) { return kStateNames[static_cast<std::size_t>(s)]; }
bool state_precedes(IncidentState from, IncidentState to) {
  return kStateRanks[static_cast<std::size_t>(from)] < kStateRanks[static_cast<std::size_t>(to)];
}

std::string incident_list_page_to_json(const IncidentListPage& page) { return json::encode(page); }
std::string incident_refs_to_json(const std::vector<IncidentRef>& refs) { return json::encode(refs); }

}  // namespace quarn::incidents

namespace quarn::json {
namespace {

template <class E>
struct Words;
template <>
struct Words<incidents::IncidentState> {
  static constexpr std::string_view kName = "IncidentState";
  static constexpr std::array<std::string_view, 5> kWords = {"open", "investigating", "resolved", "closed",
                                                             "recurring"};
};
template <>
struct Words<incidents::IncidentSeverity> {
  static constexpr std::string_view kName = "IncidentSeverity";
  static constexpr std::array<std::string_view, 7> kWords = {"info", "warning", "error", "critical",
                                                             "low",  "medium",  "high"};
};

template <class E>
bool read_word(Reader& r, E& out) {
  std::string scratch;
  std::string_view s;
  if (!r.read_string_view(s, scratch)) return false;
  for (std::size_t i = 0; i < Words<E>::kWords.size(); ++i) {
    if (Words<E>::kWords[i] == s) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return r.fail(unknown_message("variant", s, std::span<const std::string_view>(Words<E>::kWords)));
}

}  // namespace

template <class E>
bool IncidentWordCodec<E>::read(Reader& r, E& out) {
  const std::string expect = std::string("enum ") + std::string(Words<E>::kName);
  if (r.peek() == Token::String) return read_word(r, out);
  if (r.peek() != Token::Object) return r.fail_invalid_type(expect);
  // {"word": null}: exactly one member, the word, with a null value.
  if (!r.enter_object()) return false;
  bool first = true;
  std::string scratch;
  std::string_view key;
  const int k = r.next_key(first, key, scratch);
  if (k < 0) return false;
  if (k == 0) return r.fail_invalid_length(0, expect);
  bool found = false;
  for (std::size_t i = 0; i < Words<E>::kWords.size(); ++i) {
    if (Words<E>::kWords[i] == key) {
      out = static_cast<E>(i);
      found = true;
      break;
    }
  }
  if (!found) return r.fail(unknown_message("variant", key, std::span<const std::string_view>(Words<E>::kWords)));
  if (r.peek() != Token::Null) return r.fail_invalid_type("unit variant");
  if (!r.try_null()) return false;
  const int rest = r.next_key(first, key, scratch);
  if (rest < 0) return false;
  if (rest > 0) return r.fail("expected one member");
  return true;
}

template <class E>
void IncidentWordCodec<E>::write(std::string& out, E v) {
  write_string(out, Words<E>::kWords[static_cast<std::size_t>(v)]);
}

template struct IncidentWordCodec<incidents::IncidentState>;
template struct IncidentWordCodec<incidents::IncidentSeverity>;

}  // namespace quarn::json
