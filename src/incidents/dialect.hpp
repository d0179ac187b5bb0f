// The incident store over one dialect: each dialect file (sqlite.cpp, postgres.cpp) defines the
// members of its Store, which store.cpp runs through engine::with_dialect after the arguments were
// checked and normalised (ids parsed, times cut to microseconds, keys serialised).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "incidents/store.hpp"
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

template <class Dialect>
struct Store {
  using Backend = typename Dialect::Backend;
  static Result<std::string, IncidentError> record(Backend& b, const Prepared& p, json::Timestamp now);
  static Result<void, IncidentError> transition(Backend& b, const IncidentTransition& t, const util::Uuid16& id,
                                                json::Timestamp now);
  static Result<std::vector<Incident>, IncidentError> list(Backend& b, const ListQuery& q);
  static Result<std::vector<IncidentRef>, IncidentError> correlate(Backend& b, std::string_view tenant_id,
                                                                   std::string_view key);
};

// The members are defined in the dialect files.
#define QUARN_INCIDENT_STORE(D)                                                                                     \
  template <>                                                                                                      \
  Result<std::string, IncidentError> Store<D>::record(Backend& b, const Prepared& p, json::Timestamp now);          \
  template <>                                                                                                      \
  Result<void, IncidentError> Store<D>::transition(Backend& b, const IncidentTransition& t, const util::Uuid16& id, \
                                                   json::Timestamp now);                                           \
  template <>                                                                                                      \
  Result<std::vector<Incident>, IncidentError> Store<D>::list(Backend& b, const ListQuery& q);                     \
  template <>                                                                                                      \
  Result<std::vector<IncidentRef>, IncidentError> Store<D>::correlate(Backend& b, std::string_view tenant_id,      \
                                                                      std::string_view key)
QUARN_INCIDENT_STORE(engine::SqliteDialect);
QUARN_INCIDENT_STORE(engine::PostgresDialect);
#undef QUARN_INCIDENT_STORE

}  // namespace quarn::incidents
