/*
 * Turns corpus filters and cursors from JSON into structs, and result pages, cost rollups and
 * corpus shapes back into JSON. It also sorts task ids into classes, once in C++ and once as SQL
 * conditions. Each reader gives read_struct a list of member names and a callback that receives an
 * index into that list; it then checks for required members, calls finish, and returns the
 * reader's message if a step failed. The writers append to a single string. A page's next_cursor
 * is written under the names its cursor reader expects, so it can be sent back as it stands.
 */
#include "corpus/records.hpp"

#include <array>
#include <charconv>

#include "json/record.hpp"
#include "reads/json_record.hpp"
#include "store/common/columns.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::corpus {

namespace {

using reads::Members;
using reads::read_opt_string;
using reads::read_struct;

// Indexed by the numeric value of TaskClass, in both directions, so the order here must follow the
// enum. Swapping two entries would silently change what is read and written.
constexpr std::array<std::string_view, kTaskClassCount> kTaskClassNames = {
    "qa_eval", "discord", "real_user_discord", "real_user_cli", "real_user_api", "wakeup_ritual", "other"};

// Used only to list the choices in the error message. What is accepted is decided by
// reads::parse_llm_call_status, so a new status must be added in both places.
constexpr std::array<std::string_view, 6> kStatusNames = {"ok",          "timeout",          "rate_limited",
                                                          "model_not_available", "instructor_retry", "other_error"};

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool read_opt_window(json::Reader& r, std::optional<TimeWindow>& out) {
  if (r.try_null()) {
    out.reset();
    return true;
  }
  // Parsed into a local first, so a failed read leaves out as it was.
  TimeWindow w;
  if (!read_time_window(r, w)) return false;
  out = w;
  return true;
}

bool read_opt_task_class(json::Reader& r, std::optional<TaskClass>& out) {
  if (r.try_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!r.read_string(text, "a task class")) return false;
  auto c = task_class_from_text(text);
  // The message carries the rejected text and the known names. Matching is exact, so "QA_EVAL"
  // fails here.
  if (!c) return r.fail(json::unknown_message("variant", text, kTaskClassNames));
  out = *c;
  return true;
}

bool read_opt_status(json::Reader& r, std::optional<reads::LlmCallStatus>& out) {
  if (r.try_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!r.read_string(text, "an LLM call status")) return false;
  auto s = reads::parse_llm_call_status(text);
  if (!s) return r.fail(json::unknown_message("variant", text, kStatusNames));
  out = *s;
  return true;
}

// Reports the first absent member in declared order, whatever order the input used. Run it only
// after read_struct has succeeded, since seen is filled there. A cursor with only its version
// fails on the second name in the list.
template <std::size_t N>
bool require_all(json::Reader& r, const std::array<std::string_view, N>& members, const std::array<bool, N>& seen) {
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i]) return r.fail("missing field `" + std::string(members[i]) + "`");
  return true;
}

// Takes pointers so that no text is copied into the list. An absent optional counts as free of
// U+0000.
bool any_nul(std::initializer_list<const std::optional<std::string>*> texts) {
  for (const auto* t : texts)
    if (*t && text_contains_nul(**t)) return true;
  return false;
}

void write_window(std::string& out, const TimeWindow& w) { write_time_window(out, w); }

// Writes only the braces and commas; write_value must write the key, the colon and the value.
// Entries come out in the map's own iteration order, which for the unordered maps used here is
// unspecified, so equal maps may give different text.
template <class Map, class WriteValue>
void write_map(std::string& out, const Map& map, WriteValue write_value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    write_value(out, k, v);
  }
  out.push_back('}');
}

void write_key(std::string& out, std::string_view k) {
  json::write_string(out, k);
  out.push_back(':');
}

void write_counts(std::string& out, const std::unordered_map<std::string, std::int64_t>& map) {
  write_map(out, map, [](std::string& o, const std::string& k, std::int64_t v) {
    write_key(o, k);
    o.append(std::to_string(v));
  });
}

}  // namespace

// ---- task classes -------------------------------------------------------------------------------

std::string_view task_class_text(TaskClass c) { return kTaskClassNames[static_cast<std::size_t>(c)]; }

