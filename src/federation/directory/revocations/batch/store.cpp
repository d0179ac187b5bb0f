// The batch revocation read the root binding uses (not a directory slot), one body for both
// dialects: every revocation naming any of the given keys, in one statement instead of one per
// chain link.
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/batch/store.hpp"
#include "json/writer.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<std::vector<Revocation>> DialectDirectory<Dialect>::revocations_for_keys(
    std::span<const std::string> key_ids) {
  json::Array ids;
  ids.reserve(key_ids.size());
  for (const auto& id : key_ids) {
    if (auto ok = refuse_nul("revoked_key_id", id); !ok) return fail(std::move(ok.error()));
    ids.emplace_back(id);
  }
  return revocation_batch::read(*backend_, json::to_text(json::Value(std::move(ids))));
}

// One body for both dialects; instantiate it for each.
template DirResult<std::vector<Revocation>> DialectDirectory<SqliteDialect>::revocations_for_keys(
    std::span<const std::string>);
template DirResult<std::vector<Revocation>> DialectDirectory<PostgresDialect>::revocations_for_keys(
    std::span<const std::string>);

}  // namespace quarn::federation
