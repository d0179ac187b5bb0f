// The key-row operations of the directory, written once over the dialect: the checks and decisions
// before and after the one dialect step each runs (store.hpp). Instantiated for both dialects below.
#include "federation/directory/key_registration/store.hpp"

#include "federation/directory/backends.hpp"
#include "store/common/session.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_public_key(KeyRecord record) {
  auto prepared = prepare_key_write(std::move(record), *evidence_policy(), store::now_utc_precise());
  if (!prepared) return fail(std::move(prepared.error()));
  auto outcome = key_rows::insert(*backend_, *prepared);
  if (!outcome) return fail(std::move(outcome.error()));
  // A key_id already stored with the same row hash is the same write again; a row that vanished
  // between the insert and the probe leaves nothing to disagree with.
  const KeyRecord& r = prepared->record;
  if (outcome->inserted || !outcome->stored_row_hash || *outcome->stored_row_hash == r.dizoziz_row_hash) return {};
  return fail(FederationError::conflict("key_id " + r.key_id + " already exists with different content"));
}

template <class Dialect>
DirResult<std::optional<KeyRecord>> DialectDirectory<Dialect>::lookup_public_key(std::string_view key_id) {
  if (auto ok = refuse_nul("key_id", key_id); !ok) return fail(std::move(ok.error()));
  return key_rows::lookup(*backend_, key_id);
}

template <class Dialect>
DirResult<KeyAtInstant> DialectDirectory<Dialect>::key_at_instant(std::string_view key_id, Timestamp at) {
  if (auto ok = refuse_nul("key_id", key_id); !ok) return fail(std::move(ok.error()));
  return key_rows::key_at_instant(*backend_, key_id, at);
}

template <class Dialect>
DirResult<std::vector<Revocation>> DialectDirectory<Dialect>::revocations_for(std::string_view revoked_key_id) {
  if (auto ok = refuse_nul("revoked_key_id", revoked_key_id); !ok) return fail(std::move(ok.error()));
  return key_rows::revocations_for(*backend_, revoked_key_id);
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::attach_key_pqc_signature(std::string_view key_id,
                                                                    std::string_view pubkey_ml_dsa_65_base64,
                                                                    std::string_view scrub_signature_pqc) {
  auto update = [this](const KeyRecord& completed) { return key_rows::complete_pqc(*backend_, completed); };
  return attach_key_pqc(*this, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc, store::now_utc_precise(),
                        update);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<void> DialectDirectory<SqliteDialect>::put_public_key(KeyRecord);
template DirResult<void> DialectDirectory<PostgresDialect>::put_public_key(KeyRecord);
template DirResult<std::optional<KeyRecord>> DialectDirectory<SqliteDialect>::lookup_public_key(std::string_view);
template DirResult<std::optional<KeyRecord>> DialectDirectory<PostgresDialect>::lookup_public_key(std::string_view);
template DirResult<KeyAtInstant> DialectDirectory<SqliteDialect>::key_at_instant(std::string_view, Timestamp);
template DirResult<KeyAtInstant> DialectDirectory<PostgresDialect>::key_at_instant(std::string_view, Timestamp);
template DirResult<std::vector<Revocation>> DialectDirectory<SqliteDialect>::revocations_for(std::string_view);
template DirResult<std::vector<Revocation>> DialectDirectory<PostgresDialect>::revocations_for(std::string_view);
template DirResult<void> DialectDirectory<SqliteDialect>::attach_key_pqc_signature(std::string_view, std::string_view,
                                                                                   std::string_view);
template DirResult<void> DialectDirectory<PostgresDialect>::attach_key_pqc_signature(std::string_view, std::string_view,
                                                                                     std::string_view);

}  // namespace quarn::federation
