// The members of Store<Dialect> (dialect.hpp), written once over the dialect's OccurrenceSql
// (`D` below). Included by the dialect files alone. An OccurrenceSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   time(t), json(text)          binders of an instant and of an optional JSON text
//   decode(row)                  one stored row as an OccurrenceRecord
#pragma once

#include "occurrence_registry/dialect.hpp"

namespace quarn::occurrence_registry {

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(Backend& b, std::string_view occurrence_id,
                                                     std::string_view identity, UtcTime now, UtcTime expires,
                                                     const std::optional<std::string>& metadata) {
  using D = OccurrenceSql<Dialect>;
  auto s = D::open(b, D::kOpRegister);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpRegister, D::kSqlRegister, occurrence_id, identity, D::time(now), D::time(now),
                   D::time(expires), D::json(metadata));
  if (!n) return fail(std::move(n.error()));
  return {};
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::heartbeat(Backend& b, std::string_view occurrence_id, UtcTime now,
                                                        UtcTime expires) {
  using D = OccurrenceSql<Dialect>;
  auto s = D::open(b, D::kOpHeartbeat);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpHeartbeat, D::kSqlHeartbeat, occurrence_id, D::time(now), D::time(expires));
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::vector<OccurrenceRecord>, TableStoreError> Store<Dialect>::live(Backend& b, std::string_view identity,
                                                                             UtcTime now) {
  using D = OccurrenceSql<Dialect>;
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, D::kSqlLive, D::decode, identity, D::time(now));
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::remove(Backend& b, std::string_view occurrence_id) {
  using D = OccurrenceSql<Dialect>;
  auto s = D::open(b, D::kOpDeregister);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpDeregister, D::kSqlDeregister, occurrence_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace quarn::occurrence_registry
