// The incident store on PostgreSQL. Ids are uuid, times timestamptz (microseconds), correlation
// keys jsonb (its ? and ?& operators are served by the GIN index; the fold probe reads the live
// key terms of the open and investigating incidents, which have a GIN index of their own). A
// report takes an advisory lock on its (tenant_id, category) before the duplicate probe, so two
// reports that find no match cannot both insert: the second waits, then finds the first's row.
#include <string>

#include "incidents/bodies.hpp"
#include "incidents/columns.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::incidents {
namespace {

using store::pg::PgError;
using store::pg::PgParam;
using store::pg::PgRow;
namespace pg = store::pg;
using Session = pg::PgSession<IncidentError>;

// A check violation is the caller's input ("<op> CHECK: <message>"), and so is a duplicate id,
// as SQLite's constraint failure is; anything else is the backend's.
IncidentError map_incident_pg_error(const pg::PgFailure& f) {
  const PgError& e = f.cause;
  // The SQLSTATE is read only when the kind is Server. A step "x" that fails with 23514 gives "x
  // CHECK: <message>", while 23505 falls through to the plain "x: <message>" form below.
  if (e.kind == PgError::Kind::Server && e.sqlstate == "23514") {
    return IncidentError::invalid_argument(fmt::concat(f.op, " CHECK: ", e.message));
  }
  // Built before the duplicate test because both remaining returns move it out. A server failure
  // contributes its own message, any other kind its display text.
  std::string message = fmt::concat(f.op, ": ", e.kind == PgError::Kind::Server ? e.message : e.display);
  if (e.kind == PgError::Kind::Server && e.sqlstate == "23505") {
    return IncidentError::invalid_argument(std::move(message));
  }
  return IncidentError::backend(std::move(message));
}

// The seed keeps these locks apart from the other advisory locks of the engine.
constexpr std::string_view kSqlLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 4802))";
// The live key terms (one per tenant and key of an open or investigating incident, and none in
// any other state) are held by their own GIN index alone: matching them reads the live incidents
// of the tenant that share a key, not the history of every incident that ever held one, and the
// probe names no other indexed column, so that index is its plan whatever the statistics. The
// terms name the tenant and the states, so the match is the whole test of both.
constexpr std::string_view kSqlProbe =
    "SELECT incident_id FROM quarnvorn.incident_records "
    "WHERE quarnvorn.incident_live_key_terms(tenant_id, state, correlation_keys) && "
    "quarnvorn.incident_live_key_terms($1, 'open', $3) AND category = $2 "
    "ORDER BY last_seen_at DESC, incident_id DESC LIMIT 1 FOR UPDATE";
// The count stops at the largest value of the integer column instead of failing every later
// report of the incident.
constexpr std::string_view kSqlBump =
    "UPDATE quarnvorn.incident_records SET occurrences = CASE WHEN occurrences < 2147483647 THEN occurrences + 1 "
    "ELSE occurrences END, last_seen_at = $2 WHERE incident_id = $1";
// The placeholders follow the column list one for one, so a new column needs a new placeholder
// here and an argument at the same position in record(). resolved_at and resolution_notes are not
// listed, so a fresh row takes the table's defaults for them.
constexpr std::string_view kSqlInsert =
    "INSERT INTO quarnvorn.incident_records (incident_id, tenant_id, severity, category, title, description, "
    "correlation_keys, state, first_seen_at, last_seen_at, occurrences, dizoziz_row_hash, incident_type, "
    "source_component, handler_name, exception_type, stack_trace, filename, line_number, function_name, impact, "
    "urgency, detection_method) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
    "$17, $18, $19, $20, $21, $22, $23)";
// FOR UPDATE holds the row until the transaction ends, so a second transition of the same incident
// cannot check its move against a state that the first is about to replace.
constexpr std::string_view kSqlReadState =
    "SELECT state FROM quarnvorn.incident_records WHERE incident_id = $1 FOR UPDATE";
// $2 is used twice, so resolved_at and last_seen_at carry the same instant. The notes are assigned
// unconditionally: resolving without notes sets the column to NULL.
constexpr std::string_view kSqlToResolved =
    "UPDATE quarnvorn.incident_records SET state = $1, resolved_at = $2, resolution_notes = $3, last_seen_at = $2 "
    "WHERE incident_id = $4";
