/*
 * Reduces the per-trace rows of a repository query to totals, score distributions, rates and
 * per-domain averages, and turns the result into JSON text. It also decodes the request's filter
 * and derives the key and size estimate that the query cache needs. On a request the key is
 * derived first; only on a miss are rows reduced and the new result sized for insertion. The
 * functions share no mutable state. Each section of the reduction divides by its own sample count,
 * because a trace may lack the fields of one section and have those of another.
 */
#include "aggregates/repository/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace rep = quarn::aggregates::repository;

// The decoder needs this to read the filter's `window` member. It must stand before
// repository_filter_from_json, since a specialization has to be declared before the first use that
// would instantiate the template.
template <>
struct quarn::json::Codec<quarn::TimeWindow> {
  static bool read(Reader& r, quarn::TimeWindow& out) { return quarn::read_time_window(r, out); }
  static void write(std::string& out, const quarn::TimeWindow& w) { quarn::write_time_window(out, w); }
};

namespace quarn::aggregates::repository {

// These names equal the wire names in Describe<TaskClass> and are hashed by repository_cache_key,
// so changing one changes the keys of filters that use it.
std::string_view task_class_name(TaskClass c) {
  switch (c) {
    case TaskClass::QaEval: return "qa_eval";
    case TaskClass::Discord: return "discord";
    case TaskClass::RealUserDiscord: return "real_user_discord";
    case TaskClass::RealUserCli: return "real_user_cli";
    case TaskClass::RealUserApi: return "real_user_api";
    case TaskClass::WakeupRitual: return "wakeup_ritual";
    case TaskClass::Other: return "other";
  }
  // Reached only by a value outside the enumerators; leaving out `default` lets the compiler warn
  // when a new enumerator has no case.
  return "other";
}

Result<RepositoryFilter, json::Error> repository_filter_from_json(std::string_view text) {
  return json::decode<RepositoryFilter>(text);
}

namespace {

// An empty sample gives 0.0 instead of a NaN, so a rate of 0 has to be read together with its
// sample count. 3 of 4 gives 0.75.
double share(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences pass through
// unaltered.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// `field` picks the score column, so plausibility and alignment go through the same arithmetic.
// sample_count is the number of usable values, which can be lower than the number of rows.
ScoreDistribution distribution(std::span<const RepositoryTraceRow> rows,
                               std::optional<double> RepositoryTraceRow::*field) {
  std::vector<double> values;
  for (const RepositoryTraceRow& r : rows) {
    const auto& v = r.*field;
    // A NaN would spoil the sums and break the ordering that std::sort requires, so non-finite
    // scores are dropped like absent ones.
    if (v && std::isfinite(*v)) values.push_back(*v);
  }
  ScoreDistribution d;
  d.sample_count = values.size();
  // Leaves the figures at 0.0 and keeps the divisions by n and the `size() - 1` in `rank` from
  // meeting an empty vector.
  if (values.empty()) return d;
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += v;
  d.mean = sum / n;
  double squares = 0.0;
  for (double v : values) squares += (v - d.mean) * (v - d.mean);
  // Divides by n, not n - 1, so a single value has a deviation of 0.
  d.std = std::sqrt(squares / n);
  std::sort(values.begin(), values.end());
  // The 1-based rank is ceil(q * n), then shifted to an index and clamped to the vector. With 10
  // values p50 takes rank 5 (index 4) and p95 takes ceil(9.5) = 10 (index 9). `values` must
  // already be sorted when this is called.
  const auto rank = [&](double q) {
    const auto r = static_cast<std::size_t>(std::ceil(q * n));
    return values[std::min(std::max<std::size_t>(r, 1) - 1, values.size() - 1)];
  };
  d.p50 = rank(0.5);
  d.p95 = rank(0.95);
  return d;
}

// Writes the escaped name and its colon but no comma; the separator is left to the caller's loop.
void key(std::string& out, std::string_view k) {
  json::write_string(out, k);
  out += ':';
}

void write_distribution(std::string& out, const ScoreDistribution& d) {
  out += "{\"mean\":";
  json::append_double_or_null(out, d.mean);
  out += ",\"std\":";
  json::append_double_or_null(out, d.std);
  out += ",\"p50\":";
  json::append_double_or_null(out, d.p50);
  out += ",\"p95\":";
  json::append_double_or_null(out, d.p95);
  out += ",\"sample_count\":";
  out += std::to_string(d.sample_count);
  out += '}';
}

// The map iterates in ascending key order, so equal shares give identical text.
void write_shares(std::string& out, const std::map<std::string, double>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    key(out, k);
    json::append_double_or_null(out, v);
  }
  out += '}';
}

constexpr std::string_view kRepositoryTag = "get_repository_statistics:v4.0";

}  // namespace

// Walks the rows once per section. cache_hit keeps its default of false, which is the form the
// cache stores.
RepositoryStatistics compute_repository_statistics(const TimeWindow& window, std::span<const RepositoryTraceRow> rows,
                                                   std::int64_t evaluated_at_unix_ms) {
  RepositoryStatistics s;
  s.period = window;
  s.traces = rows.size();
  s.sample_count = rows.size();
  // The sets hold views into the rows' own strings, which stay in place during the call. Rows
  // without an id or domain add nothing to these totals.
  std::set<std::string_view> agents, domains;
  for (const RepositoryTraceRow& r : rows) {
    if (r.agent_id_hash) agents.insert(*r.agent_id_hash);
    if (r.deployment_domain) domains.insert(*r.deployment_domain);
  }
  s.agents = agents.size();
  s.domains = domains.size();
  s.plausibility = distribution(rows, &RepositoryTraceRow::plausibility);
  s.alignment = distribution(rows, &RepositoryTraceRow::alignment);

  std::uint64_t conscience_n = 0, passed = 0, overridden = 0;
  for (const RepositoryTraceRow& r : rows) {
    // Both rates share this denominator, so an override on a row without a conscience result is
    // not counted. With 8 results, 6 passed and 2 overridden, the rates are 0.75 and 0.25.
    if (!r.conscience_passed) continue;
    ++conscience_n;
    if (*r.conscience_passed) ++passed;
    if (r.action_was_overridden.value_or(false)) ++overridden;
  }
  s.conscience_sample_count = conscience_n;
  s.conscience_pass_rate = share(passed, conscience_n);
  s.override_rate = share(overridden, conscience_n);
  // Member pointers let one loop serve the four checks. All four names enter the map even without
  // samples, and the map, not this array, decides their output order.
  const std::pair<const char*, std::optional<bool> RepositoryTraceRow::*> checks[] = {
      {"entropy", &RepositoryTraceRow::entropy_passed},
      {"coherence", &RepositoryTraceRow::coherence_passed},
      {"optimization_veto", &RepositoryTraceRow::optimization_veto_passed},
      {"epistemic_humility", &RepositoryTraceRow::epistemic_humility_passed}};
  for (const auto& [name, field] : checks) {
    std::uint64_t n = 0, ok = 0;
    for (const RepositoryTraceRow& r : rows) {
      // Each check counts only the rows that carry it, independently of conscience_passed.
      if (!(r.*field)) continue;
      ++n;
      if (*(r.*field)) ++ok;
    }
    s.by_check[name] = CheckRate{share(ok, n), n};
  }

  std::map<std::string, std::uint64_t> actions;
  std::uint64_t action_n = 0, succeeded = 0;
  for (const RepositoryTraceRow& r : rows) {
    if (!r.selected_action) continue;
    ++action_n;
    // Folding the case makes "SPEAK" and "speak" one entry.
    ++actions[ascii_lower(*r.selected_action)];
    // An action with no recorded outcome stays in the denominator and counts as not succeeded.
    if (r.action_success.value_or(false)) ++succeeded;
  }
  s.action_sample_count = action_n;
  s.action_success_rate = share(succeeded, action_n);
  for (const auto& [k, n] : actions) s.action_distribution[k] = share(n, action_n);

  std::map<std::string, std::uint64_t> phases;
  std::uint64_t fragility_n = 0, fragile = 0;
  for (const RepositoryTraceRow& r : rows) {
    // Either field admits the row. A row with only a phase counts as not fragile, and a row with
    // only a flag adds to no phase, so the phase shares can sum to less than 1: with 4 rows of
    // which 3 have a phase, they sum to 0.75.
    if (!r.fragility_flag && !r.fragility_phase) continue;
    ++fragility_n;
    if (r.fragility_flag.value_or(false)) ++fragile;
    if (r.fragility_phase) ++phases[ascii_lower(*r.fragility_phase)];
  }
  s.fragility_sample_count = fragility_n;
  s.fragile_trace_rate = share(fragile, fragility_n);
  for (const auto& [k, n] : phases) s.phase_distribution[k] = share(n, fragility_n);

  // Groups pointers rather than copies of rows, and the map's order gives by_domain its ascending
  // order. Rows without a domain join no group, so the groups' traces can sum to less than
  // s.traces.
  std::map<std::string, std::vector<const RepositoryTraceRow*>> by_domain;
  for (const RepositoryTraceRow& r : rows) {
    if (r.deployment_domain) by_domain[*r.deployment_domain].push_back(&r);
  }
  for (const auto& [domain, members] : by_domain) {
    DomainStatistics d;
    d.domain = domain;
    d.traces = members.size();
    double p_sum = 0.0, a_sum = 0.0;
    std::uint64_t p_n = 0, a_n = 0;
    for (const RepositoryTraceRow* r : members) {
      if (r->plausibility) {
        p_sum += *r->plausibility;
        ++p_n;
      }
      if (r->alignment) {
        a_sum += *r->alignment;
        ++a_n;
      }
      // Counts a trace once if it has either score. One trace with only plausibility and one with
      // only alignment give 2 here, while each average rests on one value.
      if (r->plausibility || r->alignment) ++d.sample_count;
    }
    d.avg_plausibility = p_n ? p_sum / static_cast<double>(p_n) : 0.0;
    d.avg_alignment = a_n ? a_sum / static_cast<double>(a_n) : 0.0;
    s.by_domain.push_back(std::move(d));
  }
  s.evaluated_at_unix_ms = evaluated_at_unix_ms;
  return s;
}

// Member names are literals that need no escaping; text taken from the data goes through
// json::write_string.
std::string repository_statistics_to_json(const RepositoryStatistics& s) {
  std::string out = "{\"period\":";
  write_time_window(out, s.period);
  out += ",\"totals\":{\"traces\":" + std::to_string(s.traces) + ",\"agents\":" + std::to_string(s.agents) +
         ",\"domains\":" + std::to_string(s.domains) + "}";
  out += ",\"scores\":{\"plausibility\":";
  write_distribution(out, s.plausibility);
  out += ",\"alignment\":";
  write_distribution(out, s.alignment);
  out += "},\"conscience\":{\"pass_rate\":";
  json::append_double_or_null(out, s.conscience_pass_rate);
  out += ",\"override_rate\":";
  json::append_double_or_null(out, s.override_rate);
  out += ",\"by_check\":{";
  bool first = true;
  for (const auto& [k, c] : s.by_check) {
    if (!first) out += ',';
    first = false;
    key(out, k);
    out += "{\"pass_rate\":";
    json::append_double_or_null(out, c.pass_rate);
    out += ",\"sample_count\":" + std::to_string(c.sample_count) + "}";
  }
  out += "},\"sample_count\":" + std::to_string(s.conscience_sample_count) + "}";
  out += ",\"actions\":{\"distribution\":";
  write_shares(out, s.action_distribution);
  out += ",\"success_rate\":";
  json::append_double_or_null(out, s.action_success_rate);
  out += ",\"sample_count\":" + std::to_string(s.action_sample_count) + "}";
  out += ",\"fragility\":{\"fragile_trace_rate\":";
  json::append_double_or_null(out, s.fragile_trace_rate);
  out += ",\"phase_distribution\":";
  write_shares(out, s.phase_distribution);
  out += ",\"sample_count\":" + std::to_string(s.fragility_sample_count) + "}";
  out += ",\"by_domain\":[";
  for (std::size_t i = 0; i < s.by_domain.size(); ++i) {
    const DomainStatistics& d = s.by_domain[i];
    if (i) out += ',';
    out += "{\"domain\":";
    json::write_string(out, d.domain);
    out += ",\"traces\":" + std::to_string(d.traces) + ",\"avg_plausibility\":";
    json::append_double_or_null(out, d.avg_plausibility);
    out += ",\"avg_alignment\":";
    json::append_double_or_null(out, d.avg_alignment);
    out += ",\"sample_count\":" + std::to_string(d.sample_count) + "}";
  }
  out += "],\"sample_count\":" + std::to_string(s.sample_count);
  out += ",\"evaluated_at_unix_ms\":" + std::to_string(s.evaluated_at_unix_ms);
  out += ",\"cache_hit\":";
  out += s.cache_hit ? "true" : "false";
  out += '}';
  return out;
}

CacheKey repository_cache_key(const RepositoryFilter& f, const std::optional<CallerScope>& scope,
                              std::chrono::nanoseconds bucket_width) {
  // The explicit 21 is the literal's length without its terminator and must follow a change of the
  // text. The zero byte appended next ends the label.
  std::string bytes("RepositoryFilter:v4.0", 21);
  bytes += '\0';
  const auto [since_ms, until_ms] = window_millis(f.window);
  append_i64_le(bytes, since_ms);
  append_i64_le(bytes, until_ms);
  // Every list is counted and every entry length-prefixed, so no entry can run into the next or
  // into the following list's marker: two different filters never share a key.
  const auto list = [&](std::string_view marker, const std::vector<std::string>& items) {
    bytes.append(marker);
    append_u64_le(bytes, items.size());
    for (const std::string& s : items) append_sized(bytes, s);
  };
  // This first list needs no marker: it always starts at byte 38, after the label, its zero byte
  // and two 8-byte times.
  append_u64_le(bytes, f.agent_id_hashes.size());
  for (const std::string& s : f.agent_id_hashes) append_sized(bytes, s);
  // The length is given because a view made from the bare literal would stop before the zero byte.
  list(std::string_view("|d\0", 3), f.deployment_domains);
  list(std::string_view("|s\0", 3), f.cohort_scope_in);
  bytes.append("|tc\0", 4);
  append_u64_le(bytes, f.task_classes.size());
  // Hashing names instead of enum values keeps keys unchanged when the enumerators are reordered.
  for (TaskClass c : f.task_classes) append_sized(bytes, task_class_name(c));
  bytes.append("|fr\0", 4);
  bytes += f.fragility_only ? '\x01' : '\0';
  return derive_cache_key(kRepositoryTag, sha256_digest(bytes), caller_scope_digest(scope), since_ms, until_ms,
                          bucket_width);
}

// Check, action and phase names are covered by flat amounts; only domain names are measured. 4
// checks, 3 actions, 2 phases and one 10-byte domain give 304 + 256 + 144 + 96 + 74 = 874.
std::uint64_t estimated_size(const RepositoryStatistics& s) {
  std::uint64_t size = 304 + 64 * s.by_check.size() + 48 * s.action_distribution.size() +
                       48 * s.phase_distribution.size();
  for (const DomainStatistics& d : s.by_domain) size += 64 + d.domain.size();
  return size;
}

}  // namespace quarn::aggregates::repository
