// The members of Store<Dialect> (store.hpp): each checks and normalises its arguments (ids parsed,
// times cut to microseconds, keys serialised), then runs the body of the dialect's IncidentSql
// (`D` below). Included by the dialect files alone, each of which defines its IncidentSql and then
// instantiates the Store. An IncidentSql has, over the dialect's Backend:
//   record(b, prepared, now)          the fold-or-insert, in one transaction
//   transition(b, t, id, now)         the forward move, in one transaction
//   list(b, query)                    one page of rows
//   correlate(b, tenant_id, key)      the references naming the key
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "incidents/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::incidents {

// A record ready for storage: the parsed id and the keys' compact JSON array text.
struct Prepared {
  const Incident& incident;
  util::Uuid16 id;
  std::string id_text;  // lower-case hyphenated
  std::string keys_json;
};

struct ListQuery {
  const IncidentFilter& filter;
  const std::optional<IncidentCursor>& cursor;
  util::Uuid16 cursor_id{};
  std::int64_t limit;
};

// A dialect's bodies; specialised in its dialect file.
template <class Dialect>
struct IncidentSql;

namespace bodies {

inline IncidentError invalid(std::string message) { return IncidentError::invalid_argument(std::move(message)); }

inline Result<util::Uuid16, IncidentError> parse_id(std::string_view text) {
  auto id = util::parse_uuid(text);
  if (!id) return fail(invalid(fmt::concat("incident_id parse: ", id.error())));
  return *id;
}

// U+0000 cannot be stored in PostgreSQL text and would cut a bound parameter short there; it is
// refused alike on both backends.
inline Result<void, IncidentError> no_nul(std::string_view field, std::string_view text) {
  if (text_contains_nul(text)) return fail(invalid(fmt::concat(field, " contains U+0000")));
  return {};
}
inline Result<void, IncidentError> no_nul_opt(std::string_view field, const std::optional<std::string>& text) {
  if (text) return no_nul(field, std::string_view(*text));
  return {};
}

inline Result<void, IncidentError> check_texts(const Incident& i) {
  const std::pair<std::string_view, const std::optional<std::string>*> optional[] = {
      {"description", &i.description},       {"incident_type", &i.incident_type},
      {"source_component", &i.source_component}, {"handler_name", &i.handler_name},
      {"exception_type", &i.exception_type}, {"stack_trace", &i.stack_trace},
      {"filename", &i.filename},             {"function_name", &i.function_name},
      {"impact", &i.impact},                 {"urgency", &i.urgency},
      {"detection_method", &i.detection_method}};
  if (auto ok = no_nul("tenant_id", i.tenant_id); !ok) return ok;
  if (auto ok = no_nul("category", i.category); !ok) return ok;
  if (auto ok = no_nul("title", i.title); !ok) return ok;
  for (const auto& key : i.correlation_keys) {
    if (auto ok = no_nul("correlation_keys", key); !ok) return ok;
  }
  for (const auto& [field, value] : optional) {
    if (auto ok = no_nul_opt(field, *value); !ok) return ok;
  }
  return {};
}

}  // namespace bodies

template <class Dialect>
Result<std::string, IncidentError> Store<Dialect>::record(const Incident& incident) {
  using bodies::invalid;
  // The id first, on both backends: a report that would fold into an existing incident is still
  // refused when its own id is not a UUID.
  auto id = bodies::parse_id(incident.incident_id);
  if (!id) return fail(std::move(id.error()));
  if (incident.tenant_id.empty()) return fail(invalid("tenant_id required"));
  if (incident.category.empty()) return fail(invalid("category required"));
  if (incident.title.empty()) return fail(invalid("title required"));
  if (incident.state != IncidentState::Open && incident.state != IncidentState::Recurring) {
    return fail(invalid(
        fmt::concat("record_incident: initial state must be Open or Recurring, got ", state_name(incident.state))));
  }
  if (incident.correlation_keys.size() > kMaxCorrelationKeys) {
    return fail(invalid(fmt::fill("correlation_keys: {} exceeds MAX_CORRELATION_KEYS={}",
                                  incident.correlation_keys.size(), kMaxCorrelationKeys)));
  }
  for (const auto& key : incident.correlation_keys) {
    if (key.empty()) return fail(invalid("correlation_keys: empty strings not allowed"));
    if (key.size() > kMaxCorrelationKeyBytes) {
      return fail(invalid(fmt::fill("correlation_keys: one key is {} bytes, exceeds MAX_CORRELATION_KEY_BYTES={}",
                                    key.size(), kMaxCorrelationKeyBytes)));
    }
  }
  if (auto ok = bodies::check_texts(incident); !ok) return fail(std::move(ok.error()));
  // The texts the incidents' indexes hold.
  for (const auto& too_long : {store::key_text_too_long("tenant_id", std::string_view(incident.tenant_id)),
                               store::key_text_too_long("source_component", incident.source_component),
                               store::key_text_too_long("filename", incident.filename)}) {
    if (too_long) return fail(invalid(*too_long));
  }
  Incident cut = incident;
  cut.first_seen_at = cut.first_seen_at.truncated_to_micros();
  cut.last_seen_at = cut.last_seen_at.truncated_to_micros();
  if (cut.occurrences < 1) cut.occurrences = 1;
  const Prepared p{cut, *id, util::uuid_text(*id), json::encode(cut.correlation_keys)};
  const json::Timestamp now = store::now_utc().truncated_to_micros();
  return IncidentSql<Dialect>::record(b, p, now);
}

