// Replication on SQLite: statements, row decoders and the dialect's own steps. Deletions and the
// usage sum are single statements in autocommit (an eviction batch's withdrawals and deletions are
// one transaction of the directory's); the listings hold the connection from their first statement to
// their last withdrawal check.
#include <algorithm>
#include <unordered_set>

#include "blobs/store.hpp"
#include "json/object_scan.hpp"
#include "json/word_scan.hpp"
#include "replication/bodies.hpp"
#include "federation/rows/attestation_reference.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::replication {
namespace {

using store::SqliteError;
using store::SqliteRow;
using Session = store::SqliteSession<BlobError>;

constexpr const char* kUsage = "SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs";
constexpr const char* kCandidates =
    "SELECT sha256, size_bytes, access_count, last_accessed_at FROM federation_blobs "
    "ORDER BY last_accessed_at ASC, access_count ASC LIMIT ?1";
constexpr const char* kDelete = "DELETE FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kBlobPresent = "SELECT 1 FROM federation_blobs WHERE sha256 = ?1";
// Each hold of a blob, with whether a withdraws row of its attester names its id through the
// reference index (the same look-up as kWithdrawsOfHold, made inside this statement, so a hold
// nobody withdrew costs no statement of its own). Only a hold so named is confirmed by reading
// those withdrawals' envelopes. The unqualified names in the inner WHERE are the withdrawal's,
// written as the index expression is. The unary plus keeps the id column's TEXT affinity off the
// comparison: the index expression has none, and with an affinity to apply SQLite would scan the
// index instead of seeking in it.
constexpr const char* kHoldsOfBlob =
    "SELECT a.attestation_id, a.attesting_key_id, a.attestation_envelope, a.asserted_at, "
    "EXISTS (SELECT 1 FROM federation_attestations WHERE attestation_type = 'withdraws' "
    "AND attesting_key_id = a.attesting_key_id AND " QUARN_SQLITE_ENVELOPE_REFERENCE " = +a.attestation_id) "
    "FROM federation_attestations a WHERE a.attestation_type = ?1";
constexpr const char* kWithdrawsOfKey =
    "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2";
// The key's withdrawals that may name one hold, read through the reference index; each is
// confirmed by reading its envelope.
constexpr const char* kWithdrawsOfHold =
    "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2 "
    "AND " QUARN_SQLITE_ENVELOPE_REFERENCE " = ?3";
// Every attestation of the key, its type last: the listing keeps the rows whose type begins with
// kHoldsBytesPrefix, tested in C++ as an exact, case-sensitive prefix of the stored bytes (LIKE
// would fold ASCII case and read "_" as a wildcard). The bytes test answers as substr(type, 1, 19)
// compared with the prefix would: the prefix is ASCII without NUL, so the first 19 characters are
// the prefix exactly when the first 19 bytes are, and a type stored as a BLOB is none. Made in SQL,
// the test costs every row of the key two loads of the type and two collated comparisons (or a call
// of substr(), which makes a new value each time); read as a fourth column it costs one read. The
// rows come through the attester's listing index, in its order.
constexpr const char* kHoldsOfKey =
    "SELECT attestation_id, attestation_envelope, asserted_at, attestation_type FROM federation_attestations "
    "INDEXED BY federation_attestations_attesting_listing_order WHERE attesting_key_id = ?1";

constexpr const char* kOwnHolds =
    "SELECT attestation_id, attestation_type, attestation_envelope, asserted_at FROM federation_attestations "
    "WHERE attesting_key_id = ?1 AND tier = 'federation' AND attestation_type IN (SELECT value FROM json_each(?2))";

using bodies::key;
using bodies::not_below_zero;

// A candidate row; none for a stored hash that is not 32 bytes. A stored time that does not read
// fails the row.
Result<std::optional<EvictionCandidate>, BlobError> decode_candidate(SqliteRow& r) {
  auto fail_step = [](const SqliteError& e) { return BlobError::backend("sweep_candidates: " + e.message); };
  auto sha = r.blob_view(0);
  if (!sha) return fail(fail_step(sha.error()));
  auto size = r.i64(1);
  if (!size) return fail(fail_step(size.error()));
  auto count = r.i64(2);
  if (!count) return fail(fail_step(count.error()));
  auto at_text = r.text(3);
  if (!at_text) return fail(fail_step(at_text.error()));
  auto at = quarn::parse_stored_time(*at_text);
  if (!at) return fail(BlobError::backend("sweep_candidates: " + at.error()));
  if (sha->size() != 32) return std::optional<EvictionCandidate>{};
  EvictionCandidate c;
  std::copy(sha->begin(), sha->end(), c.sha256.begin());
  c.size_bytes = not_below_zero(*size);
  c.access_count = not_below_zero(*count);
  c.last_accessed_at = *at;
  return std::optional<EvictionCandidate>(c);
}

Result<std::int64_t, SqliteError> first_i64(SqliteRow& r) { return r.i64(0); }

// Looks up std::string keys by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The ids the key's withdraws attestations retract through a JSON string reference.
Result<IdSet, BlobError> withdrawn_by(Session& s, std::string_view op, std::string_view key_id) {
  IdSet ids;
  std::string id;
  auto rows = s.each(
      store::StepNames::same(op), kWithdrawsOfKey,
      [&](SqliteRow& r) -> Result<void, SqliteError> {
        auto text = r.text_view(0);
        if (!text) return fail(std::move(text.error()));
        if (json::object_string_member(*text, "references_attestation_id", id)) ids.insert(id);
        return {};
      },
      std::string_view("withdraws"), key_id);
  if (!rows) return fail(std::move(rows.error()));
  return ids;
}

// A hold of the pass's holder; a stored time that does not read fails the row.
Result<OwnHold, BlobError> read_own_hold(SqliteRow& r) {
  auto fail_step = [](const SqliteError& e) { return BlobError::backend(fmt::concat(kOpHoldsOf, ": ", e.message)); };
  OwnHold h;
  auto id = r.text(0);
  if (!id) return fail(fail_step(id.error()));
  h.attestation_id = std::move(*id);
  auto type = r.text(1);
  if (!type) return fail(fail_step(type.error()));
  h.attestation_type = std::move(*type);
  auto envelope = r.text(2);
  if (!envelope) return fail(fail_step(envelope.error()));
  h.envelope = std::move(*envelope);
  auto at_text = r.text(3);
  if (!at_text) return fail(fail_step(at_text.error()));
  auto at = quarn::parse_stored_time(*at_text);
  if (!at) return fail(BlobError::backend(fmt::concat(kOpHoldsOf, ": ", at.error())));
  h.asserted_at = *at;
  return h;
}

// The listings and the batch: each dialect reads and writes them its own way.
namespace steps {

Result<std::vector<std::string>, BlobError> list_holders(store::SqliteBackend& b, const Sha256& sha, UtcTime now) {
  constexpr std::string_view op = "list_holders";
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  // The local-truth probe comes first: whether the blob is stored here decides whether a hold older
  // than the window counts, and a failure to read it ends the call whatever the holds are.
  auto present = s->one(store::StepNames::same(op), kBlobPresent, first_i64, key(sha));
  if (!present) return fail(std::move(present.error()));
  const bool held_locally = present->has_value();
  auto rows = s->all(
      store::StepNames::same(op), kHoldsOfBlob,
      [](SqliteRow& r) -> Result<HoldRow, SqliteError> {
        HoldRow h;
        auto id = r.text(0);
        if (!id) return fail(std::move(id.error()));
        h.attestation_id = std::move(*id);
        auto key_id = r.text(1);
        if (!key_id) return fail(std::move(key_id.error()));
        h.attesting_key_id = std::move(*key_id);
        auto envelope = r.text(2);
        if (!envelope) return fail(std::move(envelope.error()));
        h.envelope = std::move(*envelope);
        auto at = r.text(3);
        if (!at) return fail(std::move(at.error()));
        h.asserted_at = std::move(*at);
        auto named = r.i64(4);
        if (!named) return fail(std::move(named.error()));
        h.withdrawal_named = *named != 0;
        return h;
      },
      blobs::holds_bytes_dimension(sha));
  if (!rows) return fail(std::move(rows.error()));
  blobs::HolderList holders(sha);
  for (HoldRow& h : *rows) {
    if (!holders.names_blob(h.attesting_key_id, h.envelope)) continue;
    // A time that does not read leaves the hold out, whatever the blob's presence.
    auto asserted = quarn::parse_rfc3339(h.asserted_at);
    if (!asserted) continue;
    if (!held_locally && !within_hold_window(*asserted, now)) continue;
    if (!h.withdrawal_named) {
      holders.add(std::move(h.attesting_key_id));
      continue;
    }
    bool withdrawn = false;
    auto withdrawals = s->each(
        store::StepNames::same(op), kWithdrawsOfHold,
        [&](SqliteRow& r) -> Result<void, SqliteError> {
          auto text = r.text_view(0);
          if (!text) return fail(std::move(text.error()));
          if (!withdrawn) withdrawn = blobs::envelope_withdraws(*text, h.attestation_id);
          return {};
        },
        std::string_view("withdraws"), h.attesting_key_id, h.attestation_id);
    if (!withdrawals) return fail(std::move(withdrawals.error()));
    if (!withdrawn) holders.add(std::move(h.attesting_key_id));
  }
  return holders.take();
}

Result<std::vector<Sha256>, BlobError> list_held_by(store::SqliteBackend& b, std::string_view key_id, UtcTime now) {
  constexpr std::string_view op = "list_held_by";
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  // The key's withdrawals are the same for every row: they are read once, first, under the same
  // lock, and a failure to read them counts only when a row needs them (as when they are read
  // after the rows). Each row is then judged as it is read, from the statement's own texts: the
  // hash its envelope names, whether it is inside the window, whether its id is withdrawn.
  auto withdrawn = withdrawn_by(*s, op, key_id);
  HeldList held(256);
  bool passed = false;
  // Holds are often asserted together: the window's answer for the last time text read is kept.
  // That text was checked as UTF-8 when it was read, so an equal text needs no check.
  std::string last_at;
  bool have_last = false;
  bool last_inside = false;
  auto scan = s->each(
      store::StepNames::same(op), kHoldsOfKey,
      [&](SqliteRow& r) -> Result<void, SqliteError> {
        // A row of another type is no hold: nothing else of it is read.
        const auto type = r.text_bytes(3);
        if (!type || !type->starts_with(kHoldsBytesPrefix)) return {};
        // The envelope is read checked, as a failure to read it must show.
        auto envelope = r.text_view(1);
        if (!envelope) return fail(std::move(envelope.error()));
        const auto sha = held_hash(*envelope);
        if (!sha) return {};
        auto at_bytes = r.text_bytes(2);
        if (!have_last || !at_bytes || !json::word_scan::same_bytes(*at_bytes, last_at)) {
          auto at = r.text_view(2);
          if (!at) return fail(std::move(at.error()));
          auto asserted = quarn::parse_rfc3339(*at);
          last_inside = asserted && within_hold_window(*asserted, now);
          last_at.assign(*at);
          have_last = true;
        }
        if (!last_inside) return {};
        // An ASCII id is valid UTF-8 as it stands; any other is read checked.
        auto id = r.text_bytes(0);
        if (!id || !json::word_scan::is_ascii(*id)) {
          auto checked = r.text_view(0);
          if (!checked) return fail(std::move(checked.error()));
          id = *checked;
        }
        passed = true;
        if (withdrawn && !withdrawn->empty() && withdrawn->contains(*id)) return {};
        held.push(*sha);
        return {};
      },
      key_id);
  if (!scan) return fail(std::move(scan.error()));
  if (passed && !withdrawn) return fail(std::move(withdrawn.error()));
  return held.take();
}

}  // namespace steps
}  // namespace

