// The repository statistics' JSON, declared for json/describe.hpp so the method reference can say
// what the text holds. repository_statistics_to_json writes it by hand (its bytes are fixed), so
// these declarations only describe: the groups it writes the record's members in are types of
// their own here. A test holds them to real answers on both backends. Only the shape declarations beside the methods
// include this header.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "aggregates/repository/statistics.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "reads/shapes.hpp"

namespace quarn::aggregates::repository::shapes {

// The group types from here on mirror the nesting of the JSON, not the layout of the computed
// record. Zero defaults give every number a defined value.
struct Totals {
  std::uint64_t traces = 0, agents = 0, domains = 0;
};
// Both members use the same distribution type, and each carries its own sample count.
struct Scores {
  ScoreDistribution plausibility, alignment;
};
// The group has a sample count of its own, and each entry of by_check has another, so a rate
// should be read against the count beside it.
struct Conscience {
  double pass_rate = 0.0, override_rate = 0.0;
  std::map<std::string, CheckRate> by_check;
  std::uint64_t sample_count = 0;
};
// An ordered map with text keys, so the JSON object's member names are data and cannot be listed
// in the description.
struct Actions {
  std::map<std::string, double> distribution;
  double success_rate = 0.0;
  std::uint64_t sample_count = 0;
};
// The group's rate and its phase distribution are separate members, and sample_count stands beside
// both.
struct Fragility {
  double fragile_trace_rate = 0.0;
  std::map<std::string, double> phase_distribution;
  std::uint64_t sample_count = 0;
};
// Shares its name with the computed record in the enclosing namespace, so code that needs this one
// must qualify it with shapes. On a cache hit the store copies the kept record and changes only
// cache_hit, so every other member, the evaluation time included, is that of the first
// computation.
struct RepositoryStatistics {
  TimeWindow period;
  Totals totals;
  Scores scores;
  Conscience conscience;
  Actions actions;
  Fragility fragility;
  std::vector<DomainStatistics> by_domain;
  std::uint64_t sample_count = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

}  // namespace quarn::aggregates::repository::shapes

// The descriptions stand outside the namespace above because a template can only be specialised
// from its own namespace or one that encloses it.
template <>
struct quarn::json::Describe<quarn::aggregates::repository::ScoreDistribution> {
  using T = quarn::aggregates::repository::ScoreDistribution;
  // Each entry pairs a JSON name with a member pointer. Renaming a C++ member breaks the build
  // here, but a changed JSON name does not, so the strings must be kept equal to what the writer
  // emits.
  static constexpr auto def = json::record<T>(
      "ScoreDistribution", json::field("mean", &T::mean), json::field("std", &T::std), json::field("p50", &T::p50),
      json::field("p95", &T::p95), json::field("sample_count", &T::sample_count));
};
// Describes the values of the by_check map, not a member of the answer's top level.
template <>
struct quarn::json::Describe<quarn::aggregates::repository::CheckRate> {
  using T = quarn::aggregates::repository::CheckRate;
  static constexpr auto def = json::record<T>("CheckRate", json::field("pass_rate", &T::pass_rate),
                                              json::field("sample_count", &T::sample_count));
};
template <>
struct quarn::json::Describe<quarn::aggregates::repository::DomainStatistics> {
  using T = quarn::aggregates::repository::DomainStatistics;
  // One element of the by_domain array; the domain is a member of the element rather than a key,
  // unlike the maps elsewhere in the answer.
  static constexpr auto def =
      json::record<T>("DomainStatistics", json::field("domain", &T::domain), json::field("traces", &T::traces),
                      json::field("avg_plausibility", &T::avg_plausibility),
                      json::field("avg_alignment", &T::avg_alignment), json::field("sample_count", &T::sample_count));
};
template <>
struct quarn::json::Describe<quarn::aggregates::repository::shapes::Totals> {
  using T = quarn::aggregates::repository::shapes::Totals;
  // The described name differs from the C++ name: Totals alone would say little beside the types
  // of other methods.
  static constexpr auto def = json::record<T>("RepositoryTotals", json::field("traces", &T::traces),
                                              json::field("agents", &T::agents), json::field("domains", &T::domains));
};
template <>
struct quarn::json::Describe<quarn::aggregates::repository::shapes::Scores> {
  using T = quarn::aggregates::repository::shapes::Scores;
  // Refers to ScoreDistribution twice, whose own description is given above.
  static constexpr auto def = json::record<T>("RepositoryScores", json::field("plausibility", &T::plausibility),
                                              json::field("alignment", &T::alignment));
};
template <>
struct quarn::json::Describe<quarn::aggregates::repository::shapes::Conscience> {
  using T = quarn::aggregates::repository::shapes::Conscience;
  // Map members are described by their value type, here CheckRate.
  static constexpr auto def = json::record<T>(
      "ConscienceStatistics", json::field("pass_rate", &T::pass_rate), json::field("override_rate", &T::override_rate),
      json::field("by_check", &T::by_check), json::field("sample_count", &T::sample_count));
};
template <>
struct quarn::json::Describe<quarn::aggregates::repository::shapes::Actions> {
  using T = quarn::aggregates::repository::shapes::Actions;
  // The described name is singular, ActionStatistics, while the struct is Actions.
  static constexpr auto def =
      json::record<T>("ActionStatistics", json::field("distribution", &T::distribution),
                      json::field("success_rate", &T::success_rate), json::field("sample_count", &T::sample_count));
};
template <>
struct quarn::json::Describe<quarn::aggregates::repository::shapes::Fragility> {
  using T = quarn::aggregates::repository::shapes::Fragility;
  // The counts and rates keep the same names as in the other groups, so only the group they sit in
  // tells them apart.
  static constexpr auto def = json::record<T>(
      "FragilityStatistics", json::field("fragile_trace_rate", &T::fragile_trace_rate),
      json::field("phase_distribution", &T::phase_distribution), json::field("sample_count", &T::sample_count));
};
template <>
struct quarn::json::Describe<quarn::aggregates::repository::shapes::RepositoryStatistics> {
  using T = quarn::aggregates::repository::shapes::RepositoryStatistics;
  // Joins the groups above into the whole answer. TimeWindow has no description in this header, so
  // period depends on one coming from an include.
  static constexpr auto def = json::record<T>(
      "RepositoryStatistics", json::field("period", &T::period), json::field("totals", &T::totals),
      json::field("scores", &T::scores), json::field("conscience", &T::conscience), json::field("actions", &T::actions),
      json::field("fragility", &T::fragility), json::field("by_domain", &T::by_domain),
      json::field("sample_count", &T::sample_count), json::field("evaluated_at_unix_ms", &T::evaluated_at_unix_ms),
      json::field("cache_hit", &T::cache_hit));
};

// Written by statistics.cpp, read by nothing here.
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::ScoreDistribution> : std::true_type {};
// The marker is set type by type: each type described above has its own, nested ones included, so
// a type added to the answer needs both specialisations.
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::CheckRate> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::DomainStatistics> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::shapes::Totals> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::shapes::Scores> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::shapes::Conscience> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::shapes::Actions> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::shapes::Fragility> : std::true_type {};
// The outermost type is marked as well; marking it says nothing about the types of its members.
template <>
struct quarn::json::WrittenOnly<quarn::aggregates::repository::shapes::RepositoryStatistics> : std::true_type {};