// Closing keeps what resolving recorded. A row resolved at 10:00 and closed at 12:00 keeps
// resolved_at 10:00 and gets last_seen_at 12:00; a row with a NULL resolved_at gets 12:00 in both.
// NULL notes leave the stored ones in place.
constexpr std::string_view kSqlToClosed =
    "UPDATE quarnvorn.incident_records SET state = $1, resolved_at = COALESCE(resolved_at, $2), "
    "resolution_notes = COALESCE($3, resolution_notes), last_seen_at = $2 WHERE incident_id = $4";
// Leaves resolved_at and the notes untouched. With no notes parameter the id is $3 here, not $4 as
// in the two statements above.
constexpr std::string_view kSqlToOther =
    "UPDATE quarnvorn.incident_records SET state = $1, last_seen_at = $2 WHERE incident_id = $3";
// There is no state condition, so resolved and closed incidents are returned as well, and there is
// no LIMIT. The id breaks ties between equal last_seen_at values, which keeps the order stable.
constexpr std::string_view kSqlCorrelate =
    "SELECT incident_id, severity, category, state, last_seen_at FROM quarnvorn.incident_records "
    "WHERE tenant_id = $1 AND correlation_keys ? $2 ORDER BY last_seen_at DESC, incident_id DESC";

PgParam uuid_param(const util::Uuid16& id) {
  pg::Uuid u;
  u.bytes = id;
  return pg::uuid(u);
}
PgParam time_param(json::Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }
// An absent value becomes SQL NULL but an empty string stays an empty text. The difference matters
// on closing: COALESCE keeps the old notes for the first and replaces them for the second.
PgParam opt_text(const std::optional<std::string>& s) { return s ? pg::text(*s) : pg::null(); }

IncidentError column_error(std::string_view column, const PgError& e) {
  return IncidentError::backend(fmt::concat("decode ", column, ": ", e.display));
}

// Declares var in the enclosing scope and returns from the enclosing function on failure, so it
// has to stand as a statement of its own, not as the body of an unbraced if. var remains a Result:
// the column's value is *var, and for a nullable column *var is itself an optional.
#define READ(var, type, column)                  \
  auto var = row.get<type>(column);              \
  if (!var) return fail(column_error(column, var.error()))

// Text that does not parse came from a stored row and not from the caller's arguments, so it is
// reported as a backend error. The severity helper below follows the same rule.
Result<IncidentState, IncidentError> stored_state(const std::string& text) {
  auto s = parse_incident_state(text);
  if (!s) return fail(IncidentError::backend(fmt::concat("unknown state: ", text)));
  return *s;
}
Result<IncidentSeverity, IncidentError> stored_severity(const std::string& text) {
  auto s = parse_incident_severity(text);
  if (!s) return fail(IncidentError::backend(fmt::concat("unknown severity: ", text)));
  return *s;
}

json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

