// The backend-independent half of the analytics: the argument checks, the caller's admission, one
// body per call, and the arithmetic on what the body read.
#include "analytics/store.hpp"

#include "analytics/bodies.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"

namespace quarn::analytics {

namespace {

// Widens the error type: a body fails with a ReadError, while the calls return a ReadFailure,
// which can also carry a failed admission. The value is moved out, so a long list of rows is not
// copied.
template <class T>
Result<T, ReadFailure> lift(Result<T, ReadError> r) {
  if (!r) return fail(ReadFailure(std::move(r.error())));
  return std::move(*r);
}

// The checks every call makes before it touches the store: no argument text holds U+0000 (a
// PostgreSQL parameter cannot, and SQLite must refuse it alike), the caller key included.
struct Texts {
  // Absent when no key was given. The U+0000 check is then skipped, but the admission still runs
  // and settles the scope for such a call.
  std::optional<std::string_view> caller;
  // Not owned: it points at the call's own filter parameter and is read only while scoped runs.
  // Null for the calls that take no filter.
  const TraceFilter* filter = nullptr;
  // Used only to build the message about text, so it stays empty when text is absent.
  std::string_view name;  // the one text argument besides the filter, if any
  std::optional<std::string_view> text;
};

// Returns the first refusal found, or nothing when the texts may go on. The order key, filter,
// text decides the message when several are bad: U+0000 in both the key and the domain reports the
// key.
std::optional<ReadError> refuse_nul(const Texts& t) {
  if (t.caller && text_contains_nul(*t.caller))
    return ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000");
  if (t.filter && reads::trace_filter_has_nul(*t.filter))
    return ReadError::invalid_argument("filter texts must not contain U+0000");
  if (t.text && text_contains_nul(*t.text)) return ReadError::invalid_argument(std::string(t.name) + " must not contain U+0000");
  return std::nullopt;
}

// The refusals first, then the admission, then exactly one body: `body(dialect, backend, scope)`.
template <class T, class Body>
Result<T, ReadFailure> scoped(const engine::BackendDispatch& backend, federation::FederationDirectory& directory,
                              const Texts& texts, Body body) {
  // Returning here keeps the directory out of it: a bad text is reported even where the admission
  // would have failed too.
  if (std::optional<ReadError> refused = refuse_nul(texts)) return fail(ReadFailure(std::move(*refused)));
  // The scope is held in this frame and the body receives a reference to it, so a body must not
  // keep it beyond its own run.
  auto scope = reads::resolve_caller_admission(directory, texts.caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  // The lambda is generic because the dialect and backend types differ per backend. The dialect
  // object matters only for its type: the calls' lambdas take decltype(d) to pick the matching
  // Bodies. The return type is spelled out so that each backend's branch yields the same Result.
  return engine::with_dialect(backend, [&](auto dialect, auto& b) -> Result<T, ReadFailure> {
    return lift(body(dialect, b, *scope));
  });
}

}  // namespace

Result<std::int64_t, ReadFailure> count_overrides(const engine::BackendDispatch& backend,
                                                  federation::FederationDirectory& directory,
                                                  const TraceFilter& filter,
                                                  std::optional<std::string_view> caller) {
  // The result type has to be named, since scoped cannot deduce T from the body. The two empty
  // braces leave name empty and text absent, so only the key and the filter are checked.
  return scoped<std::int64_t>(
      backend, directory, Texts{caller, &filter, {}, {}},
      [&](auto d, auto& b, const Scope& s) { return Bodies<decltype(d)>::count_overrides(b, filter, s); });
}

Result<std::int64_t, ReadFailure> count_identity_changes(const engine::BackendDispatch& backend,
                                                         federation::FederationDirectory& directory,
                                                         const TraceFilter& filter,
                                                         std::optional<std::string_view> caller) {
  return scoped<std::int64_t>(
      backend, directory, Texts{caller, &filter, {}, {}},
      [&](auto d, auto& b, const Scope& s) { return Bodies<decltype(d)>::count_identity_changes(b, filter, s); });
}

// Works in two steps: the body reads the agents' means inside scoped, then divergence_rows takes
// the whole list, because a z-score needs the spread over all agents. The second step is the same
// code for both backends. Both steps receive the metric and must get the same one.
Result<std::vector<DivergenceRow>, ReadFailure> cross_agent_divergence(const engine::BackendDispatch& backend,
                                                                       federation::FederationDirectory& directory,
                                                                       std::string_view domain,
                                                                       const TimeWindow& window,
                                                                       DeviationMetric metric,
                                                                       std::optional<std::string_view> caller) {
  auto means = scoped<std::vector<AgentMean>>(
      backend, directory, Texts{caller, nullptr, "deployment_domain", domain},
      [&](auto d, auto& b, const Scope& s) { return Bodies<decltype(d)>::agent_means(b, domain, window, metric, s); });
  // The error is already a ReadFailure; it is wrapped again only because the value type changes
  // from means to rows.
  if (!means) return fail(std::move(means.error()));
  return divergence_rows(std::move(*means), metric);
}

Result<std::vector<OverrideRateRow>, ReadFailure> conscience_override_rates(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, std::string_view domain,
    const TimeWindow& window, std::optional<std::string_view> caller) {
  // The counts of all agents are fetched as one list before any rate is formed, since the pooled
  // domain rate cannot be had from a single agent's counts.
  auto agents = scoped<std::vector<AgentOverrides>>(
      backend, directory, Texts{caller, nullptr, "deployment_domain", domain},
      [&](auto d, auto& b, const Scope& s) { return Bodies<decltype(d)>::agent_overrides(b, domain, window, s); });
  if (!agents) return fail(std::move(agents.error()));
  return override_rate_rows(std::move(*agents));
}

Result<std::vector<HashChainGap>, ReadFailure> hash_chain_gaps(const engine::BackendDispatch& backend,
                                                               federation::FederationDirectory& directory,
                                                               std::string_view agent, const TimeWindow& window,
                                                               std::optional<std::string_view> caller) {
  auto gaps = scoped<std::vector<HashChainGap>>(
      backend, directory, Texts{caller, nullptr, "agent_id_hash", agent},
      [&](auto d, auto& b, const Scope& s) { return Bodies<decltype(d)>::hash_chain_gaps(b, agent, window, s); });
  if (!gaps) return fail(std::move(gaps.error()));
  // The record names the agent asked for, not a column read back.
  for (auto& g : *gaps) g.agent_id_hash = std::string(agent);
  // The gaps keep the order in which the body returned them, and an empty list is a success, not a
  // failure.
  return std::move(*gaps);
}

Result<AuditChainAggregate, ReadFailure> aggregate_audit_chain(const engine::BackendDispatch& backend,
                                                               federation::FederationDirectory& directory,
                                                               const TraceFilter& filter,
                                                               std::optional<std::string_view> caller) {
  // A sequence is one agent's: across agents the numbers interleave and a gap means nothing.
  const bool with_gaps = filter.agent_id_hash.has_value();
  // The test is for presence, not content: a filter with an empty agent text still asks for gaps.
  // The flag is captured by reference, which holds because it outlives the call to scoped.
  return scoped<AuditChainAggregate>(
      backend, directory, Texts{caller, &filter, {}, {}},
      [&](auto d, auto& b, const Scope& s) { return Bodies<decltype(d)>::audit_chain(b, filter, with_gaps, s); });
}

Result<ScrubAggregate, ReadFailure> aggregate_scrub_stats(const engine::BackendDispatch& backend,
                                                          federation::FederationDirectory& directory,
                                                          const TimeWindow& window,
                                                          std::optional<std::string_view> caller) {
  // Equal ends are refused as well: since 10:00 with until 10:00 fails, until 10:01 passes. This
  // runs ahead of scoped, so a bad window is reported before U+0000 in the key or a failed
  // admission.
  if (!(window.since < window.until)) {
    return fail(ReadFailure(ReadError::invalid_argument("TimeWindow: since (" + utc_display(window.since) +
                                                        ") must be < until (" + utc_display(window.until) + ")")));
  }
  // With no filter and no text argument, the key is the only text left to check.
  auto counts = scoped<ScrubCounts>(
      backend, directory, Texts{caller, nullptr, {}, {}},
      [&](auto d, auto& b, const Scope& s) { return Bodies<decltype(d)>::scrub_counts(b, window, s); });
  if (!counts) return fail(std::move(counts.error()));
  return scrub_aggregate(window, *counts);
}

}  // namespace quarn::analytics
