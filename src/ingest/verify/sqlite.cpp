// The signing-key reads on SQLite. Times are stored as text there, in RFC 3339 with any offset or
// in SQLite's own "YYYY-MM-DD HH:MM:SS" form, so no comparison of them is left to SQL: every
// valid_until and effective_at is read as an instant and compared here. A stored time that does
// not read fails the call; it never makes a key current or expired by accident.
#include "ingest/verify/verify_at_ingest.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::ingest::sqlite_body {
namespace {

using errors::StoreError;
using store::SqliteError;
using store::SqliteRow;

constexpr const char* kKey =
    "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, valid_until FROM federation_keys WHERE key_id = ?1";
constexpr const char* kRevocations = "SELECT effective_at FROM federation_revocations WHERE revoked_key_id = ?1";
// One row per key and revocation (one with a NULL effective_at for a key never revoked); a key's
// rows are adjacent because key_id is the order.
constexpr const char* kAllKeys =
    "SELECT k.key_id, k.valid_until, r.effective_at FROM federation_keys k "
    "LEFT JOIN federation_revocations r ON r.revoked_key_id = k.key_id ORDER BY k.key_id";

using Session = store::SqliteSession<StoreError>;

// A stored time as an instant; the error is the whole "datetime parse: {} (raw={})" text.
Result<UtcTime, SqliteError> stored_time(SqliteRow& row, int column) {
  auto text = row.text_view(column);
  if (!text) return fail(std::move(text.error()));
  auto t = parse_stored_time(*text);
  if (!t) return fail(SqliteError::make(SQLITE_MISMATCH, std::move(t.error())));
  return *t;
}

// NULL means the window never ends.
Result<bool, SqliteError> window_open(SqliteRow& row, int column, UtcTime now) {
  if (row.is_null(column)) return true;
  auto until = stored_time(row, column);
  if (!until) return fail(std::move(until.error()));
  return *until > now;
}

}  // namespace

Result<std::optional<StoredSigningKey>, StoreError> lookup_current_key(store::SqliteBackend& b,
                                                                       std::string_view key_id, UtcTime now) {
  using Out = std::optional<StoredSigningKey>;
  constexpr std::string_view op = "lookup_public_key";
  auto session = Session::lock(b, op);
  if (!session) return fail(std::move(session.error()));
  struct Row {
    StoredSigningKey key;
    bool open = false;
  };
  auto row = session->one(
      op, kKey,
      [&](SqliteRow& r) -> Result<Row, SqliteError> {
        auto ed = r.text(0);
        if (!ed) return fail(std::move(ed.error()));
        auto pq = r.opt_text(1);
        if (!pq) return fail(std::move(pq.error()));
        auto open = window_open(r, 2, now);
        if (!open) return fail(std::move(open.error()));
        return Row{StoredSigningKey{std::move(*ed), std::move(*pq)}, *open};
      },
      key_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row || !(*row)->open) return Out{};
  bool revoked = false;
  auto scan = session->each(
      op, kRevocations,
      [&](SqliteRow& r) -> Result<void, SqliteError> {
        auto at = stored_time(r, 0);
        if (!at) return fail(std::move(at.error()));
        revoked = revoked || *at <= now;
        return {};
      },
      key_id);
  if (!scan) return fail(std::move(scan.error()));
  if (revoked) return Out{};
  return Out(std::move((*row)->key));
}

Result<PublicKeySample, StoreError> sample_public_keys(store::SqliteBackend& b, std::uint32_t limit, UtcTime now) {
  constexpr std::string_view op = "sample_public_keys";
  auto session = Session::lock(b, op);
  if (!session) return fail(std::move(session.error()));
  PublicKeySample out;
  // The key whose rows are being read, and whether it is still current after the rows so far.
  std::string key;
  bool have_key = false;
  bool current = false;
  auto settle = [&] {
    if (!have_key || !current) return;
    ++out.count;
    if (out.key_ids.size() < limit) out.key_ids.push_back(key);
  };
  auto scan = session->each(op, kAllKeys, [&](SqliteRow& r) -> Result<void, SqliteError> {
    auto id = r.text_view(0);
    if (!id) return fail(std::move(id.error()));
    if (!have_key || *id != key) {
      settle();
      key.assign(*id);
      have_key = true;
      auto open = window_open(r, 1, now);
      if (!open) return fail(std::move(open.error()));
      current = *open;
    }
    if (current && !r.is_null(2)) {
      auto at = stored_time(r, 2);
      if (!at) return fail(std::move(at.error()));
      if (*at <= now) current = false;
    }
    return {};
  });
  if (!scan) return fail(std::move(scan.error()));
  settle();
  return out;
}

}  // namespace quarn::ingest::sqlite_body