// Goes by position in the name table, so the cast is valid for as long as the table and the enum
// have the same order and length.
std::optional<TaskClass> task_class_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTaskClassNames.size(); ++i)
    if (kTaskClassNames[i] == text) return static_cast<TaskClass>(i);
  return std::nullopt;
}

// The first match wins, so order matters for ids that fit several tests. "discord_wakeup_1" is
// WakeupRitual because "wakeup" is looked for before "discord_", while "real_user_cli_wakeup"
// stays RealUserCli and "qa_wakeup" stays QaEval.
TaskClass task_class_from_task_id(std::string_view id) {
  if (starts_with(id, "qa_") || starts_with(id, "qa-eval")) return TaskClass::QaEval;
  if (starts_with(id, "real_user_discord_")) return TaskClass::RealUserDiscord;
  if (starts_with(id, "real_user_cli_")) return TaskClass::RealUserCli;
  if (starts_with(id, "real_user_api_")) return TaskClass::RealUserApi;
  if (id.find("wakeup") != std::string_view::npos) return TaskClass::WakeupRitual;
  if (starts_with(id, "discord_")) return TaskClass::Discord;
  return TaskClass::Other;
}

// SQL substr counts from 1, so "qa_" gives substr(task_id, 1, 3) = 'qa_'. The underscore is
// compared literally here, whereas in LIKE it would match any character. SQL counts characters and
// size() counts bytes, which agree because the prefixes are ASCII.
std::string prefix_predicate(std::string_view prefix) {
  // The prefixes are constants of this file (letters, '_' and '-'): no quote can occur in them.
  return "substr(task_id, 1, " + std::to_string(prefix.size()) + ") = '" + std::string(prefix) + "'";
}

// The outer parentheses hold the OR together when the text is placed after NOT or next to AND, as
// the condition for Other does.
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the predicate's concatenation
std::string qa_prefix_predicate() { return "(" + prefix_predicate("qa_") + " OR " + prefix_predicate("qa-eval") + ")"; }
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

std::string task_class_predicate(TaskClass c, std::string_view contains_wakeup) {
  switch (c) {
    case TaskClass::QaEval: return qa_prefix_predicate();
    case TaskClass::Discord: return prefix_predicate("discord_");
    case TaskClass::RealUserDiscord: return prefix_predicate("real_user_discord_");
    case TaskClass::RealUserCli: return prefix_predicate("real_user_cli_");
    case TaskClass::RealUserApi: return prefix_predicate("real_user_api_");
    // The position functions return 0 when nothing is found and a position from 1 upwards
    // otherwise, hence > 0 here and = 0 under Other.
    case TaskClass::WakeupRitual: return std::string(contains_wakeup) + " > 0";
    // Negates the conditions of all six other classes, so it selects the ids that
    // task_class_from_task_id calls Other. A new class needs its test added here too, or its rows
    // would be counted twice.
    case TaskClass::Other:
      return "(NOT " + qa_prefix_predicate() + " AND NOT " + prefix_predicate("discord_") + " AND NOT " +
             prefix_predicate("real_user_discord_") + " AND NOT " + prefix_predicate("real_user_cli_") + " AND NOT " +
             prefix_predicate("real_user_api_") + " AND " + std::string(contains_wakeup) + " = 0)";
  }
  // Reached only by a value outside the enum; the condition then selects no rows.
  return "FALSE";
}

