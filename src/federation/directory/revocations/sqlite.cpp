// SQLite bodies of the revocation operations: the write, the post-quantum completion, the pending
// list, the paged listing and the "revoked at T" probe.
//
// Times are written as RFC 3339 text with "+00:00" and 0, 3, 6 or 9 fraction digits; in that one
// form text order is time order, which the listing's ORDER BY and cursor rely on. Comparisons that
// decide something (anti-rollback, "revoked at T") read the stored texts as instants instead, since
// older rows may hold another form.
#include <chrono>

#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "federation/directory/revocations/store.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/transaction.hpp"

namespace quarn::federation {
namespace {

using Session = store::SqliteSession<FederationError>;
using sqlite_text::sqlite_time;

#define QUARN_REVOCATION_COLUMNS                                                                          \
  "revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, " \
  "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "  \
  "pqc_completed_at, observed_region, dizoziz_row_hash"

constexpr const char* kGetRevocation =
    "SELECT " QUARN_REVOCATION_COLUMNS " FROM federation_revocations WHERE revocation_id = ?1";

constexpr const char* kListPrefix = "SELECT " QUARN_REVOCATION_COLUMNS " FROM federation_revocations ";

#undef QUARN_REVOCATION_COLUMNS

constexpr const char* kRollbackLookup = "SELECT scrub_timestamp FROM federation_revocations WHERE revoked_key_id = ?1";

constexpr const char* kInsertRevocation =
    "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
    "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

constexpr const char* kAttachPqc =
    "UPDATE federation_revocations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, dizoziz_row_hash = ?3 "
    "WHERE revocation_id = ?4 AND pqc_completed_at IS NULL";

constexpr const char* kRevokedProbe = "SELECT effective_at FROM federation_revocations WHERE revoked_key_id = ?1";

// The SQLite layer's error for a stored time that does not read, so a transaction rolls back.
Result<Timestamp, store::SqliteError> stored_time(store::SqliteRow& row) {
  auto text = row.text_view(0);
  if (!text) return fail(std::move(text.error()));
  return store::fed::sqlite_stored_time(*text);
}

constexpr std::string_view kInsertStep = "insert revocation";
constexpr std::string_view kLookupStep = "anti-rollback lookup";

// How a revocation write's failures read: the anti-rollback lookup's by its step; any other as a
// failed insert, where a key that is not registered (a foreign key) is the caller's fault.
FederationError revocation_write_failure(const store::SqliteFailure& f) {
  if (f.op == kLookupStep) return FederationError::backend(f.message());
  return revocation_insert_failure(f.cause.is_foreign_key(), f.cause.message);
}

}  // namespace

template <>
DirResult<void> SqliteFederationDirectory::put_revocation(Revocation revocation) {
  auto write = [this](const PreparedRevocation& p) -> DirResult<void> {
    const Revocation& r = p.row;
    const std::string envelope = json::to_text(r.revocation_envelope);
    auto session = Session::lock(*backend_, kInsertStep, &revocation_write_failure);
    if (!session) return fail(std::move(session.error()));
    // The lookup and the insert under one write lock: two revocations of one key cannot both pass
    // the rule against the same latest row.
    return session->transaction(kInsertStep, [&](Session& tx) -> DirResult<void> {
      std::optional<Timestamp> latest;
      auto scan = tx.each(
          store::StepNames::same(kLookupStep), kRollbackLookup,
          [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
            auto t = stored_time(row);
            if (!t) return fail(std::move(t.error()));
            if (!latest || *t > *latest) latest = *t;
            return {};
          },
          r.revoked_key_id);
      if (!scan) return scan;
      if (latest && r.scrub_timestamp <= *latest) return fail(revocation_rollback(r, *latest));
      auto inserted = tx.exec(store::StepNames::same(kInsertStep), kInsertRevocation, r.revocation_id, r.revoked_key_id,
                              r.revoking_key_id, r.reason, sqlite_time(r.revoked_at), sqlite_time(r.effective_at),
                              envelope, std::span<const std::uint8_t>(p.content_hash), r.scrub_signature_classical,
                              r.scrub_signature_pqc, r.scrub_key_id, sqlite_time(r.scrub_timestamp),
                              sqlite_time(r.pqc_completed_at), r.observed_region, r.dizoziz_row_hash);
      if (!inserted) return fail(std::move(inserted.error()));
      return {};
    });
  };
  auto trust_gate = [this](const Revocation& r) { return admission_check(r.revoking_key_id); };
  return store_revocation(*this, std::move(revocation), trust_gate, write, json::now_utc());
}

namespace {

// The row a completion reads (the signing key and its revocations are read through the directory).
DirResult<std::optional<Revocation>> read_for_completion(store::SqliteBackend& backend, std::string_view id) {
  auto s = Session::lock(backend, "attach lookup");
  if (!s) return fail(std::move(s.error()));
  return s->one(store::StepNames::same("attach lookup"), kGetRevocation, rows::sqlite_row_to_revocation, id);
}

// The guarded update of one completed row on a connection already held.
constexpr std::string_view kAttachStep = "attach_revocation_pqc_signature";

DirResult<std::int64_t> complete_row(Session& s, const Revocation& row) {
  return s.exec(store::StepNames::same(kAttachStep), kAttachPqc, *row.scrub_signature_pqc,
                sqlite_time(*row.pqc_completed_at), row.dizoziz_row_hash, row.revocation_id);
}

}  // namespace

template <>
DirResult<void> SqliteFederationDirectory::attach_own_revocation_pqc(
    std::string_view revocation_id, std::string_view scrub_signature_pqc,
    std::optional<std::string_view> own_pqc_pubkey_b64) {
  auto read = [this](std::string_view id, RevocationReads&) { return read_for_completion(*backend_, id); };
  auto update = [this](const Revocation& row) -> DirResult<std::int64_t> {
    auto s = Session::lock(*backend_, kAttachStep);
    if (!s) return fail(std::move(s.error()));
    return complete_row(*s, row);
  };
  return attach_revocation_pqc(*this, revocation_id, scrub_signature_pqc, json::now_utc(), read, update,
                               own_pqc_pubkey_b64);
}

// The updates share one write transaction: one commit for the lot instead of one per row.
template <>
std::vector<DirResult<void>> SqliteFederationDirectory::attach_own_revocation_pqc_each(
    std::span<const OwnPqcCompletion> completions, std::string_view own_pqc_pubkey_b64) {
  auto read = [this](std::string_view id, RevocationReads&) { return read_for_completion(*backend_, id); };
  auto update_all = [this](std::span<const Revocation> rows) {
    using Changed = DirResult<std::int64_t>;
    std::vector<Changed> out;
    out.reserve(rows.size());
    auto s = Session::lock(*backend_, kAttachStep);
    if (!s) {
      out.assign(rows.size(), Changed(fail(s.error())));
      return out;
    }
    auto done = s->transaction(kAttachStep, [&](Session& tx) -> DirResult<void> {
      for (const Revocation& row : rows) out.push_back(complete_row(tx, row));
      return {};
    });
    if (!done) {
      // Nothing of the transaction stays: every row answers its failure.
      out.assign(rows.size(), Changed(fail(std::move(done.error()))));
    }
    return out;
  };
  return federation::attach_own_revocation_pqc_each(*this, completions, own_pqc_pubkey_b64, json::now_utc(), read,
                                                    update_all);
}

DirResult<bool> revocation_rows::key_revoked_at(store::SqliteBackend& backend, std::string_view key_id, Timestamp at) {
  constexpr std::string_view op = "revoked probe";
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  bool revoked = false;
  auto scan = s->each(
      store::StepNames::same(op), kRevokedProbe,
      [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
        if (revoked) return {};
        auto t = stored_time(row);
        if (!t) return fail(std::move(t.error()));
        revoked = *t <= at;
        return {};
      },
      key_id);
  if (!scan) return fail(std::move(scan.error()));
  return revoked;
}

Result<RevocationPage, errors::ReadError> list_revocations(store::SqliteBackend& backend,
                                                           const RevocationFilter& filter,
                                                           const std::optional<RevocationCursor>& cursor,
                                                           std::int64_t limit) {
  using errors::ReadError;
  std::string where;
  int n = 0;
  auto add = [&](std::string condition) { where += (where.empty() ? "WHERE " : " AND ") + condition; };
  if (filter.revoked_key_id) add("revoked_key_id = ?" + std::to_string(++n));
  if (filter.revoking_key_id) add("revoking_key_id = ?" + std::to_string(++n));
  if (filter.pqc_completed) add(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  std::string cursor_time;
  if (cursor) {
    if (cursor->version != "v1") {
      return fail(ReadError::invalid_cursor("RevocationCursor version " + cursor->version + " unsupported; v1 only"));
    }
    const int a = ++n;
    const int b = ++n;
    add("(revoked_at, revocation_id) < (?" + std::to_string(a) + ", ?" + std::to_string(b) + ")");
    cursor_time = sqlite_time(cursor->last_revoked_at.truncated_to_micros());
  }
  const std::string sql = std::string(kListPrefix) + where + " ORDER BY revoked_at DESC, revocation_id DESC LIMIT ?" +
                          std::to_string(++n);
  std::vector<store::SqlValue> values;
  if (filter.revoked_key_id) values.emplace_back(*filter.revoked_key_id);
  if (filter.revoking_key_id) values.emplace_back(*filter.revoking_key_id);
  if (cursor) {
    values.emplace_back(cursor_time);
    values.emplace_back(cursor->last_revocation_id);
  }
  values.emplace_back(limit);
  RevocationPage page;
  {
    // A failure names its step: preparing the statement (or taking the connection for it), binding
    // its values, or stepping to and reading a row. The statement is prepared afresh for the call.
    constexpr store::StepNames steps{"list_revocations prepare", "list_revocations query", "list_revocations row",
                                     true};
    auto s = store::SqliteSession<ReadError>::lock(backend, steps.prepare);
    if (!s) return fail(std::move(s.error()));
    auto rows = s->all(steps, sql, rows::sqlite_row_to_revocation, values);
    if (!rows) return fail(std::move(rows.error()));
    page.items = std::move(*rows);
  }
  if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty()) {
    const Revocation& last = page.items.back();
    page.next_cursor = RevocationCursor{"v1", last.revoked_at, last.revocation_id};
  }
  return page;
}

}  // namespace quarn::federation