// Columns are fetched by name, so the order of the select list does not matter here but its names
// do. Every column is read and checked before the fields are filled, and the first failure decides
// the error that is returned.
Result<Incident, IncidentError> decode_incident(const PgRow& row) {
  using OptText = std::optional<std::string>;
  Incident i;
  READ(id, pg::Uuid, "incident_id");
  READ(state, std::string, "state");
  auto state_v = stored_state(*state);
  if (!state_v) return fail(std::move(state_v.error()));
  READ(severity, std::string, "severity");
  auto severity_v = stored_severity(*severity);
  if (!severity_v) return fail(std::move(severity_v.error()));
  READ(keys, pg::Json, "correlation_keys");
  // The jsonb value is handled as JSON text and has to decode as an array of strings, such as
  // ["a","b"].
  auto keys_v = json::decode<std::vector<std::string>>(keys->text);
  if (!keys_v) {
    return fail(IncidentError::backend(fmt::concat("correlation_keys JSONB decode: ", keys_v.error().message())));
  }
  READ(tenant, std::string, "tenant_id");
  READ(category, std::string, "category");
  READ(title, std::string, "title");
  READ(description, OptText, "description");
  READ(first, pg::Timestamp, "first_seen_at");
  READ(last, pg::Timestamp, "last_seen_at");
  READ(resolved, std::optional<pg::Timestamp>, "resolved_at");
  READ(notes, OptText, "resolution_notes");
  READ(occurrences, std::int32_t, "occurrences");
  READ(incident_type, OptText, "incident_type");
  READ(source_component, OptText, "source_component");
  READ(handler_name, OptText, "handler_name");
  READ(exception_type, OptText, "exception_type");
  READ(stack_trace, OptText, "stack_trace");
  READ(filename, OptText, "filename");
  READ(line_number, std::optional<std::int32_t>, "line_number");
  READ(function_name, OptText, "function_name");
  READ(impact, OptText, "impact");
  READ(urgency, OptText, "urgency");
  READ(detection_method, OptText, "detection_method");
  i.incident_id = id->to_string();
  i.tenant_id = std::move(*tenant);
  i.severity = *severity_v;
  i.category = std::move(*category);
  i.title = std::move(*title);
  i.description = std::move(*description);
  i.correlation_keys = std::move(*keys_v);
  i.state = *state_v;
  i.first_seen_at = from_pg(*first);
  i.last_seen_at = from_pg(*last);
  // Two layers are unwrapped: *resolved is the optional, empty for a NULL column, and **resolved
  // is the timestamp. A NULL leaves i.resolved_at as it was constructed.
  if (*resolved) i.resolved_at = from_pg(**resolved);
  i.resolution_notes = std::move(*notes);
  i.occurrences = *occurrences;
  i.incident_type = std::move(*incident_type);
  i.source_component = std::move(*source_component);
  i.handler_name = std::move(*handler_name);
  i.exception_type = std::move(*exception_type);
  i.stack_trace = std::move(*stack_trace);
  i.filename = std::move(*filename);
  i.line_number = *line_number;
  i.function_name = std::move(*function_name);
  i.impact = std::move(*impact);
  i.urgency = std::move(*urgency);
  i.detection_method = std::move(*detection_method);
  return i;
}

// Expects the five columns of kSqlCorrelate, again by name. Severity is parsed before state, so a
// row with both unreadable reports the severity.
Result<IncidentRef, IncidentError> decode_ref(const PgRow& row) {
  READ(id, pg::Uuid, "incident_id");
  READ(severity, std::string, "severity");
  READ(state, std::string, "state");
  auto severity_v = stored_severity(*severity);
  if (!severity_v) return fail(std::move(severity_v.error()));
  READ(category, std::string, "category");
  auto state_v = stored_state(*state);
  if (!state_v) return fail(std::move(state_v.error()));
  READ(last, pg::Timestamp, "last_seen_at");
  return IncidentRef{id->to_string(), *severity_v, std::move(*category), *state_v, from_pg(*last)};
}

#undef READ

}  // namespace

// The dialect's bodies of the Store's members, run after the arguments were checked.
template <>
struct IncidentSql<engine::PostgresDialect> {
  using Backend = store::pg::PostgresBackend;
  // Returns the id under which the report is now counted, which is an existing incident's id when
  // the report was folded into it.
  static Result<std::string, IncidentError> record(Backend& b, const Prepared& p, json::Timestamp now);
  static Result<void, IncidentError> transition(Backend& b, const IncidentTransition& t, const util::Uuid16& id,
                                                json::Timestamp now);
  // q.cursor_id is read only when q.cursor is set.
  static Result<std::vector<Incident>, IncidentError> list(Backend& b, const ListQuery& q);
  static Result<std::vector<IncidentRef>, IncidentError> correlate(Backend& b, std::string_view tenant_id,
                                                                   std::string_view key);
};