// Returns nothing when the prefix, separator or language is wrong. A bad question number only
// leaves question empty: "qa-eval-de-12" gives de and 12, "qa_de_x" gives de alone.
std::optional<QaTaskId> parse_qa_task_id(std::string_view id) {
  auto is_sep = [](char ch) { return ch == '-' || ch == '_'; };
  std::string_view rest;
  // Must be tested before plain "qa", which also matches it; otherwise "qa-eval-de-3" would be
  // read as language "eval".
  if (starts_with(id, "qa-eval")) {
    // "qa-eval" is 7 characters long, so index 7 must hold the separator and the language starts
    // at 8. The size test comes first so that id[7] is never read past the end.
    if (id.size() <= 7 || !is_sep(id[7])) return std::nullopt;
    rest = id.substr(8);
  } else if (starts_with(id, "qa")) {
    if (id.size() <= 2 || !is_sep(id[2])) return std::nullopt;
    rest = id.substr(3);
  } else {
    return std::nullopt;
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_sep(rest[end])) ++end;
  std::string_view language = rest.substr(0, end);
  if (language.empty()) return std::nullopt;
  // A single capital letter, digit or other character rejects the whole id, not just the language.
  for (char ch : language)
    if (ch < 'a' || ch > 'z') return std::nullopt;
  QaTaskId out{std::string(language), std::nullopt};
  if (end < rest.size()) {
    std::string_view tail = rest.substr(end + 1);
    // Stops at the next separator, so in "qa_de_12_b" only "12" is looked at and the rest is
    // ignored.
    std::size_t n = 0;
    while (n < tail.size() && !is_sep(tail[n])) ++n;
    std::string_view digits = tail.substr(0, n);
    // An optional plus sign, then decimal digits only (a minus sign would have ended the text).
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The number counts only if from_chars consumed every digit without error. "12x" stops early
    // and 2147483648 overflows int32, so both leave question empty; "+7" gives 7 and "007" also
    // gives 7.
    if (!digits.empty() && digits.front() != '+' && ec == std::errc{} && p == digits.data() + digits.size())
      out.question = v;
  }
  return out;
}

// ---- readers ------------------------------------------------------------------------------------------

Result<TaskFilter, std::string> task_filter_from_json(std::string_view text) {
  // The callback's case numbers are positions in this list, so a reordered name needs its case
  // moved as well.
  static constexpr std::array<std::string_view, 5> kMembers = {"time_window", "agent_id_hash", "agent_name",
                                                               "deployment_domain", "task_class"};
  json::Reader r(text);
  TaskFilter f;
  std::array<bool, 5> seen{};
  bool ok = read_struct(r, "TaskFilter", kMembers, seen, [&](json::Reader& rr, std::size_t i) {
    switch (i) {
      case 0: return read_opt_window(rr, f.time_window);
      case 1: return read_opt_string(rr, f.agent_id_hash);
      case 2: return read_opt_string(rr, f.agent_name);
      case 3: return read_opt_string(rr, f.deployment_domain);
      default: return read_opt_task_class(rr, f.task_class);
    }
  });
  // Every member is optional, so there is no check for missing ones; finish runs last to refuse
  // anything but white space after the value.
  if (ok) ok = r.finish();
  if (!ok) return fail(r.error().message());
  return f;
}

// Reads back what task_list_page_to_json writes as next_cursor. The JSON name last_earliest_at
// fills PageCursor's general last_at.
Result<PageCursor, std::string> task_cursor_from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kMembers = {"version", "last_earliest_at", "last_task_id"};
  json::Reader r(text);
  PageCursor c;
  std::array<bool, 3> seen{};
  bool ok = read_struct(r, "TaskCursor", kMembers, seen, [&](json::Reader& rr, std::size_t i) {
    if (i == 0) return rr.read_string(c.version);
    if (i == 1) return read_rfc3339_string(rr, c.last_at);
    return rr.read_string(c.last_id);
  });
  if (ok) ok = require_all(r, kMembers, seen);
  if (ok) ok = r.finish();
  if (!ok) return fail(r.error().message());
  return c;
}

Result<LlmCallFilter, std::string> llm_call_filter_from_json(std::string_view text) {
  // The names come from the header's shared list, but the case numbers below and the size of seen
  // are fixed here and must be kept in step with it.
  const auto& kMembers = kLlmCallFilterMembers;
  json::Reader r(text);
  LlmCallFilter f;
  std::array<bool, 8> seen{};
  bool ok = read_struct(r, "LlmCallFilter", kMembers, seen, [&](json::Reader& rr, std::size_t i) {
    switch (i) {
      case 0: return read_opt_window(rr, f.time_window);
      case 1: return read_opt_string(rr, f.agent_id_hash);
      case 2: return read_opt_string(rr, f.agent_name);
      case 3: return read_opt_string(rr, f.deployment_domain);
      case 4: return read_opt_string(rr, f.model);
      case 5: return read_opt_status(rr, f.status);
      case 6: return read_opt_string(rr, f.trace_id);
      default: return read_opt_string(rr, f.thought_id);
    }
  });
  if (ok) ok = r.finish();
  if (!ok) return fail(r.error().message());
  return f;
}

