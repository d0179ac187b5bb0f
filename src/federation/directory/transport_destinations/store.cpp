// The transport-destination operations of the directory, one body for both dialects: text storage
// cannot hold or index is refused, times are cut to whole microseconds, then the dialect's statement runs.
#include "federation/directory/transport_destinations/store.hpp"

#include "federation/directory/backends.hpp"
#include "store/common/key_text.hpp"

namespace quarn::federation {

// The steps run from refusal to write: lengths, then NULs, then the cut of the times on a copy,
// then the statement. A refused destination therefore never reaches the backend, and nothing is
// left half written.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_transport_destination(const TransportDestination& destination) {
  // The three texts are the row's key as they are: each holds at most the one limit of key texts.
  if (auto too_long = store::key_text_too_long({{"occurrence_key_id", destination.occurrence_key_id},
                                                {"transport_kind", destination.transport_kind},
                                                {"destination", destination.destination}})) {
    // The optional holds a message only when a text is over the limit. This test comes first, so a
    // text that is both too long and holds a NUL is reported as too long.
    return fail(FederationError::invalid_argument(std::move(*too_long)));
  }
  // The three checks stop at the first failure, so the error names the first bad field in key
  // order.
  if (auto ok = refuse_nul("occurrence_key_id", destination.occurrence_key_id); !ok) return ok;
  if (auto ok = refuse_nul("transport_kind", destination.transport_kind); !ok) return ok;
  if (auto ok = refuse_nul("destination", destination.destination); !ok) return ok;
  // The parameter is const and belongs to the caller, so the times are cut on a copy.
  TransportDestination row = destination;
  // PostgreSQL timestamps hold microseconds, while SQLite keeps the time as text. Cutting first
  // makes both store the same instant: a fraction of .123456789 becomes .123456.
  truncate_time(row.asserted_at);
  truncate_time(row.last_seen_at);
  return transport_destination_rows::put(*backend_, row);
}

// There is no length check here: put refuses over-long keys, so such a key simply matches none of
// the rows it wrote.
template <class Dialect>
DirResult<std::vector<TransportDestination>> DialectDirectory<Dialect>::list_transport_destinations_for(
    std::string_view occurrence_key_id) {
  if (auto ok = refuse_nul("occurrence_key_id", occurrence_key_id); !ok) return fail(std::move(ok.error()));
  return transport_destination_rows::list_for(*backend_, occurrence_key_id);
}

// The texts must be given exactly as they were stored, since nothing here trims or folds them.
// False means that no such row existed; refused text is a failure instead.
template <class Dialect>
DirResult<bool> DialectDirectory<Dialect>::remove_transport_destination(std::string_view occurrence_key_id,
                                                                        std::string_view transport_kind,
                                                                        std::string_view destination) {
  if (auto ok = refuse_nul("occurrence_key_id", occurrence_key_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("transport_kind", transport_kind); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("destination", destination); !ok) return fail(std::move(ok.error()));
  return transport_destination_rows::remove(*backend_, occurrence_key_id, transport_kind, destination);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<void> DialectDirectory<SqliteDialect>::put_transport_destination(const TransportDestination&);
// The member bodies are visible only in this source file, so each dialect needs its instantiation
// here for callers elsewhere to link.
template DirResult<void> DialectDirectory<PostgresDialect>::put_transport_destination(const TransportDestination&);
template DirResult<std::vector<TransportDestination>>
DialectDirectory<SqliteDialect>::list_transport_destinations_for(std::string_view);
template DirResult<std::vector<TransportDestination>>
DialectDirectory<PostgresDialect>::list_transport_destinations_for(std::string_view);
template DirResult<bool> DialectDirectory<SqliteDialect>::remove_transport_destination(std::string_view,
                                                                                       std::string_view,
                                                                                       std::string_view);
// A new parameter must be added to these declarations too, or they no longer match a member and
// the build stops.
template DirResult<bool> DialectDirectory<PostgresDialect>::remove_transport_destination(std::string_view,
                                                                                         std::string_view,
                                                                                         std::string_view);

}  // namespace quarn::federation