// The lock, probe and write share one transaction because pg_advisory_xact_lock is released when
// its transaction ends; split up, another report could insert between this one's probe and its
// insert.
Result<std::string, IncidentError> IncidentSql<engine::PostgresDialect>::record(Backend& b, const Prepared& p,
                                                                                json::Timestamp now) {
  const Incident& i = p.incident;
  auto session = Session::checkout(b, &map_incident_pg_error, "pool");
  if (!session) return fail(std::move(session.error()));
  return session->transaction("begin tx", "commit", [&](Session& s) -> Result<std::string, IncidentError> {
    // A report without keys has nothing to match on, so it takes no lock and is inserted as a new
    // incident.
    if (!i.correlation_keys.empty()) {
      // Length-prefixed, so no two (tenant, category) pairs give the same text.
      const std::string lock_key = fmt::concat(i.tenant_id.size(), ":", i.tenant_id, i.category);
      // Tenant "ab" with category "c" locks on "2:abc", tenant "a" with category "bc" on "1:abc".
      // Should two different texts hash to the same number, the reports merely wait for each
      // other; the probe still compares the real columns.
      auto locked = s.exec("record_incident dedup lock", kSqlLock, pg::text(lock_key));
      if (!locked) return fail(std::move(locked.error()));
      // The probe's FOR UPDATE keeps the matched row locked up to the bump, so a concurrent
      // transition cannot resolve or close the incident in between.
      auto found = s.one(
          "record_incident dedup probe", kSqlProbe,
          [](const PgRow& row) -> Result<pg::Uuid, IncidentError> {
            auto id = row.get<pg::Uuid>(0);
            if (!id) return fail(IncidentError::backend(fmt::concat("decode dup id: ", id.error().display)));
            return *id;
          },
          pg::text(i.tenant_id), pg::text(i.category), pg::jsonb(p.keys_json));
      if (!found) return fail(std::move(found.error()));
      // found is a Result around an optional: a failed probe has returned above, and an empty
      // optional means no live match, which falls through to the insert.
      if (*found) {
        pg::Uuid dup = **found;
        // Only the count and last_seen_at change. The new report's title, description, severity
        // and keys are not stored, and its prepared id goes unused.
        auto n = s.exec("record_incident dedup bump", kSqlBump, pg::uuid(dup), time_param(now));
        if (!n) return fail(std::move(n.error()));
        return dup.to_string();
      }
    }
    // Arguments are in the order of the column list in kSqlInsert. The id is bound twice, as a
    // uuid for $1 and as text for $12.
    auto n = s.exec("record_incident insert", kSqlInsert, uuid_param(p.id), pg::text(i.tenant_id),
                    pg::text(as_sql_str(i.severity)), pg::text(i.category), pg::text(i.title), opt_text(i.description),
                    pg::jsonb(p.keys_json), pg::text(as_sql_str(i.state)), time_param(i.first_seen_at),
                    time_param(i.last_seen_at), pg::int4(i.occurrences), pg::text(p.id_text),
                    opt_text(i.incident_type), opt_text(i.source_component), opt_text(i.handler_name),
                    opt_text(i.exception_type), opt_text(i.stack_trace), opt_text(i.filename),
                    i.line_number ? pg::int4(*i.line_number) : pg::null(), opt_text(i.function_name),
                    opt_text(i.impact), opt_text(i.urgency), opt_text(i.detection_method));
    if (!n) return fail(std::move(n.error()));
    return p.id_text;
  });
}