Result<LlmCallCursor, std::string> llm_call_cursor_from_json(std::string_view text) {
  const auto& kMembers = kLlmCallCursorMembers;
  json::Reader r(text);
  LlmCallCursor c;
  std::array<bool, 4> seen{};
  bool ok = read_struct(r, "LlmCallCursor", kMembers, seen, [&](json::Reader& rr, std::size_t i) {
    if (i == 0) return rr.read_string(c.version);
    if (i == 1) return read_rfc3339_string(rr, c.last_ts);
    if (i == 2) return rr.read_string(c.last_trace_id);
    std::uint64_t v = 0;
    // 0xFFFFFFFF is the largest std::uint32_t, so a value within this bound survives the cast
    // below unchanged.
    if (!rr.read_u64(v, 0xFFFFFFFFull, "u32")) return false;
    c.last_attempt_index = static_cast<std::uint32_t>(v);
    return true;
  });
  if (ok) ok = require_all(r, kMembers, seen);
  if (ok) ok = r.finish();
  if (!ok) return fail(r.error().message());
  return c;
}

Result<CorpusShapeFilter, std::string> corpus_shape_filter_from_json(std::string_view text) {
  const auto& kMembers = kCorpusShapeFilterMembers;
  json::Reader r(text);
  CorpusShapeFilter f;
  std::array<bool, 4> seen{};
  bool ok = read_struct(r, "CorpusShapeFilter", kMembers, seen, [&](json::Reader& rr, std::size_t i) {
    switch (i) {
      // Calls the plain window reader, not the optional one used by the other filters, because the
      // field is not an optional and null has no meaning to store.
      case 0: return read_time_window(rr, f.time_window);
      case 1: return read_opt_string(rr, f.agent_id_hash);
      case 2: return read_opt_string(rr, f.agent_name);
      default: return read_opt_string(rr, f.deployment_domain);
    }
  });
  // Only the window is required; require_all would wrongly demand the three optional texts as
  // well.
  if (ok && !seen[0]) ok = r.fail("missing field `time_window`");
  if (ok) ok = r.finish();
  if (!ok) return fail(r.error().message());
  return f;
}

// The readers do not call these checks, so whoever reads a filter runs them separately. A new text
// member must be added to its list by hand.
bool has_nul(const TaskFilter& f) { return any_nul({&f.agent_id_hash, &f.agent_name, &f.deployment_domain}); }
bool has_nul(const LlmCallFilter& f) {
  return any_nul({&f.agent_id_hash, &f.agent_name, &f.deployment_domain, &f.model, &f.trace_id, &f.thought_id});
}
bool has_nul(const CorpusShapeFilter& f) { return any_nul({&f.agent_id_hash, &f.agent_name, &f.deployment_domain}); }

// ---- writers -------------------------------------------------------------------------------------------

std::string task_list_page_to_json(const TaskListPage& page) {
  std::string out;
  out.append("{\"items\":[");
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    const TaskListItem& it = page.items[i];
    if (i) out.push_back(',');
    Members m(out);
    m.str("task_id", it.task_id);
    m.opt_str("initial_observation", it.initial_observation);
    m.str("task_class", task_class_text(it.task_class));
    m.time("earliest_at", it.earliest_at);
    m.time("latest_at", it.latest_at);
    // key hands back the string to append to, so the array must be closed before end() closes the
    // item.
    std::string& o = m.key("traces");
    o.push_back('[');
    for (std::size_t t = 0; t < it.traces.size(); ++t) {
      if (t) o.push_back(',');
      reads::write_trace_summary(o, it.traces[t]);
    }
    o.push_back(']');
    m.end();
  }
  out.append("],\"next_cursor\":");
  // No cursor gives an explicit null, so the member is present on the last page too.
  if (!page.next_cursor) {
    out.append("null}");
    return out;
  }
  Members c(out);
  c.str("version", page.next_cursor->version);
  c.time("last_earliest_at", page.next_cursor->last_at);
  c.str("last_task_id", page.next_cursor->last_id);
  c.end();
  out.push_back('}');
  return out;
}