template <>
struct ReplicationSql<engine::SqliteDialect> {
  static constexpr std::string_view kLogTarget = "quarn_dizoziz::store::sqlite";
  using Session = store::SqliteSession<BlobError>;

  static constexpr std::string_view kOpUsage = "federation_blob_bytes";
  static constexpr std::string_view kOpHoldsOf = replication::kOpHoldsOf;
  static constexpr std::string_view kOpCandidates = "sweep_candidates";
  static constexpr std::string_view kOpDelete = "delete_blob";
  static constexpr std::string_view kSqlUsage = kUsage;
  static constexpr std::string_view kSqlOwnHolds = kOwnHolds;
  static constexpr std::string_view kSqlDelete = kDelete;
  static constexpr federation::AttestationFollowUp kDeleteAfterWithdrawal{"withdraw_and_delete", kDelete, {}};

  static Result<Session, BlobError> open(store::SqliteBackend& b, std::string_view op) { return Session::lock(b, op); }
  static Result<Session, BlobError> open_usage(store::SqliteBackend& b) { return Session::lock(b, kOpUsage); }

  static Result<std::int64_t, SqliteError> decode_total(SqliteRow& r) { return first_i64(r); }
  static Result<OwnHold, BlobError> decode_own_hold(SqliteRow& r) { return read_own_hold(r); }

  // The least recently accessed first: the pass ranks them by their decay itself.
  static Result<std::vector<std::optional<EvictionCandidate>>, BlobError> candidates(Session& s, double) {
    return s.all(store::StepNames::same(kOpCandidates), kCandidates, decode_candidate, kEvictionCandidateLimit);
  }
  static Result<std::vector<std::string>, BlobError> list_holders(store::SqliteBackend& b, const Sha256& sha,
                                                                  UtcTime now) {
    return steps::list_holders(b, sha, now);
  }
  static Result<std::vector<Sha256>, BlobError> list_held_by(store::SqliteBackend& b, std::string_view key_id,
                                                             UtcTime now) {
    return steps::list_held_by(b, key_id, now);
  }
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::replication