// Reads the state under a row lock, checks the move, then updates, all in one transaction, so the
// state that was checked is the one being replaced.
Result<void, IncidentError> IncidentSql<engine::PostgresDialect>::transition(Backend& b, const IncidentTransition& t,
                                                                             const util::Uuid16& id,
                                                                             json::Timestamp now) {
  auto session = Session::checkout(b, &map_incident_pg_error, "pool");
  if (!session) return fail(std::move(session.error()));
  return session->transaction("begin tx", "commit", [&](Session& s) -> Result<void, IncidentError> {
    auto stored = s.one(
        "transition_state read", kSqlReadState, [](const PgRow& row) -> Result<std::string, IncidentError> {
          auto v = row.get<std::string>(0);
          if (!v) return fail(IncidentError::backend(fmt::concat("decode current state: ", v.error().display)));
          return std::move(*v);
        },
        uuid_param(id));
    if (!stored) return fail(std::move(stored.error()));
    // The outer Result was good but held no row, so the id is unknown; this is told apart from a
    // failed read.
    if (!*stored) return fail(IncidentError::not_found(fmt::concat("incident_id ", util::uuid_text(id))));
    auto current = parse_incident_state(**stored);
    if (!current) return fail(IncidentError::backend(fmt::concat("unknown current state: ", **stored)));
    if (!state_precedes(*current, t.new_state)) {
      // The escaped bytes are the UTF-8 form of the right arrow, U+2192.
      return fail(IncidentError::invalid_transition(fmt::concat(
          state_name(*current), " \xE2\x86\x92 ", state_name(t.new_state), " is not a legal forward transition")));
    }
    // The starting 0 only gives the branches something to assign to. Afterwards n is tested for
    // failure alone; the row count is not looked at, since the read above already found and locked
    // the row.
    Result<std::uint64_t, IncidentError> n = 0;
    if (t.new_state == IncidentState::Resolved) {
      n = s.exec("transition_state to resolved", kSqlToResolved, pg::text(as_sql_str(t.new_state)), time_param(now),
                 opt_text(t.resolution_notes), uuid_param(id));
    } else if (t.new_state == IncidentState::Closed) {
      n = s.exec("transition_state to closed", kSqlToClosed, pg::text(as_sql_str(t.new_state)), time_param(now),
                 opt_text(t.resolution_notes), uuid_param(id));
    } else {
      // Takes every target other than Resolved and Closed that passed the check above.
      n = s.exec("transition_state to investigating", kSqlToOther, pg::text(as_sql_str(t.new_state)),
                 time_param(now), uuid_param(id));
    }
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

Result<std::vector<Incident>, IncidentError> IncidentSql<engine::PostgresDialect>::list(Backend& b,
                                                                                        const ListQuery& q) {
  const IncidentFilter& f = q.filter;
  std::vector<PgParam> params;
  std::string where;
  // The value is pushed first, so params.size() is already its 1-based placeholder number. A
  // tenant and a severity alone give "tenant_id = $1 AND severity = $2", and the limit then
  // becomes $3.
  auto add = [&](std::string_view condition, PgParam v) {
    params.push_back(std::move(v));
    if (!where.empty()) where += " AND ";
    where += fmt::fill(condition, params.size());
  };
  // Added unconditionally, so where is never empty afterwards; the cursor condition relies on that
  // when it starts with " AND ".
  add("tenant_id = ${}", pg::text(f.tenant_id));
  if (f.state) add("state = ${}", pg::text(as_sql_str(*f.state)));
  if (f.severity) add("severity = ${}", pg::text(as_sql_str(*f.severity)));
  if (f.category) add("category = ${}", pg::text(*f.category));
  // ?& asks for all the listed keys, not just one of them. The list travels as a single array
  // parameter, and an empty list adds no condition.
  if (!f.has_correlation_keys.empty()) add("correlation_keys ?& ${}", pg::text_array(f.has_correlation_keys));
  // Both time bounds are inclusive, so an incident first seen exactly at a bound is listed.
  if (f.first_seen_after) add("first_seen_at >= ${}", time_param(*f.first_seen_after));
  if (f.first_seen_before) add("first_seen_at <= ${}", time_param(*f.first_seen_before));
  // The row comparison matches the descending ORDER BY, so a page resumes strictly after the
  // cursor. With the cursor at (10, b), rows (10, a) and (9, f) qualify, while (10, b) itself does
  // not. Comparing the time alone would skip or repeat incidents that share a timestamp.
  if (q.cursor) {
    params.push_back(time_param(q.cursor->last_ts));
    params.push_back(uuid_param(q.cursor_id));
    where += fmt::fill(" AND (first_seen_at, incident_id) < (${}, ${})", params.size() - 1, params.size());
  }
  // Pushed last, so that params.size() is the number of the LIMIT placeholder in the text built
  // next. Filter values reach the server as parameters; only fixed fragments and placeholder
  // numbers enter the SQL.
  params.push_back(pg::int8(q.limit));
  const std::string sql = fmt::concat("SELECT " INCIDENT_COLUMNS " FROM quarnvorn.incident_records WHERE ", where,
                                      " ORDER BY first_seen_at DESC, incident_id DESC LIMIT $", params.size());
  // A single SELECT needs no explicit transaction, and the connection is checked out only once the
  // statement is ready.
  auto s = Session::checkout(b, &map_incident_pg_error, "pool");
  if (!s) return fail(std::move(s.error()));
  return s->all("list_incidents", sql, decode_incident, params);
}

Result<std::vector<IncidentRef>, IncidentError> IncidentSql<engine::PostgresDialect>::correlate(
    Backend& b, std::string_view tenant_id, std::string_view key) {
  auto s = Session::checkout(b, &map_incident_pg_error, "pool");
  if (!s) return fail(std::move(s.error()));
  return s->all("correlate", kSqlCorrelate, decode_ref, pg::text(tenant_id), pg::text(key));
}

#undef INCIDENT_COLUMNS

// Explicit instantiation emits the Store members for this dialect here. It has to follow the
// IncidentSql specialization, which must be declared before anything instantiates it.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::incidents
