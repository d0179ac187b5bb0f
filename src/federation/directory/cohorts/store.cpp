// The version store's members of the directory, one body for both dialects: the snapshot is
// prepared and the listing's arguments checked here (cohorts.cpp), then the dialect's step runs
// (store.hpp).
#include "federation/directory/backends.hpp"
#include "federation/directory/cohorts/cohorts.hpp"
#include "federation/directory/cohorts/store.hpp"

namespace quarn::federation {

// The path shared by the three supersede members: the prepare step turns the input into one
// prepared value, and the overload of `write_supersede` chosen by the type of `*backend_` stores
// it. In the SQLite step the authorization lands on the history row of the version being replaced,
// not on the live row: if version 3 is live, the row numbered 3 receives the old snapshot together
// with the authorization of the change that ended it.
template <class Dialect>
DirResult<std::uint32_t> DialectDirectory<Dialect>::supersede(CohortKind cohort, json::Value snapshot,
                                                             std::optional<json::Value> change_authorization) {
  // Preparing comes before any connection is locked, so input refused here costs no write
  // transaction and leaves both the live row and the history untouched.
  auto prepared = cohorts::prepare_supersede(cohort, std::move(snapshot), std::move(change_authorization));
  if (!prepared) return fail(std::move(prepared.error()));
  return cohort_rows::write_supersede(*backend_, *prepared);
}

template <class Dialect>
DirResult<std::uint32_t> DialectDirectory<Dialect>::supersede_family_record(Family content,
                                                                           std::optional<json::Value> authorization) {
  // The overload for a typed record; from the prepared value on, the write is the same as for a
  // JSON snapshot.
  auto prepared = cohorts::prepare_supersede(std::move(content), std::move(authorization));
  if (!prepared) return fail(std::move(prepared.error()));
  return cohort_rows::write_supersede(*backend_, *prepared);
}

template <class Dialect>
DirResult<std::uint32_t> DialectDirectory<Dialect>::supersede_community_record(
    Community content, std::optional<json::Value> authorization) {
  auto prepared = cohorts::prepare_supersede(std::move(content), std::move(authorization));
  if (!prepared) return fail(std::move(prepared.error()));
  return cohort_rows::write_supersede(*backend_, *prepared);
}

template <class Dialect>
DirResult<std::vector<GroupVersion>> DialectDirectory<Dialect>::list_group_versions(CohortKind cohort,
                                                                                    std::string_view group_key_id) {
  // The word is what the history rows carry in their `cohort` column. It must equal the word the
  // supersede wrote there, or the query finds no rows. The enum is passed along as well, because
  // it selects the live table.
  auto word = cohorts::listing_word(cohort, group_key_id);
  if (!word) return fail(std::move(word.error()));
  return cohort_rows::list_versions(*backend_, cohort, *word, group_key_id);
}

template <class Dialect>
DirResult<std::string> DialectDirectory<Dialect>::group_history_json(CohortKind cohort,
                                                                     std::string_view group_key_id) {
  auto word = cohorts::listing_word(cohort, group_key_id);
  if (!word) return fail(std::move(word.error()));
  return cohort_rows::history_json(*backend_, cohort, *word, group_key_id);
}

// Versions superseded without an authorization are skipped by the SQLite query, so a position in
// the result is not a version number: with versions 1 to 3 and an authorization only on 2, the
// list has one element.
template <class Dialect>
DirResult<std::vector<json::Value>> DialectDirectory<Dialect>::group_version_authorizations(
    CohortKind cohort, std::string_view group_key_id) {
  auto word = cohorts::listing_word(cohort, group_key_id);
  if (!word) return fail(std::move(word.error()));
  return cohort_rows::authorizations(*backend_, *word, group_key_id);
}

template <class Dialect>
DirResult<QuorumReads> DialectDirectory<Dialect>::quorum_reads(CohortKind cohort, std::string_view group_key_id,
                                                               std::span<const std::string> key_ids) {
  // One JSON array serves both the key and the revocation query, so their statement texts stay
  // fixed however many ids there are.
  auto ids = cohorts::quorum_key_ids_json(key_ids);
  if (!ids) return fail(std::move(ids.error()));
  auto word = cohorts::listing_word(cohort, group_key_id);
  if (!word) return fail(std::move(word.error()));
  // A failure of the call itself means that the arguments were refused or no session was obtained.
  // The keys, revocations and authorizations each carry their own result, which
  // `verify_membership_quorum` checks only when it needs that part.
  return cohort_rows::quorum_reads(*backend_, *word, group_key_id, *ids);
}

// These members have one body for both dialects; instantiate it for each.
#define QUARN_VERSION_MEMBERS(D)                                                                                    \
  template DirResult<std::uint32_t> DialectDirectory<D>::supersede(CohortKind, json::Value,                       \
                                                                   std::optional<json::Value>);                   \
  template DirResult<std::uint32_t> DialectDirectory<D>::supersede_family_record(Family,                          \
                                                                                 std::optional<json::Value>);     \
  template DirResult<std::uint32_t> DialectDirectory<D>::supersede_community_record(Community,                    \
                                                                                    std::optional<json::Value>);  \
  template DirResult<std::vector<GroupVersion>> DialectDirectory<D>::list_group_versions(CohortKind,              \
                                                                                         std::string_view);       \
  template DirResult<std::string> DialectDirectory<D>::group_history_json(CohortKind, std::string_view);          \
  template DirResult<std::vector<json::Value>> DialectDirectory<D>::group_version_authorizations(                 \
      CohortKind, std::string_view);                                                                               \
  template DirResult<QuorumReads> DialectDirectory<D>::quorum_reads(CohortKind, std::string_view,                 \
                                                                    std::span<const std::string>);
// The template bodies live in this source file, so other translation units can link only to what
// is instantiated here. A member added above needs a line in the macro too, with exactly the same
// signature.
QUARN_VERSION_MEMBERS(SqliteDialect)
QUARN_VERSION_MEMBERS(PostgresDialect)
#undef QUARN_VERSION_MEMBERS

}  // namespace quarn::federation