std::string llm_call_list_page_to_json(const LlmCallListPage& page) {
  std::string out = "{";
  // Writes the "items" member, name included, which is why only the opening brace comes before it.
  reads::write_llm_call_rows(out, "items", page.items);
  out.append(",\"next_cursor\":");
  if (!page.next_cursor) {
    out.append("null}");
    return out;
  }
  // Uses the same name list as llm_call_cursor_from_json, so a renamed member changes on both
  // sides together.
  Members c(out);
  c.str(kLlmCallCursorMembers[0], page.next_cursor->version);
  c.time(kLlmCallCursorMembers[1], page.next_cursor->last_ts);
  c.str(kLlmCallCursorMembers[2], page.next_cursor->last_trace_id);
  c.integer(kLlmCallCursorMembers[3], page.next_cursor->last_attempt_index);
  c.end();
  out.push_back('}');
  return out;
}

std::string llm_cost_aggregate_to_json(const LlmCostAggregate& a) {
  std::string out = "{\"time_window\":";
  if (a.time_window) write_window(out, *a.time_window);
  else out.append("null");
  out.append(",\"by_model\":");
  // The map key is written twice, as the entry's name and again as its "model" member, so each
  // value can be understood on its own. The agent and domain maps do the same.
  write_map(out, a.by_model, [](std::string& o, const std::string& k, const LlmModelCost& v) {
    write_key(o, k);
    Members m(o);
    m.str("model", k);
    m.integer("call_count", v.call_count);
    m.integer("prompt_tokens", v.prompt_tokens);
    m.integer("completion_tokens", v.completion_tokens);
    m.real("cost_usd", v.cost_usd);
    m.integer("error_count", v.error_count);
    m.end();
  });
  out.append(",\"by_agent\":");
  write_map(out, a.by_agent, [](std::string& o, const std::string& k, const LlmAgentCost& v) {
    write_key(o, k);
    Members m(o);
    m.str("agent_id_hash", k);
    m.opt_str("agent_name", v.agent_name);
    m.integer("call_count", v.call_count);
    m.integer("prompt_tokens", v.prompt_tokens);
    m.integer("completion_tokens", v.completion_tokens);
    m.real("cost_usd", v.cost_usd);
    m.end();
  });
  out.append(",\"by_domain\":");
  write_map(out, a.by_domain, [](std::string& o, const std::string& k, const LlmDomainCost& v) {
    write_key(o, k);
    Members m(o);
    m.str("deployment_domain", k);
    m.integer("call_count", v.call_count);
    m.real("cost_usd", v.cost_usd);
    m.end();
  });
  out.append(",\"totals\":");
  Members t(out);
  t.integer("call_count", a.totals.call_count);
  t.integer("prompt_tokens", a.totals.prompt_tokens);
  t.integer("completion_tokens", a.totals.completion_tokens);
  t.real("cost_usd", a.totals.cost_usd);
  t.integer("error_count", a.totals.error_count);
  t.end();
  out.push_back('}');
  return out;
}

std::string corpus_shape_to_json(const CorpusShape& s) {
  std::string out = "{\"window\":";
  write_window(out, s.window);
  out.append(",\"total_traces\":");
  out.append(std::to_string(s.total_traces));
  out.append(",\"by_task_class\":");
  write_counts(out, s.by_task_class);
  out.append(",\"by_qa_language\":");
  write_counts(out, s.by_qa_language);
  out.append(",\"by_qa_question_num\":");
  // JSON object names must be strings, so the integer key is converted: question 12 seen 3 times
  // becomes "12":3.
  write_map(out, s.by_qa_question_num, [](std::string& o, std::int32_t k, std::int64_t v) {
    write_key(o, std::to_string(k));
    o.append(std::to_string(v));
  });
  out.append(",\"by_agent_name\":");
  write_counts(out, s.by_agent_name);
  out.append(",\"by_agent_version\":");
  write_counts(out, s.by_agent_version);
  out.append(",\"by_primary_model\":");
  write_counts(out, s.by_primary_model);
  out.append(",\"by_deployment_region\":");
  write_counts(out, s.by_deployment_region);
  out.append(",\"stationarity_z_score\":");
  // An absent score and one that is not finite both come out as null, so a reader of the JSON
  // cannot tell them apart.
  if (s.stationarity_z_score) json::append_double_or_null(out, *s.stationarity_z_score);
  else out.append("null");
  out.push_back('}');
  return out;
}

}  // namespace quarn::corpus