template <class Dialect>
Result<void, IncidentError> Store<Dialect>::transition(const IncidentTransition& t) {
  const bool closing = t.new_state == IncidentState::Resolved || t.new_state == IncidentState::Closed;
  if (closing && !t.resolution_notes) {
    return fail(
        bodies::invalid(fmt::concat("resolution_notes required for transition to ", state_name(t.new_state))));
  }
  auto id = bodies::parse_id(t.incident_id);
  if (!id) return fail(std::move(id.error()));
  if (auto ok = bodies::no_nul_opt("resolution_notes", t.resolution_notes); !ok) return fail(std::move(ok.error()));
  const json::Timestamp now = store::now_utc().truncated_to_micros();
  return IncidentSql<Dialect>::transition(b, t, *id, now);
}

template <class Dialect>
Result<IncidentListPage, IncidentError> Store<Dialect>::list(const IncidentFilter& filter,
                                                             const std::optional<IncidentCursor>& cursor,
                                                             std::int64_t limit) {
  using bodies::invalid;
  if (filter.tenant_id.empty()) return fail(invalid("tenant_id required (no cross-tenant reads)"));
  if (limit < 1 || limit > kMaxListLimit) return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  util::Uuid16 cursor_id{};
  if (cursor) {
    if (cursor->version != "v1") {
      return fail(invalid(fmt::fill("IncidentCursor version {} unsupported", cursor->version)));
    }
    auto id = bodies::parse_id(cursor->last_id);
    if (!id) return fail(std::move(id.error()));
    cursor_id = *id;
  }
  if (auto ok = bodies::no_nul("tenant_id", filter.tenant_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::no_nul_opt("category", filter.category); !ok) return fail(std::move(ok.error()));
  for (const auto& key : filter.has_correlation_keys) {
    if (auto ok = bodies::no_nul("has_correlation_keys", key); !ok) return fail(std::move(ok.error()));
  }
  IncidentFilter cut = filter;
  if (cut.first_seen_after) cut.first_seen_after = cut.first_seen_after->truncated_to_micros();
  if (cut.first_seen_before) cut.first_seen_before = cut.first_seen_before->truncated_to_micros();
  std::optional<IncidentCursor> cut_cursor = cursor;
  if (cut_cursor) cut_cursor->last_ts = cut_cursor->last_ts.truncated_to_micros();
  const ListQuery q{cut, cut_cursor, cursor_id, limit};
  auto rows = IncidentSql<Dialect>::list(b, q);
  if (!rows) return fail(std::move(rows.error()));
  IncidentListPage page;
  page.items = std::move(*rows);
  if (static_cast<std::int64_t>(page.items.size()) == limit) {
    const Incident& last = page.items.back();
    page.next_cursor = IncidentCursor{"v1", last.first_seen_at, last.incident_id};
  }
  return page;
}

template <class Dialect>
Result<std::vector<IncidentRef>, IncidentError> Store<Dialect>::correlate(std::string_view tenant_id,
                                                                         std::string_view key) {
  if (tenant_id.empty()) return fail(bodies::invalid("tenant_id required"));
  if (key.empty()) return fail(bodies::invalid("key must be non-empty"));
  if (auto ok = bodies::no_nul("tenant_id", tenant_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::no_nul("key", key); !ok) return fail(std::move(ok.error()));
  return IncidentSql<Dialect>::correlate(b, tenant_id, key);
}

}  // namespace quarn::incidents
